pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The sidebar's list: the library, or the search results while the search text holds more
// than white space. Writes only the selection and the jump; deleting is asked by the window.
// The keyboard moves the selection (arrows, Home, End, Page Up and Down) and Delete asks to
// delete the selected transcript.
Item {
    id: root
    required property AppModel model
    property string query: ""
    readonly property string trimmed: query.trim()
    readonly property bool searching: trimmed.length > 0
    readonly property int hitCount: model.searchResults.count

    // "Delete…", a full swipe or the Delete key on a row.
    signal deleteRequested(string transcriptId)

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
            Symbol { symbol: "waveform"; color: Theme.readable(Theme.accent, root.palette.window) }
            Label {
                objectName: "emptyLibraryTitle"
                text: "No transcripts yet"
                font.bold: true
                color: Theme.readable(Theme.accent, root.palette.window)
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
        keyNavigationEnabled: false
        // No current row: the view would give it the keyboard, and a row (a button) takes Space.
        currentIndex: -1
        activeFocusOnTab: true
        ScrollBar.vertical: ScrollBar {}
        // Rows on one page, for Page Up and Page Down.
        function pageRows(): int {
            const rowHeight = libraryView.contentHeight / Math.max(1, libraryView.count)
            return Math.max(1, Math.floor(libraryView.height / Math.max(1, rowHeight)) - 1)
        }
        function select(row: int) {
            const count = root.model.library.count
            if (count === 0) return
            const clamped = Math.max(0, Math.min(count - 1, row))
            root.model.selection = root.model.library.idAt(clamped)
            libraryView.positionViewAtIndex(clamped, ListView.Contain)
        }
        Keys.onPressed: (event) => {
            // The selection is the model's: the list keeps no current row of its own.
            const at = root.model.library.rowOf(root.model.selection)
            switch (event.key) {
            case Qt.Key_Up: libraryView.select(at < 0 ? 0 : at - 1); break
            case Qt.Key_Down: libraryView.select(at + 1); break
            case Qt.Key_Home: libraryView.select(0); break
            case Qt.Key_End: libraryView.select(root.model.library.count - 1); break
            case Qt.Key_PageUp: libraryView.select(at - libraryView.pageRows()); break
            case Qt.Key_PageDown: libraryView.select(at + libraryView.pageRows()); break
            case Qt.Key_Delete:
                if (at >= 0) root.deleteRequested(root.model.library.idAt(at))
                break
            default: return
            }
            event.accepted = true
        }

        delegate: SwipeDelegate {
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
            // The list takes the keyboard: the rows themselves never hold it.
            focusPolicy: Qt.NoFocus
            onClicked: {
                libraryView.forceActiveFocus(Qt.MouseFocusReason)
                root.model.selection = transcriptId
            }
            // A light tint of the accent keeps the row's own colours readable; opaque, so the
            // swipe's red stays behind the row until it is swiped.
            background: Rectangle {
                color: row.highlighted ? Qt.tint(row.palette.window, Theme.tint(Theme.accent, 0.18))
                       : row.hovered ? Qt.tint(row.palette.window, Theme.tint(Theme.accent, 0.06)) : row.palette.window
            }

            // Swiped from the trailing edge, "Delete" shows; swiped fully, it asks.
            swipe.right: Rectangle {
                objectName: "swipeDelete"
                width: row.width
                height: row.height
                color: Theme.redFill
                Label {
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Delete"
                    color: "white"
                    font.bold: true
                }
            }
            swipe.onCompleted: {
                row.swipe.close()
                root.deleteRequested(row.transcriptId)
            }
            Accessible.name: title + ", " + meta

            contentItem: TranscriptRow {
                ground: (row.background as Rectangle).color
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
                DestructiveMenuItem {
                    objectName: "deleteItem"
                    text: "Delete…"
                    onTriggered: root.deleteRequested(row.transcriptId)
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
        // As in the library: the list, not a hit, holds the keyboard, so Space plays.
        currentIndex: -1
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
            focusPolicy: Qt.NoFocus
            // Each choice is a new jump, so choosing the same hit again scrolls again.
            onClicked: {
                resultsView.forceActiveFocus(Qt.MouseFocusReason)
                root.model.requestJump(transcriptId, segmentId)
            }

            contentItem: HitRow {
                title: hit.title
                snippet: hit.snippet
                hasTime: hit.hasTime
                time: hit.time
            }
        }
    }
}
