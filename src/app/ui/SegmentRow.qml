import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// One segment of the transcript view: its time, the speaker and the text (a field in edit
// mode), tinted while it plays or after a search jump. The whole row plays from its start.
Item {
    id: row
    required property int index
    required property string segmentId
    required property real start
    required property string clock
    required property string speaker
    required property string speakerKind
    required property string text

    property bool editing: false
    property bool current: false
    property bool lit: false
    property bool playable: false
    property real columnWidth: width
    property real leftInset: 0

    // A click on the row or its time: play from the segment's start.
    signal playRequested(real from)
    // Tab and Shift+Tab in the field: move to the next or the previous field.
    signal tabbed(bool forward)
    signal textEdited(string text)

    // Puts the keyboard in the row's text field.
    function focusField() { field.forceActiveFocus(Qt.TabFocusReason) }

    objectName: "segment-" + row.index
    implicitHeight: box.height

    Rectangle {
        id: box
        objectName: "segmentTint"
        x: row.leftInset
        width: row.columnWidth
        height: rowContent.implicitHeight + 12
        radius: 8
        color: row.current ? Theme.tint(Theme.accent, 0.16)
               : row.lit ? Theme.tint(Theme.accent, 0.24)
               : "transparent"

        // The whole row plays from its segment (not while editing).
        MouseArea {
            objectName: "segmentClick"
            anchors.fill: parent
            onClicked: if (row.playable && !row.editing) row.playRequested(row.start)
        }

        RowLayout {
            id: rowContent
            x: 8
            y: 6
            width: parent.width - 16
            spacing: 10

            ToolButton {
                objectName: "segmentTime"
                flat: true
                padding: 0
                // The view keeps the keyboard: Space plays and pauses, it does not press this.
                focusPolicy: Qt.NoFocus
                Layout.minimumWidth: 48
                Layout.alignment: Qt.AlignTop
                contentItem: Label {
                    text: row.clock
                    // The accent as text, readable on the row's tint as drawn over the window.
                    color: Theme.readable(Theme.accent, Qt.tint(row.palette.window, box.color))
                    font.bold: true
                    font.pointSize: Theme.caption
                    horizontalAlignment: Text.AlignLeft
                }
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Play from here"
                onClicked: if (row.playable) row.playRequested(row.start)
            }

            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    objectName: "segmentSpeaker"
                    visible: row.speaker.length > 0
                    text: row.speaker
                    font.bold: true
                    font.pointSize: Theme.caption
                    color: row.speakerKind === "me" ? Theme.me : Theme.others
                }
                Label {
                    objectName: "segmentText"
                    visible: !row.editing
                    text: row.text
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                TextArea {
                    id: field
                    objectName: "segmentField"
                    visible: row.editing
                    text: row.text
                    placeholderText: "Text"
                    wrapMode: TextEdit.Wrap
                    padding: 6
                    Layout.fillWidth: true
                    background: Rectangle {
                        radius: 6
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.tint(Theme.accent, 0.5)
                    }
                    // A tab is never part of a segment's text: it moves between the fields.
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                            event.accepted = true
                            row.tabbed(event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier))
                        }
                    }
                    // The model's own change comes back equal and writes nothing.
                    onTextChanged: if (text !== row.text) row.textEdited(text)
                }
            }
        }
    }
}
