import QtQuick
import QtQuick.Controls
import Quillora

// The offered speech languages by name, bound to the model's language setting.
ComboBox {
    id: root
    required property AppModel model

    model: root.model.languages
    textRole: "name"
    valueRole: "id"
    currentIndex: indexOfValue(root.model.languageID)
    onActivated: root.model.languageID = currentValue
    implicitContentWidthPolicy: ComboBox.WidestText
}
