import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The one main window: menus, the library beside the selected transcript, the recording
// sheet, the settings window, the importer, the drop target and the alert.
ApplicationWindow {
    id: window
    required property AppModel model
    required property Shell shell

    readonly property bool recordingUnderWay: model.recorder.phase !== Recorder.Idle

    // While a recording is under way the record commands only bring the sheet forward.
    function record(meeting) {
        if (!recordingUnderWay) model.recordMeeting = meeting
        model.showRecorder = true
    }

    objectName: "main"
    title: "Quillora"
    // On a small screen (or at a large scale factor) the window fits on it, even below its usual
    // minimum. The sheet needs its own size plus the window's margins around it.
    width: Math.min(1000, Screen.desktopAvailableWidth)
    height: Math.min(680, Screen.desktopAvailableHeight)
    minimumWidth: Math.min(model.showRecorder ? Math.max(780, 540 + 40) : 780, Screen.desktopAvailableWidth)
    minimumHeight: Math.min(model.showRecorder ? Math.max(520, 600 + menuBar.height + 40) : 520,
                            Screen.desktopAvailableHeight)
    visible: true
    // Controls inside take the application's accent; the settings window keeps the system's.
    palette.highlight: Theme.accent

    onClosing: (close) => {
        close.accepted = false
        window.shell.requestQuit()
    }

    menuBar: MenuBar {
        objectName: "menuBar"
        Menu {
            objectName: "fileMenu"
            title: "&File"
            delegate: ShortcutMenuItem {}
            Action {
                objectName: "newRecording"
                text: "New Recording"
                shortcut: "Ctrl+R"
                onTriggered: window.record(false)
            }
            Action {
                objectName: "recordMeeting"
                text: "Record a Meeting"
                shortcut: "Ctrl+Shift+R"
                onTriggered: window.record(true)
            }
            MenuSeparator {}
            Action {
                objectName: "importAction"
                text: "Import Audio or Video…"
                shortcut: "Ctrl+O"
                onTriggered: window.model.showImporter = true
            }
            Action {
                objectName: "settingsAction"
                text: "Settings…"
                shortcut: "Ctrl+,"
                onTriggered: window.model.showSettings = true
            }
            MenuSeparator {}
            Action {
                objectName: "quitAction"
                text: "Quit"
                shortcut: "Ctrl+Q"
                onTriggered: window.shell.requestQuit()
            }
        }
        Menu {
            objectName: "helpMenu"
            title: "&Help"
            delegate: ShortcutMenuItem {}
            Action {
                objectName: "requestFeatureAction"
                text: "Request a feature"
                onTriggered: Support.requestFeature()
            }
            Action {
                objectName: "writeToSupportAction"
                text: "Write to support"
                onTriggered: Support.writeToSupport()
            }
        }
    }

    RootView {
        anchors.fill: parent
        model: window.model
    }

    // Files dropped anywhere on the window are imported; nothing is drawn while dragging.
    DropArea {
        objectName: "dropTarget"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: (drop) => {
            if (!drop.hasUrls) return
            if (window.model.handleDrop(drop.urls)) drop.accept(Qt.CopyAction)
        }
    }

    // The importer opens while the flag is set; the dialog is a window of its own, so the flag
    // is handed back at once and the choice arrives later.
    Connections {
        target: window.model
        function onShowImporterChanged() {
            if (!window.model.showImporter) return
            window.model.showImporter = false
            window.shell.fileChooser.open(window.model.importNameFilters)
        }
    }
    Connections {
        target: window.shell.fileChooser
        function onChosen(urls) { window.model.importFiles(urls) }
    }

    Dialog {
        id: recordingSheet
        objectName: "recordingSheet"
        modal: true
        anchors.centerIn: parent
        width: Math.min(540, window.width - 20)
        height: Math.min(600, window.height - window.menuBar.height - 20)
        padding: 0
        // Outside idle the sheet closes only through its own buttons.
        closePolicy: recordView.idle ? Popup.CloseOnEscape : Popup.NoAutoClose
        onClosed: if (window.model.showRecorder) window.model.showRecorder = false

        RecordView {
            id: recordView
            anchors.fill: parent
            model: window.model
            onCloseRequested: window.model.showRecorder = false
        }
    }

    // The settings window exists while the flag is set.
    Loader {
        id: settingsLoader
        objectName: "settingsLoader"
    }

    // Sheets and the settings window follow the model's flags.
    function presentFlags() {
        if (model.showRecorder && !recordingSheet.opened) recordingSheet.open()
        else if (!model.showRecorder && recordingSheet.visible) recordingSheet.close()
        if (model.showSettings && settingsLoader.status === Loader.Null)
            settingsLoader.setSource("SettingsWindow.qml", { model: window.model })
        else if (!model.showSettings && settingsLoader.status !== Loader.Null)
            settingsLoader.source = ""
        if (model.alert.length > 0 && !alert.visible) alert.open()
        else if (model.alert.length === 0 && alert.visible) alert.close()
    }
    Component.onCompleted: presentFlags()
    Connections {
        target: window.model
        function onShowRecorderChanged() { window.presentFlags() }
        function onShowSettingsChanged() { window.presentFlags() }
        function onAlertChanged() { window.presentFlags() }
    }

    Dialog {
        id: alert
        objectName: "alertDialog"
        title: "Quillora"
        modal: true
        anchors.centerIn: parent
        width: Math.min(420, window.width - 40)
        standardButtons: Dialog.Ok
        onClosed: if (window.model.alert.length > 0) window.model.alert = ""
        Label {
            objectName: "alertText"
            text: window.model.alert
            wrapMode: Text.Wrap
            width: parent.width
        }
    }
}
