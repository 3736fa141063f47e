import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The library and search in the sidebar, the selected transcript beside it.
SplitView {
    id: root
    required property AppModel model
    // The search field's text; the list searches its trimmed form.
    property string query: ""

    objectName: "rootView"
    orientation: Qt.Horizontal

    Component.onCompleted: root.model.loadLanguages()

    Page {
        objectName: "sidebar"
        SplitView.minimumWidth: 260
        SplitView.preferredWidth: 300
        SplitView.maximumWidth: 420

        header: ColumnLayout {
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 6
                Layout.topMargin: 6
                Label {
                    text: "Quillora"
                    font.bold: true
                    font.pointSize: Theme.title3
                    Layout.fillWidth: true
                }
                LibraryToolbar { model: root.model }
            }
            TextField {
                objectName: "searchField"
                placeholderText: "Search all transcripts"
                text: root.query
                onTextEdited: root.query = text
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                Layout.bottomMargin: 4
            }
        }

        LibraryList {
            anchors.fill: parent
            model: root.model
            query: root.query
        }
    }

    Item {
        id: detail
        objectName: "detail"
        SplitView.fillWidth: true
        // The library count is read so a deleted or newly loaded transcript is noticed.
        readonly property string shownId: root.model.library.count >= 0
            && root.model.hasTranscript(root.model.selection) ? root.model.selection : ""

        // A new selection gets a new view: no edit mode, dialog or highlight carries over.
        onShownIdChanged: showDetail()
        Component.onCompleted: showDetail()
        function showDetail() {
            transcriptLoader.source = ""
            if (shownId.length === 0) return
            transcriptLoader.setSource("TranscriptView.qml",
                                       { model: root.model, transcriptId: shownId, player: root.model.player })
        }

        Loader {
            id: transcriptLoader
            anchors.fill: parent
            visible: detail.shownId.length > 0
        }
        EmptyDetail {
            anchors.fill: parent
            visible: detail.shownId.length === 0
            model: root.model
        }
    }
}
