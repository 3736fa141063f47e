import QtQuick
import QtQuick.Controls
import Quillora

// A form section's header, in the palette's highlight colour (not the application's accent),
// in a shade readable on the window.
Label {
    id: root
    font.bold: true
    font.pointSize: Theme.caption
    color: Theme.readable(system.highlight, root.palette.window)
    topPadding: 8

    SystemPalette { id: system }
}
