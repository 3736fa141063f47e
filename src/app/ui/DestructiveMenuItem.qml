import QtQuick
import QtQuick.Controls
import Quillora

// A menu entry that deletes or throws away: its text in red.
MenuItem {
    palette.text: Theme.red
    palette.windowText: Theme.red
    palette.buttonText: Theme.red
}
