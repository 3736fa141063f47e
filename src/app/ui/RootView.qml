pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The library and search in the sidebar, the selected transcript beside it; and what the main
// window presents over them: the recording sheet, the file importer, the drop target, the alert
// and the one delete question.
Item {
    id: root
    required property AppModel model
    required property FileChooser fileChooser
    // The search field's text; the list searches its trimmed form.
    property string query: ""
    // The transcript whose deletion waits for an answer, "" for none.
    property string toDelete: ""
    // Set once the window has drawn its first frame: the parts it hides are made then.
    property bool windowShown: false

    // The selected transcript, followed as the model changes it.
    readonly property TranscriptDetail selected: TranscriptDetail {
        model: root.model
        transcriptId: root.model.selection
    }
    readonly property string shownId: selected.present ? root.model.selection : ""
    // The window's title: the shown transcript's, else the application's name.
    readonly property string windowTitle: selected.present ? selected.title : "Quillora"

    // Asks before deleting a transcript and its audio.
    function askDelete(id: string) {
        root.toDelete = id
        deleteQuestion.open()
    }

    objectName: "rootView"
    // Space that no control took (a button presses, a field types it) plays or pauses the shown
    // transcript, wherever the keyboard is; it never reaches a row of the list.
    Keys.onSpacePressed: (event) => {
        event.accepted = true
        const view = transcriptLoader.item as TranscriptView
        if (view) view.togglePlayback()
    }
    Component.onCompleted: {
        root.model.loadLanguages()
        root.presentFlags()
    }

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal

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
                SearchField {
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
                onDeleteRequested: (id) => root.askDelete(id)
            }
        }

        Item {
            id: detail
            objectName: "detail"
            SplitView.fillWidth: true

            // A new selection gets a new view: no edit mode, dialog or highlight carries over.
            Connections {
                target: root
                function onShownIdChanged() { detail.showDetail() }
            }
            Component.onCompleted: showDetail()
            function showDetail() {
                transcriptLoader.source = ""
                if (root.shownId.length === 0) return
                transcriptLoader.setSource("TranscriptView.qml",
                                           { model: root.model, transcriptId: root.shownId, player: root.model.player })
            }

            Loader {
                id: transcriptLoader
                anchors.fill: parent
                visible: root.shownId.length > 0
            }
            Connections {
                target: transcriptLoader.item
                ignoreUnknownSignals: true
                function onDeleteRequested() { root.askDelete(root.shownId) }
            }
            EmptyDetail {
                anchors.fill: parent
                visible: root.shownId.length === 0
                model: root.model
            }
        }
    }

    // Files dropped anywhere on the window are imported; nothing is drawn while dragging.
    // The library takes a copy, so the answer is Copy whatever the source offers or proposes:
    // a source told Move deletes the user's original. The platform answers with each move.
    DropArea {
        objectName: "dropTarget"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onPositionChanged: (drag) => drag.accept(Qt.CopyAction)
        onDropped: (drop) => {
            if (!drop.hasUrls) return
            if (root.model.handleDrop(drop.urls)) drop.accept(Qt.CopyAction)
        }
    }

    // ---- What the model's flags present ----
    function presentFlags() {
        if (root.model.showRecorder && !recordingSheet.opened) {
            recordLoader.makeNow()
            recordingSheet.open()
        }
        else if (!root.model.showRecorder && recordingSheet.visible) recordingSheet.close()
        if (root.model.alert.length > 0 && !alert.visible) alert.open()
        else if (root.model.alert.length === 0 && alert.visible) alert.close()
    }
    Connections {
        target: root.model
        function onShowRecorderChanged() { root.presentFlags() }
        function onAlertChanged() { root.presentFlags() }
        // The importer is a window of its own: the flag is handed back at once and the choice
        // arrives later.
        function onShowImporterChanged() {
            if (!root.model.showImporter) return
            root.model.showImporter = false
            root.fileChooser.open(root.model.importNameFilters, root.Window.window)
        }
    }
    Connections {
        target: root.fileChooser
        function onChosen(urls) { root.model.importFiles(urls) }
    }

    Dialog {
        id: recordingSheet
        objectName: "recordingSheet"
        modal: true
        // The window behind is dimmed enough to read as out of reach while the sheet is open.
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(540, root.width - 20)
        height: Math.min(600, root.height - 20)
        padding: 0
        // Outside idle the sheet closes only through its own buttons.
        closePolicy: root.model.recorder.phase === Recorder.Idle ? Popup.CloseOnEscape : Popup.NoAutoClose
        onClosed: if (root.model.showRecorder) root.model.showRecorder = false

        // Made in the background once the window is on the screen (the window shows sooner
        // without it), or at once when the sheet opens first; kept from then on.
        Loader {
            id: recordLoader
            objectName: "recordLoader"
            anchors.fill: parent
            asynchronous: true
            function make() {
                if (status === Loader.Null) setSource("RecordView.qml", { model: root.model })
            }
            // Made at once; one being made in the background is dropped first (finishing it
            // synchronously would make it again without its properties).
            function makeNow() {
                if (status === Loader.Ready) return
                source = ""
                asynchronous = false
                make()
            }
        }
        Connections {
            target: recordLoader.item
            ignoreUnknownSignals: true
            function onCloseRequested() { root.model.showRecorder = false }
        }
    }
    onWindowShownChanged: if (windowShown) recordLoader.make()

    Question {
        id: alert
        objectName: "alertDialog"
        title: "Quillora"
        message: root.model.alert
        acceptText: "OK"
        acceptName: "alertOk"
        onClosed: if (root.model.alert.length > 0) root.model.alert = ""
    }

    Question {
        id: deleteQuestion
        objectName: "deleteQuestion"
        title: "Delete this transcript and its audio?"
        message: "This cannot be undone."
        acceptText: "Delete"
        acceptName: "confirmDelete"
        rejectText: "Cancel"
        rejectName: "cancelDelete"
        destructive: true
        onAccepted: {
            const id = root.toDelete
            root.toDelete = ""
            if (id.length > 0) root.model.deleteTranscript(id)
        }
        onRejected: root.toDelete = ""
    }
}
