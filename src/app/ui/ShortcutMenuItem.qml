import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A menu entry that also shows its shortcut, right-aligned.
MenuItem {
    id: root
    readonly property string shortcutText: action && action.shortcut ? String(action.shortcut) : ""

    contentItem: RowLayout {
        spacing: 24
        Label {
            text: root.text
            font: root.font
            color: root.highlighted ? root.palette.highlightedText : root.palette.windowText
            opacity: root.enabled ? 1 : 0.5
            Layout.fillWidth: true
        }
        Label {
            objectName: "shortcutText"
            visible: root.shortcutText.length > 0
            text: root.shortcutText
            font: root.font
            color: root.highlighted ? root.palette.highlightedText : root.palette.windowText
            opacity: 0.6
        }
    }
}
