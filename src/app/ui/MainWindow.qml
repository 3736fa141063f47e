import QtQuick
import QtQuick.Controls
import Quillora

// The one main window: the menus with their application-wide shortcuts, the settings window,
// and RootView with everything else.
ApplicationWindow {
    id: window
    required property AppModel model
    required property Shell shell

    readonly property bool recordingUnderWay: model.recorder.phase !== Recorder.Idle
    // Set by the application once the first frame is on the screen.
    property bool firstFrameShown: false

    // While a recording is under way the record commands only bring the sheet forward.
    function record(meeting: bool) {
        if (!recordingUnderWay) model.recordMeeting = meeting
        model.showRecorder = true
        comeForward()
    }
    // What a command opens in this window is in front with the keyboard, even when the command
    // came from the settings window: this window steps in front of it.
    function comeForward() {
        window.raise()
        window.requestActivate()
    }

    objectName: "main"
    title: rootView.windowTitle
    // On a small screen (or at a large scale factor) the window fits on it with its frame, even
    // below its usual minimum. The sheet needs its own size plus the window's margins around it.
    width: Math.min(1000, room.width)
    height: Math.min(680, room.height)
    minimumWidth: Math.min(model.showRecorder ? Math.max(780, 540 + 40) : 780, room.width)
    minimumHeight: Math.min(model.showRecorder ? Math.max(520, 600 + menuBar.height + 40) : 520, room.height)
    visible: true
    // Controls inside take the application's accent; the settings window keeps the system's.
    palette.highlight: Theme.accent

    WindowRoom {
        id: room
        target: window
    }

    onClosing: (close) => {
        close.accepted = false
        window.shell.requestQuit()
    }

    menuBar: MenuBar {
        objectName: "menuBar"
        id: bar
        delegate: MenuBarEntry {}
        function settle() {
            for (let i = 0; i < bar.count; ++i)
                (bar.itemAt(i) as MenuBarEntry)?.settle()
        }
        // Settled once the focus has landed: it may be on its way into a menu of the bar.
        onActiveFocusChanged: if (!activeFocus) focusLeft.restart()
        Timer {
            id: focusLeft
            interval: 0
            onTriggered: bar.settle()
        }
        CommandMenu {
            objectName: "fileMenu"
            title: "&File"
            CommandAction {
                objectName: "newRecording"
                text: "New Recording"
                keys: "Ctrl+R"
                onTriggered: window.record(false)
            }
            CommandAction {
                objectName: "recordMeeting"
                text: "Record a Meeting"
                keys: "Ctrl+Shift+R"
                onTriggered: window.record(true)
            }
            MenuSeparator {}
            CommandAction {
                objectName: "importAction"
                text: "Import Audio or Video…"
                keys: "Ctrl+O"
                onTriggered: {
                    window.comeForward()
                    window.model.showImporter = true
                }
            }
            CommandAction {
                objectName: "settingsAction"
                text: "Settings…"
                keys: "Ctrl+,"
                onTriggered: window.model.showSettings = true
            }
            MenuSeparator {}
            CommandAction {
                objectName: "quitAction"
                text: "Quit"
                keys: "Ctrl+Q"
                onTriggered: window.shell.requestQuit()
            }
        }
        CommandMenu {
            objectName: "helpMenu"
            title: "&Help"
            CommandAction {
                objectName: "requestFeatureAction"
                text: "Request a feature"
                onTriggered: Support.requestFeature(window.model)
            }
            CommandAction {
                objectName: "writeToSupportAction"
                text: "Write to support"
                onTriggered: Support.writeToSupport(window.model)
            }
        }
    }

    RootView {
        id: rootView
        anchors.fill: parent
        model: window.model
        fileChooser: window.shell.fileChooser
        windowShown: window.firstFrameShown
        // A press on nothing in particular (nothing under it takes the press or the focus)
        // leaves a menu bar walked with the arrow keys.
        TapHandler {
            onPressedChanged: {
                if (pressed && bar.activeFocus)
                    rootView.forceActiveFocus(Qt.MouseFocusReason)
            }
        }
    }

    // The settings window exists while the flag is set; asked for again, it comes to the front.
    Loader {
        id: settingsLoader
        objectName: "settingsLoader"
    }
    function presentSettings() {
        if (model.showSettings && settingsLoader.status === Loader.Null)
            settingsLoader.setSource("SettingsWindow.qml", { model: window.model })
        else if (!model.showSettings && settingsLoader.status !== Loader.Null)
            settingsLoader.source = ""
    }
    Component.onCompleted: presentSettings()
    Connections {
        target: window.model
        function onShowSettingsChanged() {
            window.presentSettings()
            const settings = settingsLoader.item as Window
            if (window.model.showSettings && settings) {
                // Raising alone leaves a minimised window where it is.
                if (settings.visibility === Window.Minimized)
                    settings.showNormal()
                settings.raise()
                settings.requestActivate()
            }
        }
    }
}
