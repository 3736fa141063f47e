import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A dialog's buttons, right-aligned in the order given.
Pane {
    default property alias buttons: row.data
    RowLayout {
        id: row
        anchors.right: parent.right
        spacing: 8
    }
}
