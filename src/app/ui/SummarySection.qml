pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The summary block of a transcript: the summary in a collapsible box, else the offer to make
// one, else why summaries cannot be made here.
ColumnLayout {
    id: root
    required property AppModel model
    required property TranscriptDetail detail
    // The box is expanded; kept for the life of the view.
    property bool open: true

    // Why summaries cannot be made, "" when they can; follows the language model as it comes and goes.
    readonly property string unavailableReason: Summarizer.unavailableReason
    readonly property bool summarizing: root.detail.summarizing
    readonly property bool hasSummary: root.detail.hasSummary
    readonly property bool hasSegments: root.detail.segmentCount > 0

    objectName: "summarySection"
    spacing: 0

    Banner {
        id: summaryBox
        objectName: "summaryBox"
        visible: root.hasSummary
        color: Theme.accent
        spacing: 10
        Layout.fillWidth: true

        AbstractButton {
            objectName: "summaryDisclosure"
            Layout.fillWidth: true
            onClicked: root.open = !root.open
            contentItem: RowLayout {
                spacing: 6
                Label {
                    text: root.open ? "▾" : "▸"
                    color: summaryBox.ink
                    font.bold: true
                }
                Symbol { symbol: "sparkles"; color: summaryBox.ink; size: 16 }
                Label {
                    text: "Summary"
                    color: summaryBox.ink
                    font.bold: true
                    font.pointSize: Theme.body
                    Layout.fillWidth: true
                }
            }
        }

        ColumnLayout {
            objectName: "summaryContent"
            visible: root.open
            spacing: 10
            Layout.fillWidth: true
            Layout.topMargin: 6

            // Selectable, in the controls' own colours.
            TextArea {
                objectName: "summaryOverview"
                text: root.detail.summaryOverview
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                padding: 0
                leftPadding: 0
                rightPadding: 0
                background: null
                Layout.fillWidth: true
            }

            Label {
                objectName: "keyPointsHeading"
                visible: root.detail.summaryKeyPoints.length > 0
                text: "Key points"
                font.bold: true
                font.pointSize: Theme.callout
            }
            Repeater {
                model: root.detail.summaryKeyPoints
                delegate: BulletLabel {
                    required property string modelData
                    objectName: "keyPoint"
                    text: modelData
                    symbol: "circle.fill"
                    color: summaryBox.ink
                    Layout.fillWidth: true
                }
            }

            Label {
                objectName: "actionItemsHeading"
                visible: root.detail.summaryActionItems.length > 0
                text: "Action items"
                font.bold: true
                font.pointSize: Theme.callout
            }
            Repeater {
                model: root.detail.summaryActionItems
                delegate: BulletLabel {
                    required property string modelData
                    objectName: "actionItem"
                    text: modelData
                    symbol: "checkmark.square"
                    color: Theme.readable(Theme.teal, summaryBox.ground)
                    Layout.fillWidth: true
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "summaryNote"
                    text: "Written on this device by the local language model. Check important details against the transcript."
                    font.pointSize: Theme.caption2
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "summarizeAgain"
                    visible: root.unavailableReason.length === 0
                    flat: true
                    text: root.summarizing ? "Summarising…" : "Summarise again"
                    enabled: !root.summarizing
                    font.pointSize: Theme.caption
                    onClicked: root.model.summarize(root.detail.transcriptId)
                }
            }
        }
    }

    RowLayout {
        objectName: "summaryUnavailable"
        visible: !root.hasSummary && root.hasSegments && root.unavailableReason.length > 0
        spacing: 6
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        Symbol { symbol: "sparkles"; size: 14; Layout.alignment: Qt.AlignTop }
        Label {
            objectName: "summaryUnavailableText"
            text: root.unavailableReason
            font.pointSize: Theme.caption
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    RowLayout {
        visible: !root.hasSummary && root.hasSegments && root.unavailableReason.length === 0
        spacing: 8
        Layout.bottomMargin: 10
        Button {
            id: summaryButton
            objectName: "summaryButton"
            text: root.summarizing ? "Summarising…" : "Summary, key points and action items"
            enabled: !root.summarizing
            onClicked: root.model.summarize(root.detail.transcriptId)
            contentItem: RowLayout {
                spacing: 6
                // Read against the button's face, drawn up to about 1.45 times lighter than its colour.
                Symbol { symbol: "sparkles"; color: Theme.readable(Theme.accent, Qt.lighter(summaryButton.palette.button, 1.45)); size: 16 }
                Label { text: summaryButton.text }
            }
        }
        BusyIndicator {
            objectName: "summarySpinner"
            visible: root.summarizing
            running: visible
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
        }
    }
}
