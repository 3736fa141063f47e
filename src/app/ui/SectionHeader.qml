import QtQuick
import QtQuick.Controls
import Quillora

// A form section's header, in the palette's highlight colour (not the application's accent).
Label {
    font.bold: true
    font.pointSize: Theme.caption
    color: system.highlight
    topPadding: 8

    SystemPalette { id: system }
}
