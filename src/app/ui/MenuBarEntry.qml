import QtQuick
import QtQuick.Controls

// An entry of the menu bar, lit while its menu is open, while the pointer is on it, or while the
// bar is walked with the arrow keys (the bar then holds the focus). The bar alone can leave an
// entry lit once its menu has closed or the focus has left the bar; `settle` puts that right.
MenuBarItem {
    id: root

    function settle() {
        const open = root.menu !== null && root.menu.visible
        const walked = root.menuBar !== null && root.menuBar.activeFocus
        if (root.highlighted && !open && !root.hovered && !walked)
            root.highlighted = false
    }

    Connections {
        target: root.menu
        function onVisibleChanged() {
            // A menu reopened by the bar without moving to another entry is lit as well.
            if (root.menu.visible) root.highlighted = true
            else afterClosing.restart()
        }
    }
    // The bar finishes its own handling of the close first (it may keep the entry for a walk).
    Timer {
        id: afterClosing
        interval: 0
        onTriggered: root.settle()
    }
}
