import QtQuick
import Quillora
import QtQuick.Controls
import QtQuick.Layouts

// One list item of a summary: a small tinted symbol, then the selectable text.
RowLayout {
    id: root
    property color color: Theme.accent
    property string symbol
    property string text

    spacing: 8

    Symbol {
        symbol: root.symbol
        size: Math.round(Theme.caption2 * 1.1)
        color: root.color
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 3
    }
    TextArea {
        objectName: "bulletText"
        text: root.text
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        padding: 0
        leftPadding: 0
        rightPadding: 0
        background: null
        Layout.fillWidth: true
    }
}
