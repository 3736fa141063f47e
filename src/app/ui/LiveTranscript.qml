pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Quillora

// The live lines while recording, following the speech at the bottom. Lines come from a
// row-level model: new lines are appended, the rows already shown stay as they are.
Rectangle {
    id: root
    required property Recorder recorder
    readonly property int lineCount: lines.count

    radius: 12
    color: Theme.tint(Theme.accent, 0.06)
    // Text in the accent: a shade readable on this box's tint as drawn over the sheet.
    readonly property color accentText: Theme.readable(Theme.accent, Qt.tint(root.palette.window, root.color))

    function scrollToEnd(animated) {
        const flick = scroll.contentItem as Flickable
        const target = Math.max(0, flick.contentHeight - flick.height)
        if (animated) {
            follow.to = target
            follow.restart()
        } else {
            follow.stop()
            flick.contentY = target
        }
    }

    // After the layout has taken the new rows in.
    onLineCountChanged: { followAnimated.animated = true; followAnimated.restart() }
    Timer {
        id: followAnimated
        property bool animated: true
        interval: 0
        onTriggered: root.scrollToEnd(animated)
    }
    Connections {
        target: root.recorder
        function onVolatileTextChanged() { followAnimated.animated = false; followAnimated.restart() }
    }

    NumberAnimation {
        id: follow
        target: scroll.contentItem
        property: "contentY"
        duration: 200
        easing.type: Easing.OutQuad
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        Column {
            id: column
            width: scroll.availableWidth
            padding: 12
            spacing: 8

            Label {
                objectName: "livePlaceholder"
                visible: lines.count === 0 && root.recorder.volatileText.length === 0
                         && root.recorder.liveNote.length === 0
                text: "Start talking: the transcript appears here."
                font.pointSize: Theme.callout
                opacity: 0.7
            }
            Repeater {
                id: lines
                objectName: "liveLines"
                model: root.recorder.lines
                delegate: Row {
                    id: line
                    required property double start
                    required property string speaker
                    required property string text
                    objectName: "liveLine"
                    spacing: 8
                    width: column.width - column.padding * 2
                    Label {
                        id: time
                        text: Formats.clock(line.start)
                        font.bold: true
                        font.pointSize: Theme.caption
                        color: root.accentText
                        anchors.baseline: body.baseline
                    }
                    Label {
                        id: who
                        visible: line.speaker.length > 0
                        text: line.speaker
                        font.bold: true
                        font.pointSize: Theme.caption
                        color: line.speaker === "Me" ? Theme.me : Theme.others
                        anchors.baseline: body.baseline
                    }
                    Label {
                        id: body
                        text: line.text
                        wrapMode: Text.Wrap
                        width: line.width - time.width - (who.visible ? who.width + line.spacing : 0) - line.spacing
                    }
                }
            }
            Label {
                objectName: "volatileText"
                visible: root.recorder.volatileText.length > 0
                text: root.recorder.volatileText
                font.italic: true
                color: root.accentText
                wrapMode: Text.Wrap
                width: column.width - column.padding * 2
            }
            Item {
                objectName: "end"
                width: 1
                height: 1
            }
        }
    }
}
