pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The top of the transcript page: title, facts line and speech language; at most one status
// banner; the summary block; the note when no speech was found.
ColumnLayout {
    id: root
    // Handed in by the view once the list has made the header.
    property AppModel model: null
    property TranscriptDetail detail: TranscriptDetail {}
    property bool editing: false

    // Tab from the title field: to the first segment.
    signal tabbedOut(bool forward)
    function focusTitle() { titleField.forceActiveFocus(Qt.TabFocusReason) }

    spacing: 0

    // Title, facts line, speech language.
    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        Layout.bottomMargin: 10

        TextArea {
            objectName: "transcriptTitle"
            visible: !root.editing
            text: root.detail.title
            readOnly: true
            selectByMouse: true
            activeFocusOnTab: false
            wrapMode: TextEdit.Wrap
            font.bold: true
            font.pointSize: Theme.title2
            padding: 0
            leftPadding: 0
            rightPadding: 0
            background: null
            Layout.fillWidth: true
        }
        TextField {
            id: titleField
            objectName: "titleField"
            visible: root.editing
            placeholderText: "Title"
            text: root.detail.title
            font.bold: true
            font.pointSize: Theme.title2
            Layout.fillWidth: true
            onTextEdited: root.model.setTitle(root.detail.transcriptId, text)
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                    event.accepted = true
                    root.tabbedOut(event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier))
                }
            }
        }
        RowLayout {
            spacing: 8
            Label {
                objectName: "transcriptMeta"
                text: root.detail.meta
                font.pointSize: Theme.caption
                opacity: 0.75
            }
            Label { text: "·"; font.pointSize: Theme.caption; opacity: 0.75 }
            Label {
                objectName: "transcriptSource"
                text: root.detail.source === "meeting" ? "Meeting"
                      : root.detail.source === "recording" ? "Recording" : "Imported file"
                font.pointSize: Theme.caption
                opacity: 0.75
            }
            Label {
                objectName: "wordCount"
                visible: root.detail.wordCount >= 1
                text: "· " + root.detail.wordCount + (root.detail.wordCount === 1 ? " word" : " words")
                font.pointSize: Theme.caption
                opacity: 0.75
            }
        }
        ToolButton {
            id: languageButton
            objectName: "languageMenu"
            padding: 2
            contentItem: RowLayout {
                spacing: 4
                Symbol { symbol: "globe"; size: 14 }
                Label {
                    objectName: "languageName"
                    text: root.detail.languageName
                    font.pointSize: Theme.caption
                }
            }
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "The language of the speech. Used the next time this audio is transcribed."
            onClicked: languageMenu.open()

            Menu {
                id: languageMenu
                objectName: "languageMenuPopup"
                y: languageButton.height
                Instantiator {
                    model: root.model ? root.model.languages : []
                    delegate: MenuItem {
                        required property var modelData
                        objectName: "language-" + modelData.id
                        text: modelData.name
                        onTriggered: root.model.setTranscriptLanguage(root.detail.transcriptId, modelData.id)
                    }
                    onObjectAdded: (index, object) => languageMenu.insertItem(index, object as MenuItem)
                    onObjectRemoved: (index, object) => languageMenu.removeItem(object as MenuItem)
                }
            }
        }
    }

    // At most one status banner.
    Banner {
        objectName: "jobBanner"
        visible: root.detail.busy
        color: Theme.accent
        Layout.fillWidth: true
        Label {
            objectName: "jobStatus"
            text: root.detail.jobStatus
            font.bold: true
            font.pointSize: Theme.callout
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        JobProgressBar {
            objectName: "jobProgress"
            value: root.detail.jobProgress
            Layout.fillWidth: true
        }
        Button {
            objectName: "cancelJob"
            text: "Cancel"
            flat: true
            font.pointSize: Theme.callout
            // An import's reading step has no transcription to cancel yet.
            enabled: root.detail.canCancelJob
            onClicked: root.model.cancelJob(root.detail.transcriptId)
        }
    }
    Banner {
        objectName: "transcribeBanner"
        visible: !root.detail.busy && root.detail.needsTranscription && root.detail.hasAudioFile
        color: Theme.orange
        Layout.fillWidth: true
        Label {
            text: "This audio has not been transcribed yet."
            font.bold: true
            font.pointSize: Theme.callout
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            id: transcribeButton
            objectName: "transcribeNow"
            text: "Transcribe now"
            // Prominent: filled with the accent, the text in white.
            contentItem: Label {
                text: transcribeButton.text
                font: transcribeButton.font
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: 100
                radius: 4
                color: transcribeButton.down ? Qt.darker(Theme.accent, 1.2) : Theme.accent
            }
            leftPadding: 12
            rightPadding: 12
            onClicked: root.model.transcribe(root.detail.transcriptId)
        }
    }
    Banner {
        objectName: "missingAudioBanner"
        visible: !root.detail.busy && root.detail.needsTranscription && !root.detail.hasAudioFile
        color: Theme.orange
        Layout.fillWidth: true
        Label {
            text: "The audio of this item is missing (the import did not finish). Delete it and import the file again."
            font.bold: true
            font.pointSize: Theme.callout
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    SummarySection {
        model: root.model
        detail: root.detail
        Layout.fillWidth: true
    }

    Label {
        objectName: "noSpeech"
        visible: root.detail.present && root.detail.segmentCount === 0
                 && !root.detail.needsTranscription && !root.detail.busy
        text: "No speech was found in this audio."
        topPadding: 12
        bottomPadding: 12
        opacity: 0.75
    }
}
