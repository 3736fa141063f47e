import QtQuick
import QtQuick.Controls
import Quillora

// The sidebar's search field: Escape or its clear button empties it.
TextField {
    id: root
    objectName: "searchField"
    placeholderText: "Search all transcripts"
    // The style's grey is a little too faint on the field.
    placeholderTextColor: Theme.readable(root.palette.placeholderText, root.palette.base)
    rightPadding: clearButton.visible ? clearButton.width + 4 : leftPadding

    function clear() {
        root.text = ""
        root.textEdited()
    }

    Keys.onEscapePressed: (event) => {
        event.accepted = root.text.length > 0
        root.clear()
    }

    ToolButton {
        id: clearButton
        objectName: "clearSearch"
        visible: root.text.length > 0
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: height
        height: root.height - 4
        padding: 4
        focusPolicy: Qt.NoFocus
        contentItem: Symbol { symbol: "xmark.circle.fill"; size: 14; opacity: 0.6 }
        Accessible.name: "Clear the search"
        onClicked: root.clear()
    }
}
