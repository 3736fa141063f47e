import QtQuick
import Quillora

// The input level: a sliver even in silence, eased over 0.15 s.
Item {
    id: root
    property real level: 0
    implicitHeight: 8

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Theme.tint(Theme.accent, 0.15)
    }
    Rectangle {
        objectName: "levelFill"
        height: parent.height
        radius: height / 2
        width: root.width * Math.min(1, Math.max(0.02, root.level))
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.me }
            GradientStop { position: 1; color: Theme.accent }
        }
        Behavior on width { NumberAnimation { duration: 150; easing.type: Easing.Linear } }
    }
}
