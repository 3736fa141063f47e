import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A menu entry that also shows its command's shortcut, right-aligned, well apart from the text.
MenuItem {
    id: root
    readonly property string shortcutText: {
        const command = root.action as CommandAction
        return command ? command.keys : ""
    }

    contentItem: RowLayout {
        spacing: 32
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
