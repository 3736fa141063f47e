import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The sidebar's buttons: record, record a meeting, import, settings. A click leaves the keyboard
// where it was, so Space goes on playing and pausing; Tab still reaches them.
RowLayout {
    id: root
    required property AppModel model
    readonly property bool idle: model.recorder.phase === Recorder.Idle
    // The symbols take the accent in a shade that stands out from the window.
    readonly property color symbolColor: Theme.readable(Theme.accent, root.palette.window)
    spacing: 0

    ToolButton {
        id: recordButton
        objectName: "recordButton"
        enabled: root.idle
        contentItem: SymbolLabel { button: recordButton; symbolName: "mic.fill"; symbolColor: root.symbolColor; size: 18 }
        ToolTip.text: "New recording"
        ToolTip.visible: hovered
        Accessible.name: "New recording"
        focusPolicy: Qt.TabFocus
        onClicked: {
            root.model.recordMeeting = false
            root.model.showRecorder = true
        }
    }
    ToolButton {
        id: meetingButton
        objectName: "meetingButton"
        visible: root.model.recorder.canRecordMeeting
        enabled: root.idle
        contentItem: SymbolLabel { button: meetingButton; symbolName: "person.2.wave.2.fill"; symbolColor: root.symbolColor; size: 18 }
        ToolTip.text: "Record a meeting"
        ToolTip.visible: hovered
        Accessible.name: "Record a meeting"
        focusPolicy: Qt.TabFocus
        onClicked: {
            root.model.recordMeeting = true
            root.model.showRecorder = true
        }
    }
    ToolButton {
        id: importButton
        objectName: "importButton"
        contentItem: SymbolLabel { button: importButton; symbolName: "square.and.arrow.down"; symbolColor: root.symbolColor; size: 18 }
        ToolTip.text: "Import audio or video"
        ToolTip.visible: hovered
        Accessible.name: "Import audio or video"
        focusPolicy: Qt.TabFocus
        onClicked: root.model.showImporter = true
    }
    ToolButton {
        id: settingsButton
        objectName: "settingsButton"
        contentItem: SymbolLabel { button: settingsButton; symbolName: "gearshape"; symbolColor: root.symbolColor; size: 18 }
        ToolTip.text: "Settings"
        ToolTip.visible: hovered
        Accessible.name: "Settings"
        focusPolicy: Qt.TabFocus
        onClicked: root.model.showSettings = true
    }
}
