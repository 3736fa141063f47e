import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A dialog's buttons, right-aligned in the order given.
Pane {
    default property alias buttons: row.data
    // On the dialog's own background, inside its frame.
    background: null
    padding: 16
    topPadding: 4
    RowLayout {
        id: row
        anchors.right: parent.right
        spacing: 8
    }
}
