import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The recording sheet's content: a setup form, a waiting face, or the recording face, by the
// recorder's phase. Starts, stops and discards through the model.
Page {
    id: root
    required property AppModel model
    readonly property Recorder recorder: model.recorder
    readonly property int phase: recorder.phase
    readonly property bool idle: phase === Recorder.Idle
    readonly property bool running: phase === Recorder.Recording || phase === Recorder.Paused
    readonly property bool waiting: phase === Recorder.Preparing || phase === Recorder.Saving

    signal closeRequested()

    objectName: "recordView"
    // A fixed natural size: the wrapped texts inside must not feed back into it.
    implicitWidth: 540
    implicitHeight: 600
    title: model.recordMeeting ? "Record a meeting" : "New recording"

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "closeButton"
                visible: root.idle
                text: "Close"
                onClicked: root.closeRequested()
            }
            ToolButton {
                objectName: "discardButton"
                visible: root.running
                text: "Discard"
                palette.buttonText: Theme.readable(Theme.red, root.palette.window)
                onClicked: discardQuestion.open()
            }
            Label {
                objectName: "sheetTitle"
                text: root.title
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            // Keeps the title centred against the button on the left.
            Item { implicitWidth: 60 }
        }
    }

    Connections {
        target: root.model
        function onRecordingStopped() { root.closeRequested() }
        function onRecordingCancelled() { root.closeRequested() }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: root.idle ? 0 : (root.waiting ? 1 : 2)

        // ---- Setup form ----
        ScrollView {
            id: setupScroll
            objectName: "setupFace"
            contentWidth: availableWidth
            ColumnLayout {
                width: setupScroll.availableWidth
                spacing: 8

                ColumnLayout {
                    Layout.margins: 16
                    Layout.fillWidth: true
                    spacing: 8

                    SectionHeader { text: "Language" }
                    RowLayout {
                        visible: root.model.languages.length === 0 && !root.model.languagesLoaded
                        spacing: 8
                        BusyIndicator { running: parent.visible; implicitWidth: 20; implicitHeight: 20 }
                        Label { objectName: "languagesLoading"; text: "Loading the languages…" }
                    }
                    Label {
                        objectName: "noLanguage"
                        visible: root.model.languages.length === 0 && root.model.languagesLoaded
                        text: "No language can be transcribed on this device without the internet, so there is no live transcript. Recording still works and is saved."
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        visible: root.model.languages.length > 0
                        Layout.fillWidth: true
                        Label { text: "Spoken language"; Layout.fillWidth: true }
                        LanguagePicker {
                            objectName: "languagePicker"
                            appModel: root.model
                        }
                    }

                    SectionHeader {
                        text: "Source"
                        visible: root.recorder.canRecordMeeting
                    }
                    Switch {
                        objectName: "meetingSwitch"
                        visible: root.recorder.canRecordMeeting
                        text: "Also record this computer's sound (the other people on a call)"
                        checked: root.model.recordMeeting
                        onToggled: root.model.recordMeeting = checked
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "sourceFootnote"
                        visible: root.recorder.canRecordMeeting && root.model.recordMeeting
                        text: "Your microphone is labelled “Me” and the computer's sound “Others”. Use headphones so the other voices are not picked up by your microphone too."
                        font.pointSize: Theme.caption
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }

                    Label {
                        objectName: "setupError"
                        visible: root.recorder.error.length > 0
                        text: root.recorder.error
                        color: Theme.red
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                    }

                    Button {
                        id: startButton
                        objectName: "startRecording"
                        Layout.fillWidth: true
                        Layout.topMargin: 16
                        enabled: root.model.languagesLoaded
                        text: "Start recording"
                        contentItem: SymbolLabel { button: startButton; symbolName: "record.circle"; textColor: "white" }
                        font.bold: true
                        padding: 12
                        palette.buttonText: "white"
                        background: Rectangle {
                            radius: 4
                            color: !startButton.enabled ? Qt.lighter(Theme.redFill, 1.5)
                                   : startButton.down ? Qt.darker(Theme.redFill, 1.2) : Theme.redFill
                        }
                        onClicked: root.model.startRecording(root.model.recordMeeting)
                    }
                    Label {
                        text: "The audio and the transcript stay on this device."
                        font.pointSize: Theme.caption
                        opacity: 0.7
                    }
                }
            }
        }

        // ---- Waiting face ----
        Item {
            objectName: "waitingFace"
            ColumnLayout {
                anchors.centerIn: parent
                width: parent.width - 40
                spacing: 14
                BusyIndicator {
                    running: root.waiting
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 48
                    implicitHeight: 48
                }
                Label {
                    objectName: "waitingText"
                    text: root.recorder.status.length > 0 ? root.recorder.status
                          : (root.phase === Recorder.Saving ? "Saving…" : "Getting ready…")
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        // ---- Recording face ----
        ColumnLayout {
            objectName: "recordingFace"
            spacing: 12

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                spacing: 10
                Rectangle {
                    objectName: "recordingDot"
                    width: 12
                    height: 12
                    radius: 6
                    color: root.phase === Recorder.Paused ? Theme.orange : Theme.red
                }
                Label {
                    objectName: "elapsed"
                    text: Formats.clock(root.recorder.elapsed)
                    font.pixelSize: 40
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "pausedLabel"
                    visible: root.phase === Recorder.Paused
                    text: "Paused"
                    font.bold: true
                    color: Theme.orange
                }
            }

            LevelBar {
                objectName: "levelBar"
                level: root.recorder.level
                Layout.fillWidth: true
                Layout.leftMargin: 40
                Layout.rightMargin: 40
            }

            Label {
                objectName: "liveNote"
                visible: root.recorder.liveNote.length > 0
                text: root.recorder.liveNote
                color: Theme.orange
                font.pointSize: Theme.caption
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
            }
            Label {
                objectName: "recordingError"
                visible: root.recorder.error.length > 0
                text: root.recorder.error
                color: Theme.red
                font.pointSize: Theme.caption
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
            }

            LiveTranscript {
                objectName: "liveTranscript"
                recorder: root.recorder
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
            }

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 16
                spacing: 16
                Button {
                    id: pauseButton
                    objectName: root.phase === Recorder.Paused ? "resumeButton" : "pauseButton"
                    text: root.phase === Recorder.Paused ? "Resume" : "Pause"
                    contentItem: SymbolLabel {
                        button: pauseButton
                        symbolName: root.phase === Recorder.Paused ? "record.circle" : "pause.fill"
                    }
                    Layout.minimumWidth: 110
                    padding: 10
                    onClicked: root.phase === Recorder.Paused ? root.recorder.resume() : root.recorder.pause()
                }
                Button {
                    id: stopButton
                    objectName: "stopButton"
                    text: "Stop and save"
                    contentItem: SymbolLabel { button: stopButton; symbolName: "stop.fill"; textColor: "white" }
                    Layout.minimumWidth: 130
                    padding: 10
                    palette.buttonText: "white"
                    background: Rectangle {
                        radius: 4
                        color: stopButton.down ? Qt.darker(Theme.redFill, 1.2) : Theme.redFill
                    }
                    onClicked: root.model.stopRecording()
                }
            }
        }
    }

    Question {
        id: discardQuestion
        objectName: "discardQuestion"
        title: "Throw this recording away?"
        acceptText: "Discard recording"
        acceptName: "discardRecording"
        rejectText: "Keep recording"
        rejectName: "keepRecording"
        destructive: true
        onAccepted: root.model.cancelRecording()
    }
}
