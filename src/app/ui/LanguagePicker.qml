import QtQuick
import QtQuick.Controls
import Quillora

// The offered speech languages by name, bound to the model's language setting.
ComboBox {
    id: root
    required property AppModel appModel

    model: root.appModel.languages
    textRole: "name"
    valueRole: "id"
    // Found in the list itself, so the choice shows as soon as the languages arrive.
    currentIndex: {
        const list = root.appModel.languages
        const id = root.appModel.languageID
        for (let i = 0; i < list.length; ++i)
            if (list[i].id === id) return i
        return -1
    }
    onActivated: root.appModel.languageID = currentValue
    implicitContentWidthPolicy: ComboBox.WidestText
}
