import QtQuick
import Quillora
import QtQuick.Layouts

// A tinted rounded box with its content stacked inside; 10 of space below.
Item {
    id: root
    property color color: Theme.accent
    property alias spacing: column.spacing
    default property alias content: column.data
    // The tint as drawn over the window, and the colour in a shade readable on it: for text and
    // symbols drawn in the banner's own colour.
    readonly property color ground: Qt.tint(root.palette.window, frame.color)
    readonly property color ink: Theme.readable(root.color, root.ground)

    implicitHeight: frame.height + 10
    implicitWidth: column.implicitWidth + 24

    Rectangle {
        id: frame
        width: root.width
        height: column.implicitHeight + 24
        radius: 10
        color: Theme.tint(root.color, 0.12)
        border.width: 1
        border.color: Theme.tint(root.color, 0.4)
    }
    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 6
    }
}
