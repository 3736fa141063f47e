import QtQuick
import QtQuick.Controls
import Quillora

// A menu entry that deletes or throws away: its text in red.
MenuItem {
    id: root
    // In a shade readable on the menu it is in.
    readonly property color ink: Theme.readable(Theme.red, root.menu ? root.menu.palette.base : root.palette.base)
    palette.text: root.ink
    palette.windowText: root.ink
    palette.buttonText: root.ink
}
