import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The detail column when no transcript is selected.
Item {
    id: root
    required property AppModel model
    objectName: "emptyDetail"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 480)
        spacing: 14

        Symbol {
            symbol: "waveform"
            size: 54
            color: Theme.readable(Theme.accent, root.palette.window)
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Quillora"
            font.bold: true
            font.pointSize: Theme.titleSize
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Record, or drop an audio or video file here.\nEverything is transcribed on this device."
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            Button {
                id: recordButton
                text: "Record"
                // Prominent: filled with the accent, the text in white.
                contentItem: SymbolLabel { button: recordButton; symbolName: "mic.fill"; textColor: "white" }
                background: Rectangle {
                    implicitWidth: 100
                    radius: 4
                    color: recordButton.down ? Qt.darker(Theme.accent, 1.2) : Theme.accent
                }
                padding: 12
                onClicked: {
                    // During a recording this only brings the sheet forward.
                    if (root.model.recorder.phase === Recorder.Idle) root.model.recordMeeting = false
                    root.model.showRecorder = true
                }
            }
            Button {
                id: importButton
                text: "Import"
                contentItem: SymbolLabel { button: importButton; symbolName: "square.and.arrow.down" }
                padding: 12
                onClicked: root.model.showImporter = true
            }
        }
    }
}
