pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// Placeholder for the transcript view: the title, its meta line, the segments as plain rows and
// the player bar. The full view (editing, following playback, jumps, actions, summary) replaces
// this file.
Page {
    id: root
    required property AppModel model
    required property string transcriptId
    required property Player player
    readonly property var info: model.transcriptInfo(transcriptId)

    objectName: "transcriptView"

    Component.onCompleted: {
        const url = model.audioUrl(transcriptId)
        player.loadUrl(url)
    }

    header: ColumnLayout {
        spacing: 2
        Label {
            text: root.info.title ?? ""
            font.bold: true
            font.pointSize: Theme.title2
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: 10
        }
        Label {
            text: root.info.meta ?? ""
            opacity: 0.7
            Layout.leftMargin: 16
        }
    }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        anchors.bottomMargin: playerBar.visible ? playerBar.height + 24 : 16
        clip: true
        spacing: 8
        model: root.model.segmentModel(root.transcriptId)
        delegate: Label {
            required text
            width: ListView.view.width
            wrapMode: Text.Wrap
        }
    }

    PlayerBar {
        id: playerBar
        visible: String(root.player.loadedUrl).length > 0
        player: root.player
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
    }
}
