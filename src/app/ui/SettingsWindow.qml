import QtQuick
import QtQuick.Controls
import Quillora

// The settings in a window of their own, fixed in size (smaller on a screen too small for it,
// where the form scrolls). It never keeps the application running: quitting goes through the
// main window's controller alone.
ApplicationWindow {
    id: root
    required property AppModel model
    readonly property int fixedWidth: Math.min(500, room.width)
    readonly property int fixedHeight: Math.min(600, room.height)

    objectName: "settingsWindow"
    title: "Settings"
    width: fixedWidth
    height: fixedHeight
    minimumWidth: fixedWidth
    maximumWidth: fixedWidth
    minimumHeight: fixedHeight
    maximumHeight: fixedHeight
    flags: Qt.Dialog
    visible: true

    WindowRoom {
        id: room
        target: root
    }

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
