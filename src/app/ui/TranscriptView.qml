import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// One transcript in one scrolling page: header, status banner, summary, and a row per segment
// that follows playback; the toolbar with editing, export, copy, share, transcribing again and
// deleting. The view keeps no copy of the transcript: it reads the model each time.
// Components here stay unbound: the list builds its header in a context of its own, which a
// bound component refuses, so the rows and header reach the view's ids from outside.
// qmllint disable unqualified
Page {
    id: root
    required property AppModel model
    required property string transcriptId
    required property Player player
    // Why summaries cannot be made, "" when they can.
    property string summaryUnavailableReason: Support.summaryUnavailableReason()

    // Bumped whenever the model reports a change of this transcript, so `info` is read anew.
    property int revision: 0
    readonly property var info: revision >= 0 ? root.model.transcriptInfo(root.transcriptId) : ({})
    readonly property bool present: root.info.id !== undefined
    readonly property bool hasAudioFile: root.info.hasAudioFile === true
    readonly property SegmentListModel segments: root.model.segmentModel(root.transcriptId)
    // jobCount notifies on every start, move and end of any job.
    readonly property bool jobShown: root.model.jobCount >= 0 && root.model.isBusy(root.transcriptId)
    readonly property bool canCancelJob: root.model.jobCount >= 0 && root.model.canCancelJob(root.transcriptId)
    readonly property real jobProgress: root.model.jobCount >= 0 ? root.model.jobProgress(root.transcriptId) : 0
    readonly property string jobStatus: root.model.jobCount >= 0 ? root.model.jobStatus(root.transcriptId) : ""

    property bool editing: false
    // The segment tinted after a search jump ("" for none).
    property string highlighted: ""
    property bool copied: false
    // The format of the export whose save dialog is open ("" for none).
    property string exportFormat: ""
    property string exportName: ""
    property string exportType: ""
    // Segment rows built so far (playback must never rebuild them).
    property int rowsMade: 0

    readonly property bool audioLoaded: String(root.player.loadedUrl).length > 0
    // The row being played: none before anything plays; a paused position keeps its row.
    readonly property int currentRow: {
        if (!root.audioLoaded || !root.segments || root.segments.count < 1) return -1
        if (!root.player.isPlaying && !(root.player.time > 0)) return -1
        return root.segments.indexAt(root.player.time + 0.05)
    }

    objectName: "transcriptView"
    padding: 0

    // ---- Work queued for later; dropped with the view ----
    Component {
        id: laterTimer
        Timer {
            id: timer
            property var job: ({})
            running: true
            onTriggered: {
                timer.job.run()
                timer.destroy()
            }
        }
    }
    function later(ms, work) {
        laterTimer.createObject(root, { interval: ms, job: { run: work } })
    }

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
        root.player.loadUrl(root.model.audioUrl(root.transcriptId))
        root.scheduleFirstJump()
        settleTimer.start()
    }
    function scheduleFirstJump() {
        const jump = root.model.jump
        if (!root.isOurs(jump) || root.nonceOf(jump) === Jumps.handledNonce) return
        Jumps.handledNonce = root.nonceOf(jump)
        root.later(300, () => root.scrollTo(jump))
    }
    Component.onDestruction: root.player.pause()

    function nonceOf(jump) { return String(jump.nonce ?? "") }
    function isOurs(jump) {
        return jump !== undefined && jump.transcript !== undefined
            && String(jump.transcript).toUpperCase() === root.transcriptId.toUpperCase()
    }

    // Scrolls the jump's segment to the middle and tints it for 2.5 s.
    function scrollTo(jump) {
        if (!root.isOurs(jump) || !jump.segment) return
        const segment = String(jump.segment)
        const row = root.segments.rowOf(segment)
        if (row < 0) return
        root.highlighted = segment
        list.scrollToRow(row)
        root.later(2500, () => {
            if (root.highlighted === segment) root.highlighted = ""
        })
    }

    // Audio written while the page is shown (an import finishing) is loaded at once.
    function loadNewAudio() {
        const url = root.model.audioUrl(root.transcriptId)
        if (String(url).length > 0 && String(url) !== String(root.player.loadedUrl)) root.player.loadUrl(url)
    }

    Connections {
        target: root.model
        function onTranscriptChanged(id) {
            if (id.toUpperCase() !== root.transcriptId.toUpperCase()) return
            root.revision++
            root.loadNewAudio()
        }
        function onTranscriptsChanged() { root.revision++ }
        function onJumpChanged() {
            if (!root.settled) {
                root.scheduleFirstJump()
                return
            }
            const jump = root.model.jump
            if (!root.isOurs(jump)) return
            Jumps.handledNonce = root.nonceOf(jump)
            root.scrollTo(jump)
        }
    }

    // The window's title is the transcript's while it is shown.
    Binding {
        target: root.Window.window
        property: "title"
        value: root.info.title ?? ""
        when: root.present && root.Window.window !== null
    }

    // ---- Actions ----
    function toggleEditing() {
        if (root.editing && root.present) root.model.saveNow(root.transcriptId)
        root.editing = !root.editing
    }

    function exportAs(format) {
        if (!TranscriptActions.canExport(root.model, root.transcriptId, format)) return
        root.exportFormat = format
        root.exportType = TranscriptActions.mimeType(format)
        root.exportName = TranscriptActions.exportBaseName(root.model, root.transcriptId, format)
        TranscriptActions.saver.open(root.exportName, root.exportType, format)
    }

    function copyAll() {
        root.model.copyAll(root.transcriptId)
        root.copied = true
        root.later(1500, () => { root.copied = false })
    }

    // The text is built now, from the transcript as it is at the click.
    function shareText() {
        if (!root.present) return
        const text = TranscriptActions.shareText(root.model, root.transcriptId)
        const name = TranscriptActions.exportBaseName(root.model, root.transcriptId, "txt")
        TranscriptActions.sharer.share(name + ".txt", text)
    }

    Connections {
        target: TranscriptActions.saver
        function onChosen(path) {
            const format = root.exportFormat
            root.exportFormat = ""
            if (format.length > 0) root.model.exportTo(root.transcriptId, format, path)
        }
    }

    header: ToolBar {
        objectName: "transcriptToolbar"
        visible: root.present
        RowLayout {
            anchors.fill: parent
            spacing: 4
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "editButton"
                text: root.editing ? "Done" : "Edit"
                onClicked: root.toggleEditing()
            }
            ToolButton {
                id: exportButton
                objectName: "exportMenu"
                text: "Export"
                contentItem: RowLayout {
                    spacing: 4
                    Symbol { symbol: "square.and.arrow.up" }
                    Label { text: exportButton.text }
                }
                onClicked: exportMenu.open()

                Menu {
                    id: exportMenu
                    objectName: "exportMenuPopup"
                    y: exportButton.height
                    MenuItem { objectName: "export-txt"; text: "Plain text (.txt)"; onTriggered: root.exportAs("txt") }
                    MenuItem { objectName: "export-md"; text: "Markdown (.md)"; onTriggered: root.exportAs("md") }
                    MenuItem { objectName: "export-srt"; text: "Subtitles SRT (.srt)"; onTriggered: root.exportAs("srt") }
                    MenuItem { objectName: "export-vtt"; text: "Subtitles WebVTT (.vtt)"; onTriggered: root.exportAs("vtt") }
                    MenuItem { objectName: "export-rtf"; text: "Rich text (.rtf)"; onTriggered: root.exportAs("rtf") }
                    MenuItem { objectName: "export-pdf"; text: "PDF (.pdf)"; onTriggered: root.exportAs("pdf") }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "copyAll"
                        text: root.copied ? "Copied" : "Copy all text"
                        onTriggered: root.copyAll()
                    }
                    MenuItem {
                        objectName: "shareText"
                        text: "Share text…"
                        onTriggered: root.shareText()
                    }
                }
            }
            ToolButton {
                id: moreButton
                objectName: "moreMenu"
                text: "More"
                contentItem: RowLayout {
                    spacing: 4
                    Symbol { symbol: "ellipsis.circle" }
                    Label { text: moreButton.text }
                }
                onClicked: moreMenu.open()

                Menu {
                    id: moreMenu
                    objectName: "moreMenuPopup"
                    y: moreButton.height
                    MenuItem {
                        objectName: "transcribeAgain"
                        text: "Transcribe again…"
                        visible: root.hasAudioFile
                        height: visible ? implicitHeight : 0
                        enabled: !root.jobShown
                        onTriggered: retranscribeDialog.open()
                    }
                    MenuItem {
                        objectName: "deleteTranscript"
                        text: "Delete…"
                        palette.windowText: Theme.red
                        palette.buttonText: Theme.red
                        onTriggered: deleteDialog.open()
                    }
                }
            }
        }
    }

    // ---- The page ----
    ListView {
        id: list
        objectName: "segmentList"
        anchors.fill: parent
        visible: root.present
        clip: true
        model: root.segments
        bottomMargin: playerBar.visible ? playerBar.height + 12 : 16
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
        function scrollToRow(row) {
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

        header: Item {
            width: list.width
            implicitHeight: headerColumn.implicitHeight
            ColumnLayout {
                id: headerColumn
                x: list.leftInset
                width: list.columnWidth
                spacing: 0

                // Title, facts line, speech language.
                ColumnLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    Layout.bottomMargin: 10

                    TextArea {
                        objectName: "transcriptTitle"
                        visible: !root.editing
                        text: root.info.title ?? ""
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.bold: true
                        font.pointSize: Theme.title2
                        padding: 0
                        leftPadding: 0
                        rightPadding: 0
                        background: null
                        Layout.fillWidth: true
                    }
                    TextField {
                        objectName: "titleField"
                        visible: root.editing
                        placeholderText: "Title"
                        text: root.info.title ?? ""
                        font.bold: true
                        font.pointSize: Theme.title2
                        Layout.fillWidth: true
                        onTextEdited: root.model.setTitle(root.transcriptId, text)
                    }
                    RowLayout {
                        spacing: 8
                        Label {
                            objectName: "transcriptMeta"
                            text: root.info.meta ?? ""
                            font.pointSize: Theme.caption
                            opacity: 0.75
                        }
                        Label { text: "·"; font.pointSize: Theme.caption; opacity: 0.75 }
                        Label {
                            objectName: "transcriptSource"
                            text: root.info.source === "meeting" ? "Meeting"
                                  : root.info.source === "recording" ? "Recording" : "Imported file"
                            font.pointSize: Theme.caption
                            opacity: 0.75
                        }
                        Label {
                            objectName: "wordCount"
                            readonly property int count: root.info.wordCount ?? 0
                            visible: count >= 1
                            text: "· " + count + (count === 1 ? " word" : " words")
                            font.pointSize: Theme.caption
                            opacity: 0.75
                        }
                    }
                    ToolButton {
                        id: languageButton
                        objectName: "languageMenu"
                        padding: 2
                        contentItem: RowLayout {
                            spacing: 4
                            Symbol { symbol: "globe"; size: 14 }
                            Label {
                                objectName: "languageName"
                                text: root.info.languageName ?? ""
                                font.pointSize: Theme.caption
                            }
                        }
                        ToolTip.visible: hovered
                        ToolTip.delay: 600
                        ToolTip.text: "The language of the speech. Used the next time this audio is transcribed."
                        onClicked: languageMenu.open()

                        Menu {
                            id: languageMenu
                            objectName: "languageMenuPopup"
                            y: languageButton.height
                            Instantiator {
                                model: root.model.languages
                                delegate: MenuItem {
                                    required property var modelData
                                    objectName: "language-" + modelData.id
                                    text: modelData.name
                                    onTriggered: root.model.setTranscriptLanguage(root.transcriptId, modelData.id)
                                }
                                onObjectAdded: (index, object) => languageMenu.insertItem(index, object as MenuItem)
                                onObjectRemoved: (index, object) => languageMenu.removeItem(object as MenuItem)
                            }
                        }
                    }
                }

                // At most one status banner.
                Banner {
                    objectName: "jobBanner"
                    visible: root.jobShown
                    color: Theme.accent
                    Layout.fillWidth: true
                    Label {
                        objectName: "jobStatus"
                        text: root.jobStatus
                        font.bold: true
                        font.pointSize: Theme.callout
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                    ProgressBar {
                        objectName: "jobProgress"
                        from: 0
                        to: 1
                        value: root.jobProgress
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "cancelJob"
                        text: "Cancel"
                        flat: true
                        font.pointSize: Theme.callout
                        // An import's reading step has no transcription to cancel yet.
                        enabled: root.canCancelJob
                        onClicked: root.model.cancelJob(root.transcriptId)
                    }
                }
                Banner {
                    objectName: "transcribeBanner"
                    visible: !root.jobShown && root.info.needsTranscription === true && root.hasAudioFile
                    color: Theme.orange
                    Layout.fillWidth: true
                    Label {
                        text: "This audio has not been transcribed yet."
                        font.bold: true
                        font.pointSize: Theme.callout
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "transcribeNow"
                        text: "Transcribe now"
                        highlighted: true
                        onClicked: root.model.transcribe(root.transcriptId)
                    }
                }
                Banner {
                    objectName: "missingAudioBanner"
                    visible: !root.jobShown && root.info.needsTranscription === true && !root.hasAudioFile
                    color: Theme.orange
                    Layout.fillWidth: true
                    Label {
                        text: "The audio of this item is missing (the import did not finish). Delete it and import the file again."
                        font.bold: true
                        font.pointSize: Theme.callout
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }

                SummarySection {
                    model: root.model
                    transcriptId: root.transcriptId
                    info: root.info
                    unavailableReason: root.summaryUnavailableReason
                    Layout.fillWidth: true
                }

                Label {
                    objectName: "noSpeech"
                    visible: root.present && (root.info.segmentCount ?? 0) === 0
                             && root.info.needsTranscription !== true && !root.jobShown
                    text: "No speech was found in this audio."
                    topPadding: 12
                    bottomPadding: 12
                    opacity: 0.75
                }
            }
        }

        delegate: Item {
            id: row
            required property int index
            required property string segmentId
            required property real start
            required property string clock
            required property string speaker
            required property string speakerKind
            required property string text

            readonly property bool current: row.index === root.currentRow
            readonly property bool lit: root.highlighted.length > 0 && row.segmentId === root.highlighted

            objectName: "segment-" + row.index
            width: list.width
            implicitHeight: box.height
            Component.onCompleted: root.rowsMade++

            Rectangle {
                id: box
                objectName: "segmentTint"
                x: list.leftInset
                width: list.columnWidth
                height: rowContent.implicitHeight + 12
                radius: 8
                color: row.current ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16)
                       : row.lit ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.24)
                       : "transparent"

                // The whole row plays from its segment (not while editing).
                MouseArea {
                    objectName: "segmentClick"
                    anchors.fill: parent
                    onClicked: if (root.hasAudioFile && !root.editing) root.player.playFrom(row.start)
                }

                RowLayout {
                    id: rowContent
                    x: 8
                    y: 6
                    width: parent.width - 16
                    spacing: 10

                    ToolButton {
                        objectName: "segmentTime"
                        flat: true
                        padding: 0
                        Layout.minimumWidth: 48
                        Layout.alignment: Qt.AlignTop
                        contentItem: Label {
                            text: row.clock
                            color: Theme.accent
                            font.bold: true
                            font.pointSize: Theme.caption
                            horizontalAlignment: Text.AlignLeft
                        }
                        ToolTip.visible: hovered
                        ToolTip.delay: 600
                        ToolTip.text: "Play from here"
                        onClicked: if (root.hasAudioFile) root.player.playFrom(row.start)
                    }

                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            objectName: "segmentSpeaker"
                            visible: row.speaker.length > 0
                            text: row.speaker
                            font.bold: true
                            font.pointSize: Theme.caption
                            color: row.speakerKind === "me" ? Theme.me : Theme.others
                        }
                        Label {
                            objectName: "segmentText"
                            visible: !root.editing
                            text: row.text
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        TextArea {
                            objectName: "segmentField"
                            visible: root.editing
                            text: row.text
                            placeholderText: "Text"
                            wrapMode: TextEdit.Wrap
                            padding: 6
                            Layout.fillWidth: true
                            background: Rectangle {
                                radius: 6
                                color: "transparent"
                                border.width: 1
                                border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.5)
                            }
                            // The model's own change comes back equal and writes nothing.
                            onTextChanged: if (text !== row.text) root.model.setSegmentText(root.transcriptId, row.segmentId, text)
                        }
                    }
                }
            }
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

    // ---- Confirmations ----
    Dialog {
        id: retranscribeDialog
        objectName: "retranscribeDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, root.width - 40)
        modal: true
        title: "Transcribe again?"
        Label {
            text: "The new text replaces the current text, including any edits you made."
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogFooter {
            Button {
                objectName: "confirmRetranscribe"
                text: "Transcribe again"
                onClicked: retranscribeDialog.accept()
            }
            Button {
                objectName: "cancelRetranscribe"
                text: "Cancel"
                onClicked: retranscribeDialog.reject()
            }
        }
        onAccepted: root.model.transcribe(root.transcriptId)
    }
    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, root.width - 40)
        modal: true
        title: "Delete this transcript and its audio?"
        Label {
            text: "This cannot be undone."
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogFooter {
            Button {
                objectName: "confirmDelete"
                text: "Delete"
                palette.buttonText: Theme.red
                onClicked: {
                    deleteDialog.close()
                    // After this turn: the deletion takes this view away.
                    const id = root.transcriptId
                    const model = root.model
                    deleteLater.job = { run: () => model.deleteTranscript(id) }
                    deleteLater.start()
                }
            }
            Button {
                objectName: "cancelDelete"
                text: "Cancel"
                onClicked: deleteDialog.reject()
            }
        }
        Timer {
            id: deleteLater
            property var job: ({})
            interval: 0
            onTriggered: deleteLater.job.run()
        }
    }
}
