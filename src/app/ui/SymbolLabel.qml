import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Quillora

// A button's content: a symbol, by its name as every view names symbols, and the text beside
// it (none for a symbol-only button). Greyed with its button.
RowLayout {
    id: root
    required property T.AbstractButton button
    property string symbolName
    property color symbolColor: root.textColor
    property color textColor: root.button.palette.buttonText
    property real size: 16

    spacing: 6
    opacity: root.button.enabled ? 1 : 0.45

    Item { Layout.fillWidth: true }
    Symbol {
        symbol: root.symbolName
        size: root.size
        color: root.symbolColor
    }
    Label {
        visible: root.button.text.length > 0 && root.button.display !== T.AbstractButton.IconOnly
        text: root.button.text
        font: root.button.font
        color: root.textColor
    }
    Item { Layout.fillWidth: true }
}
