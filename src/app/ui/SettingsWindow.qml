import QtQuick
import QtQuick.Controls
import Quillora

// The settings in a window of their own, fixed in size. It never keeps the application
// running: quitting goes through the main window's controller alone.
ApplicationWindow {
    id: root
    required property AppModel model

    objectName: "settingsWindow"
    title: "Settings"
    width: 500
    height: 600
    minimumWidth: 500
    maximumWidth: 500
    minimumHeight: 600
    maximumHeight: 600
    flags: Qt.Dialog
    visible: true

    onClosing: root.model.showSettings = false

    // Escape and the desktop's close keys (Ctrl+W) close it, as they close any dialog window.
    Shortcut {
        sequences: ["Escape", "Ctrl+W"]
        onActivated: root.model.showSettings = false
    }

    SettingsView {
        anchors.fill: parent
        model: root.model
        onDoneRequested: root.model.showSettings = false
    }
}
