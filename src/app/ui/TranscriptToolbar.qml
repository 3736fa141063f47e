import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The transcript view's actions: the edit switch, the Export menu (six formats, copying and
// sharing the text) and the More menu (transcribing again after a question, deleting). A click
// leaves the keyboard where it was, so Space goes on playing and pausing; Tab reaches them.
ToolBar {
    id: root
    required property AppModel model
    required property TranscriptDetail detail
    property bool editing: false
    // "Copied" shows for 1.5 s from the first copy.
    readonly property bool copied: copiedTimer.running

    signal editToggled()
    signal deleteRequested()

    objectName: "transcriptToolbar"

    function exportAs(format: string) {
        TranscriptActions.exportAs(root.model, root.detail.transcriptId, format, root.Window.window)
    }

    Timer {
        id: copiedTimer
        interval: 1500
    }

    RowLayout {
        anchors.fill: parent
        spacing: 4
        Item { Layout.fillWidth: true }
        ToolButton {
            objectName: "editButton"
            text: root.editing ? "Done" : "Edit"
            focusPolicy: Qt.TabFocus
            onClicked: root.editToggled()
        }
        ToolButton {
            id: exportButton
            objectName: "exportMenu"
            text: "Export"
            contentItem: RowLayout {
                spacing: 4
                Symbol { symbol: "square.and.arrow.up" }
                Label { text: exportButton.text }
            }
            focusPolicy: Qt.TabFocus
            onClicked: exportMenu.open()

            Menu {
                id: exportMenu
                objectName: "exportMenuPopup"
                y: exportButton.height
                // The bytes are made now, once, from the transcript as it is at the click.
                MenuItem { objectName: "export-txt"; text: "Plain text (.txt)"; onTriggered: root.exportAs("txt") }
                MenuItem { objectName: "export-md"; text: "Markdown (.md)"; onTriggered: root.exportAs("md") }
                MenuItem { objectName: "export-srt"; text: "Subtitles SRT (.srt)"; onTriggered: root.exportAs("srt") }
                MenuItem { objectName: "export-vtt"; text: "Subtitles WebVTT (.vtt)"; onTriggered: root.exportAs("vtt") }
                MenuItem { objectName: "export-rtf"; text: "Rich text (.rtf)"; onTriggered: root.exportAs("rtf") }
                MenuItem { objectName: "export-pdf"; text: "PDF (.pdf)"; onTriggered: root.exportAs("pdf") }
                MenuSeparator {}
                MenuItem {
                    objectName: "copyAll"
                    text: root.copied ? "Copied" : "Copy all text"
                    onTriggered: {
                        root.model.copyAll(root.detail.transcriptId)
                        if (!copiedTimer.running) copiedTimer.start()
                    }
                }
                MenuItem {
                    objectName: "shareText"
                    text: "Share text…"
                    // The same symbol as the Export button's, from the icon theme, in the text's colour.
                    icon.name: "send-to-symbolic"
                    icon.color: palette.windowText
                    onTriggered: TranscriptActions.share(root.model, root.detail.transcriptId)
                }
            }
        }
        ToolButton {
            id: moreButton
            objectName: "moreMenu"
            text: "More"
            contentItem: RowLayout {
                spacing: 4
                Symbol { symbol: "ellipsis.circle" }
                Label { text: moreButton.text }
            }
            focusPolicy: Qt.TabFocus
            onClicked: moreMenu.open()

            Menu {
                id: moreMenu
                objectName: "moreMenuPopup"
                y: moreButton.height
                MenuItem {
                    objectName: "transcribeAgain"
                    text: "Transcribe again…"
                    visible: root.detail.hasAudioFile
                    height: visible ? implicitHeight : 0
                    enabled: !root.detail.busy
                    onTriggered: retranscribeQuestion.open()
                }
                DestructiveMenuItem {
                    objectName: "deleteTranscript"
                    text: "Delete…"
                    onTriggered: root.deleteRequested()
                }
            }
        }
    }

    Question {
        id: retranscribeQuestion
        objectName: "retranscribeDialog"
        title: "Transcribe again?"
        message: "The new text replaces the current text, including any edits you made."
        acceptText: "Transcribe again"
        acceptName: "confirmRetranscribe"
        rejectText: "Cancel"
        rejectName: "cancelRetranscribe"
        onAccepted: root.model.transcribe(root.detail.transcriptId)
    }
}
