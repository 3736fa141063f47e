import QtQuick
import QtQuick.Controls

// A menu command whose shortcut works in every window of the application (the settings
// window too), not only in the window of its menu. The menu shows `keys` beside the text.
Action {
    id: root
    property string keys: ""

    readonly property Shortcut binding: Shortcut {
        sequence: root.keys
        context: Qt.ApplicationShortcut
        enabled: root.enabled && root.keys.length > 0
        onActivated: root.trigger()
    }
}
