import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// One transcript of the library: source symbol and title, date and length, and its state.
ColumnLayout {
    id: root
    required property string title
    required property string meta
    required property string source
    required property bool needsTranscription
    required property string firstSegment
    required property bool hasJob
    required property real jobProgress
    required property string jobStatus
    // What the row is drawn on (its selection or hover tint): the source symbol stands out from it.
    property color ground: root.palette.window

    spacing: 3

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        Layout.topMargin: 2
        Symbol {
            symbol: root.source === "meeting" ? "person.2.wave.2.fill"
                    : root.source === "imported" ? "doc.richtext" : "mic.fill"
            color: Theme.readable(Theme.accent, root.ground)
        }
        Label {
            objectName: "rowTitle"
            text: root.title
            font.bold: true
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
    Label {
        objectName: "rowMeta"
        text: root.meta
        font.pointSize: Theme.caption
        opacity: 0.7
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
    ColumnLayout {
        visible: root.hasJob
        spacing: 2
        Layout.fillWidth: true
        JobProgressBar {
            objectName: "rowProgress"
            value: root.jobProgress
            Layout.fillWidth: true
        }
        Label {
            objectName: "rowJobStatus"
            text: root.jobStatus
            font.pointSize: Theme.caption2
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
    Label {
        objectName: "rowNotTranscribed"
        visible: !root.hasJob && root.needsTranscription
        text: "Not transcribed yet"
        font.bold: true
        font.pointSize: Theme.caption2
        color: Theme.orange
    }
    Label {
        objectName: "rowFirstSegment"
        visible: !root.hasJob && !root.needsTranscription && root.firstSegment.length > 0
        text: root.firstSegment
        font.pointSize: Theme.caption
        elide: Text.ElideRight
        maximumLineCount: 1
        Layout.fillWidth: true
        Layout.bottomMargin: 2
    }
}
