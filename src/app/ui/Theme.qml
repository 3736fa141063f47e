pragma Singleton
import QtQuick

// The colours the views share. "Me" and "Others" have a light and a dark variant, chosen by
// the lightness of the palette's window colour.
QtObject {
    readonly property color accent: "#5B3DF5"
    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color teal: dark ? "#40C8E0" : "#30B0C7"
    readonly property color me: teal
    readonly property color others: dark ? "#FF9F0A" : "#FF9500"
    readonly property color red: dark ? "#FF453A" : "#FF3B30"
    readonly property color orange: others

    // Text sizes, from the application's font.
    readonly property real body: metrics.font.pointSize
    readonly property real callout: body * 0.95
    readonly property real caption: body * 0.85
    readonly property real caption2: body * 0.8
    readonly property real title3: body * 1.2
    readonly property real title2: body * 1.4
    readonly property real titleSize: body * 1.8

    // A colour at another opacity: the tints of rows, banners and outlines.
    function tint(colour: color, alpha: real): color {
        return Qt.rgba(colour.r, colour.g, colour.b, alpha)
    }

    readonly property FontMetrics metrics: FontMetrics {}
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
}
