import QtQuick
import QtQuick.Controls
import Quillora

// A question or an alert over the window: a title, a message when there is one, and its
// buttons, the default one first. Enter presses the default button, Escape the cancel one
// (an alert's only button). A destructive default is drawn in red.
Dialog {
    id: root
    property string message: ""
    property string acceptText: "OK"
    // "" for an alert, which has the one button.
    property string rejectText: ""
    property bool destructive: false
    // The buttons' identifiers.
    property string acceptName: ""
    property string rejectName: ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, (parent ? parent.width : 460) - 40)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    header: Label {
        text: root.title
        font.bold: true
        wrapMode: Text.Wrap
        padding: 16
        bottomPadding: root.message.length > 0 ? 4 : 8
        background: null
    }
    // The message lines up with the title; no message, no empty area under the title.
    leftPadding: 16
    rightPadding: 16
    topPadding: root.message.length > 0 ? 8 : 0
    bottomPadding: root.message.length > 0 ? 12 : 0
    contentHeight: root.message.length > 0 ? messageLabel.implicitHeight : 0
    Label {
        id: messageLabel
        objectName: root.objectName + "Message"
        visible: root.message.length > 0
        width: root.availableWidth
        text: root.message
        wrapMode: Text.Wrap
    }

    footer: DialogFooter {
        Button {
            objectName: root.acceptName
            text: root.acceptText
            highlighted: !root.destructive
            // The style draws the face up to about 1.45 times lighter than the button colour (its
            // own lift, the top of its gradient, hovered): the red is read against that.
            palette.buttonText: root.destructive ? Theme.readable(Theme.red, Qt.lighter(root.palette.button, 1.45))
                                                 : root.palette.buttonText
            onClicked: root.accept()
        }
        Button {
            objectName: root.rejectName
            visible: root.rejectText.length > 0
            text: root.rejectText
            onClicked: root.reject()
        }
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: root.opened
            onActivated: root.accept()
        }
    }
}
