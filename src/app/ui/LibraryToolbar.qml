import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The sidebar's buttons: record, record a meeting, import, settings.
RowLayout {
    id: root
    required property AppModel model
    readonly property bool idle: model.recorder.phase === Recorder.Idle
    spacing: 0

    ToolButton {
        objectName: "recordButton"
        enabled: root.idle
        icon.name: "audio-input-microphone-symbolic"
        icon.color: Theme.accent
        ToolTip.text: "New recording"
        ToolTip.visible: hovered
        Accessible.name: "New recording"
        onClicked: {
            root.model.recordMeeting = false
            root.model.showRecorder = true
        }
    }
    ToolButton {
        objectName: "meetingButton"
        visible: root.model.recorder.canRecordMeeting
        enabled: root.idle
        icon.name: "system-users-symbolic"
        icon.color: Theme.accent
        ToolTip.text: "Record a meeting"
        ToolTip.visible: hovered
        Accessible.name: "Record a meeting"
        onClicked: {
            root.model.recordMeeting = true
            root.model.showRecorder = true
        }
    }
    ToolButton {
        objectName: "importButton"
        icon.name: "document-open-symbolic"
        icon.color: Theme.accent
        ToolTip.text: "Import audio or video"
        ToolTip.visible: hovered
        Accessible.name: "Import audio or video"
        onClicked: root.model.showImporter = true
    }
    ToolButton {
        objectName: "settingsButton"
        icon.name: "emblem-system-symbolic"
        icon.color: Theme.accent
        ToolTip.text: "Settings"
        ToolTip.visible: hovered
        Accessible.name: "Settings"
        onClicked: root.model.showSettings = true
    }
}
