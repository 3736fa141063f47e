import QtQuick
import QtQuick.Controls

// A form section's header, in the palette's highlight colour (not the application's accent).
Label {
    font.bold: true
    font.pointSize: Qt.application.font.pointSize * 0.85
    color: palette.highlight
    topPadding: 8
}
