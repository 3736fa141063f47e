import QtQuick
import QtQuick.Controls

// A menu of the menu bar: its entries show their shortcuts, and it is as wide as its widest
// entry, so a shortcut never runs into its text.
Menu {
    id: root
    delegate: ShortcutMenuItem {}
    width: {
        let widest = 0
        for (let i = 0; i < root.count; ++i) {
            const item = root.itemAt(i) as MenuItem
            if (item) widest = Math.max(widest, item.implicitWidth)
        }
        return Math.max(implicitWidth, widest + leftPadding + rightPadding)
    }
}
