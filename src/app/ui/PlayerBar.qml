pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// Playback controls pinned under the transcript while a file is loaded. A click on a button
// leaves the keyboard where it was, so Space still plays and pauses; Tab reaches them.
Pane {
    id: root
    required property Player player
    // The scrubber's position while it is dragged; playback moves only on release.
    property real scrubbing: 0
    property bool scrubbingSet: false

    objectName: "playerBar"
    padding: 10
    // Opaque: text scrolled under the bar must not show through its controls.
    background: Rectangle {
        radius: 12
        color: root.palette.window
        border.color: Theme.tint(root.palette.windowText, 0.12)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        Slider {
            id: scrubber
            objectName: "scrubber"
            Layout.fillWidth: true
            from: 0
            to: root.player.duration > 0.1 ? root.player.duration : 0.1
            value: root.scrubbingSet ? root.scrubbing : root.player.time
            onMoved: {
                root.scrubbing = value
                root.scrubbingSet = true
            }
            onPressedChanged: {
                if (pressed || !root.scrubbingSet) return
                const target = root.scrubbing
                root.scrubbingSet = false
                root.player.seek(target)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 14

            Label {
                objectName: "elapsedTime"
                text: Formats.clock(root.scrubbingSet ? root.scrubbing : root.player.time)
                font.pointSize: Theme.caption
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "skipBack"
                flat: true
                contentItem: Symbol { symbol: "gobackward.15"; size: 20 }
                onClicked: root.player.skip(-15)
                Accessible.name: "Back 15 seconds"
                focusPolicy: Qt.TabFocus
            }
            ToolButton {
                id: playButton
                objectName: "playButton"
                flat: true
                readonly property string symbolName: root.player.isPlaying ? "pause.circle.fill" : "play.circle.fill"
                contentItem: Symbol { symbol: playButton.symbolName; size: 34; color: Theme.readable(Theme.accent, root.palette.window) }
                onClicked: root.player.toggle()
                Accessible.name: root.player.isPlaying ? "Pause" : "Play"
                focusPolicy: Qt.TabFocus
            }
            ToolButton {
                objectName: "skipForward"
                flat: true
                contentItem: Symbol { symbol: "goforward.15"; size: 20 }
                onClicked: root.player.skip(15)
                Accessible.name: "Forward 15 seconds"
                focusPolicy: Qt.TabFocus
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                id: speedButton
                objectName: "speedMenu"
                text: Formats.rateText(root.player.rate)
                font.bold: true
                font.pointSize: Theme.caption
                focusPolicy: Qt.TabFocus
                onClicked: speedMenu.open()

                Menu {
                    id: speedMenu
                    objectName: "speedMenuPopup"
                    y: speedButton.height
                    Instantiator {
                        model: root.player.rates
                        delegate: MenuItem {
                            required property real modelData
                            text: Formats.rateText(modelData)
                            onTriggered: root.player.rate = modelData
                        }
                        onObjectAdded: (index, object) => speedMenu.insertItem(index, object as MenuItem)
                        onObjectRemoved: (index, object) => speedMenu.removeItem(object as MenuItem)
                    }
                }
            }
            Label {
                objectName: "totalTime"
                text: Formats.clock(root.player.duration)
                font.pointSize: Theme.caption
            }
        }

        Label {
            objectName: "playerError"
            visible: root.player.error.length > 0
            text: root.player.error
            color: Theme.red
            font.pointSize: Theme.caption
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
