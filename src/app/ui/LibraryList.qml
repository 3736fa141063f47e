pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The sidebar's list: the library, or the search results while the search text holds more
// than white space. Writes only the selection, the jump and, after a question, deletions.
Item {
    id: root
    required property AppModel model
    property string query: ""
    readonly property string trimmed: query.trim()
    readonly property bool searching: trimmed.length > 0
    // The transcript whose deletion waits for an answer, "" for none.
    property string toDelete: ""
    readonly property int hitCount: model.searchResults.count
    onToDeleteChanged: toDelete.length > 0 ? deleteQuestion.open() : deleteQuestion.close()

    objectName: "libraryList"

    // Reads the text itself: `searching` may not have followed a new text yet.
    function runSearch() {
        const q = query.trim()
        if (q.length > 0) model.search(q)
    }
    onTrimmedChanged: runSearch()
    Connections {
        target: root.model
        function onTranscriptsChanged() { root.runSearch() }
        function onTranscriptChanged() { root.runSearch() }
    }

    // ---- The library ----
    ColumnLayout {
        id: emptyLibrary
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: !root.searching && libraryView.count === 0
        spacing: 8
        RowLayout {
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 6
            spacing: 6
            Symbol { symbol: "waveform"; color: Theme.accent }
            Label {
                objectName: "emptyLibraryTitle"
                text: "No transcripts yet"
                font.bold: true
                color: Theme.accent
            }
        }
        Label {
            objectName: "emptyLibraryText"
            text: "Record, or import an audio or video file. Everything is transcribed on this device; nothing is uploaded."
            font.pointSize: Theme.callout
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 6
        }
    }
    ListView {
        id: libraryView
        objectName: "libraryView"
        anchors.fill: parent
        visible: !root.searching
        clip: true
        model: root.model.library
        reuseItems: false
        ScrollBar.vertical: ScrollBar {}

        delegate: ItemDelegate {
            id: row
            required property string transcriptId
            required property string title
            required property string meta
            required property string source
            required property bool needsTranscription
            required property string firstSegment
            required property bool hasJob
            required property real jobProgress
            required property string jobStatus

            objectName: "libraryRow"
            width: libraryView.width
            highlighted: transcriptId === root.model.selection
            onClicked: root.model.selection = transcriptId
            // A light tint of the accent keeps the row's own colours readable.
            background: Rectangle {
                color: row.highlighted ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18)
                       : row.hovered ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.06) : "transparent"
            }
            Accessible.name: title + ", " + meta

            contentItem: TranscriptRow {
                title: row.title
                meta: row.meta
                source: row.source
                needsTranscription: row.needsTranscription
                firstSegment: row.firstSegment
                hasJob: row.hasJob
                jobProgress: row.jobProgress
                jobStatus: row.jobStatus
            }

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: rowMenu.popup()
            }
            Menu {
                id: rowMenu
                MenuItem {
                    objectName: "deleteItem"
                    text: "Delete…"
                    palette.windowText: Theme.red
                    onTriggered: root.toDelete = row.transcriptId
                }
            }
        }
    }

    // ---- Search results ----
    Label {
        id: resultsHeader
        objectName: "resultsHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: root.searching
        text: root.hitCount === 0
              ? "No transcript contains “" + root.trimmed + "”."
              : Formats.matchCount(root.hitCount)
        font.bold: root.hitCount > 0
        font.pointSize: root.hitCount > 0 ? Theme.caption : Theme.body
        opacity: root.hitCount > 0 ? 0.7 : 1
        wrapMode: Text.Wrap
        leftPadding: 12
        rightPadding: 12
        topPadding: 6
        bottomPadding: 6
    }
    ListView {
        id: resultsView
        objectName: "resultsView"
        anchors.fill: parent
        anchors.topMargin: resultsHeader.height
        visible: root.searching
        clip: true
        model: root.model.searchResults
        ScrollBar.vertical: ScrollBar {}

        delegate: ItemDelegate {
            id: hit
            required property string transcriptId
            required property string segmentId
            required property string title
            required property string snippet
            required property bool hasTime
            required property real time

            objectName: "hitRow"
            width: resultsView.width
            // Each choice is a new jump, so choosing the same hit again scrolls again.
            onClicked: root.model.requestJump(transcriptId, segmentId)

            contentItem: HitRow {
                title: hit.title
                snippet: hit.snippet
                hasTime: hit.hasTime
                time: hit.time
            }
        }
    }

    Dialog {
        id: deleteQuestion
        objectName: "deleteQuestion"
        title: "Delete this transcript and its audio?"
        modal: true
        anchors.centerIn: Overlay.overlay
        onClosed: if (root.toDelete.length > 0) root.toDelete = ""
        Label { text: "This cannot be undone." }
        footer: DialogFooter {
            Button {
                objectName: "confirmDelete"
                text: "Delete"
                palette.buttonText: Theme.red
                onClicked: {
                    const id = root.toDelete
                    root.toDelete = ""
                    if (id.length > 0) root.model.deleteTranscript(id)
                }
            }
            Button {
                objectName: "cancelDelete"
                text: "Cancel"
                onClicked: root.toDelete = ""
            }
        }
    }
}
