import QtQuick
import QtQuick.Controls
import Quillora

// A job's progress, 0 to 1: a slim accent bar on a tinted track, never an empty box.
ProgressBar {
    id: root
    from: 0
    to: 1
    implicitHeight: 6
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 6
        radius: 3
        color: Theme.tint(Theme.accent, 0.18)
    }
    contentItem: Item {
        implicitHeight: 6
        Rectangle {
            objectName: "progressFill"
            width: root.visualPosition * parent.width
            height: parent.height
            radius: 3
            color: Theme.accent
        }
    }
}
