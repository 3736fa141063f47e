pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Quillora

// One transcript in one scrolling page: the header with its banners and summary, and a row per
// segment that follows playback; the actions toolbar above. The view keeps no copy of the
// transcript: every value it shows is a property of its TranscriptDetail, which follows the model.
Page {
    id: root
    required property AppModel model
    required property string transcriptId
    required property Player player

    // "Delete…" was chosen: the window asks, once, for every place that deletes.
    signal deleteRequested()

    readonly property TranscriptDetail detail: TranscriptDetail {
        model: root.model
        transcriptId: root.transcriptId
    }
    readonly property bool present: detail.present
    readonly property SegmentListModel segments: root.model.segmentModel(root.transcriptId)
    readonly property Component headerComponent: Qt.createComponent("TranscriptHeader.qml")

    property bool editing: false
    // The segment tinted after a search jump ("" for none).
    property string highlighted: ""

    readonly property bool audioLoaded: String(root.player.loadedUrl).length > 0
    // The row being played: none before anything plays; a paused position keeps its row.
    readonly property int currentRow: {
        if (!root.audioLoaded || !root.segments || root.segments.count < 1) return -1
        if (!root.player.isPlaying && !(root.player.time > 0)) return -1
        return root.segments.indexAt(root.player.time + 0.05)
    }

    objectName: "transcriptView"
    padding: 0
    focus: true

    // Space plays and pauses, except while editing (the fields take it) and without audio.
    // The window hands it here too from wherever else the keyboard is.
    function togglePlayback(): bool {
        if (root.editing || !root.audioLoaded) return false
        root.player.toggle()
        return true
    }
    Keys.onSpacePressed: (event) => { event.accepted = root.togglePlayback() }

    // ---- Showing, audio, jumps ----
    // False until the turn that showed the page has ended: the model selects a transcript
    // before it publishes the jump that asked for it, and that jump counts as present at showing.
    property bool settled: false
    Timer {
        id: settleTimer
        interval: 0
        onTriggered: root.settled = true
    }
    Component.onCompleted: {
        root.player.loadUrl(root.detail.audioUrl)
        root.takeJump(true)
        settleTimer.start()
    }
    Component.onDestruction: root.player.pause()

    // Audio written while the page is shown (an import finishing) is loaded at once.
    Connections {
        target: root.detail
        function onAudioUrlChanged() {
            const url = String(root.detail.audioUrl)
            if (url.length > 0 && url !== String(root.player.loadedUrl)) root.player.loadUrl(root.detail.audioUrl)
        }
    }

    // Carries out the model's jump when it is for this transcript and not yet carried out;
    // a jump present when the page is shown waits 0.3 s for the page to be laid out.
    function takeJump(atShowing: bool) {
        // The model marks the jump carried out: a transcript selected anew does not jump again.
        const taken = root.model.takeJump(root.transcriptId)
        if (taken === undefined) return
        const segment = String(taken)
        if (atShowing) {
            firstJump.segment = segment
            firstJump.start()
        } else {
            root.scrollTo(segment)
        }
    }
    Timer {
        id: firstJump
        objectName: "pendingJump"
        property string segment: ""
        interval: 300
        onTriggered: root.scrollTo(segment)
    }
    Connections {
        target: root.model
        function onJumpChanged() { root.takeJump(!root.settled) }
    }

    // Scrolls the segment to the middle and tints it for 2.5 s.
    function scrollTo(segment: string) {
        if (segment.length === 0) return
        const row = root.segments.rowOf(segment)
        if (row < 0) return
        root.highlighted = segment
        tintTimer.restart()
        list.scrollToRow(row)
    }
    Timer {
        id: tintTimer
        interval: 2500
        onTriggered: root.highlighted = ""
    }

    // ---- Editing ----
    function toggleEditing() {
        // "Done": typing still waiting for its save is saved now.
        if (root.editing && root.present) root.model.saveNow(root.transcriptId)
        root.editing = !root.editing
    }
    // Tab and Shift+Tab move from field to field: the title, then each segment.
    function focusField(row: int) {
        if (row < 0) {
            list.toTop()
            const header = list.headerItem as TranscriptHeader
            if (header) header.focusTitle()
            return
        }
        if (row >= list.count) return
        list.pinnedToTop = false
        list.positionViewAtIndex(row, ListView.Contain)
        const item = list.itemAtIndex(row) as SegmentRow
        if (item) item.focusField()
    }

    header: TranscriptToolbar {
        visible: root.present
        model: root.model
        detail: root.detail
        editing: root.editing
        onEditToggled: root.toggleEditing()
        onDeleteRequested: root.deleteRequested()
    }

    // ---- The page ----
    ListView {
        id: list
        objectName: "segmentList"
        // The page ends above the player bar: no text shows beside or beneath it.
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: playerBar.visible ? playerBar.top : parent.bottom
        visible: root.present
        clip: true
        model: root.segments
        bottomMargin: playerBar.visible ? 6 : 16
        topMargin: 16
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: false
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // At most 820 wide, centred, with the default padding at the sides.
        readonly property real columnWidth: Math.min(820, width - 32)
        readonly property real leftInset: Math.max(16, (width - columnWidth) / 2)

        NumberAnimation {
            id: scrollAnimation
            target: list
            property: "contentY"
            duration: 250
            easing.type: Easing.InOutQuad
            property int row: -1
            // Rows above may have been measured while scrolling: settle on the exact place.
            onFinished: if (row >= 0) list.positionViewAtIndex(row, ListView.Center)
        }
        function scrollToRow(row: int) {
            list.pinnedToTop = false
            scrollAnimation.stop()
            const from = list.contentY
            list.positionViewAtIndex(row, ListView.Center)
            const to = list.contentY
            list.contentY = from
            scrollAnimation.row = row
            scrollAnimation.from = from
            scrollAnimation.to = to
            scrollAnimation.start()
        }

        // The page's top, the header below the top margin: positionViewAtBeginning() alone puts
        // the header at the view's very edge, the margin scrolled away.
        function toTop() {
            list.positionViewAtBeginning()
            list.contentY = list.originY - list.topMargin
        }
        // Until the reader scrolls or a jump moves the page, the page stays at its top: the
        // header is measured after the list has placed itself, and grows when a summary arrives.
        property bool pinnedToTop: true
        onMovementStarted: pinnedToTop = false
        onMovementEnded: pinnedToTop = atYBeginning

        // The header comes from its own file and is handed the view's state once made: the list
        // makes its header in a context of its own, which a component of this file refuses.
        header: root.headerComponent
        onHeaderItemChanged: {
            const header = list.headerItem as TranscriptHeader
            if (!header) return
            header.heightChanged.connect(() => { if (list.pinnedToTop) list.toTop() })
            header.model = root.model
            header.detail = root.detail
            header.editing = Qt.binding(() => root.editing)
            header.x = Qt.binding(() => list.leftInset)
            header.width = Qt.binding(() => list.columnWidth)
            header.tabbedOut.connect((forward) => { if (forward) root.focusField(0) })
        }

        delegate: SegmentRow {
            width: list.width
            columnWidth: list.columnWidth
            leftInset: list.leftInset
            editing: root.editing
            current: index === root.currentRow
            lit: root.highlighted.length > 0 && segmentId === root.highlighted
            playable: root.detail.hasAudioFile
            onPlayRequested: (from) => {
                root.forceActiveFocus()
                root.player.playFrom(from)
            }
            onTabbed: (forward) => root.focusField(forward ? index + 1 : index - 1)
            onTextEdited: (text) => root.model.setSegmentText(root.transcriptId, segmentId, text)
        }
    }

    PlayerBar {
        id: playerBar
        visible: root.present && root.audioLoaded
        player: root.player
        width: Math.min(list.columnWidth, 820)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 6
    }
}
