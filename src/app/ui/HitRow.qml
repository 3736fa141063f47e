import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// One search hit: the transcript's title and the hit's time, then the snippet.
ColumnLayout {
    id: root
    required property string title
    required property string snippet
    required property bool hasTime
    required property real time
    // The accent as text, in a shade readable on the list's base colour.
    readonly property color accentText: Theme.readable(Theme.accent, root.palette.base)

    spacing: 2

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 2
        Label {
            text: root.title
            font.bold: true
            font.pointSize: Theme.caption
            color: root.accentText
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Label {
            visible: root.hasTime
            text: Formats.clock(root.time)
            font.pointSize: Theme.caption
            color: root.accentText
        }
    }
    Label {
        text: root.snippet
        font.pointSize: Theme.callout
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        Layout.fillWidth: true
        Layout.bottomMargin: 2
    }
}
