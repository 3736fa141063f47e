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
    currentIndex: indexOfValue(root.appModel.languageID)
    onActivated: root.appModel.languageID = currentValue
    implicitContentWidthPolicy: ComboBox.WidestText
}
