import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillora

// The settings form: the speech language, what transcribes and summarises, and support.
Page {
    id: root
    required property AppModel model
    // The reason summaries are off, "" when they are available; follows the language model.
    readonly property string summaryUnavailableReason: Summarizer.unavailableReason
    // An alert about a row of the form, shown over the form (not in the main window behind it);
    // "" for none.
    property string alert: ""
    signal doneRequested()

    objectName: "settingsView"
    // A fixed natural size: the wrapped texts inside must not feed back into it.
    implicitWidth: 500
    implicitHeight: 600
    title: "Settings"

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            Item { implicitWidth: doneButton.implicitWidth }
            Label {
                text: root.title
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            ToolButton {
                id: doneButton
                objectName: "doneButton"
                text: "Done"
                font.bold: true
                onClicked: root.doneRequested()
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 6

            ColumnLayout {
                Layout.margins: 16
                Layout.fillWidth: true
                spacing: 6

                SectionHeader { text: "Transcription" }
                // The label on a row of its own, the picker under it across the form's width.
                Label {
                    objectName: "settingsLanguageLabel"
                    visible: root.model.languages.length > 0
                    text: "Language for new recordings and imports"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                LanguagePicker {
                    objectName: "settingsLanguagePicker"
                    visible: root.model.languages.length > 0
                    appModel: root.model
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "settingsLanguagesLoading"
                    visible: root.model.languages.length === 0 && !root.model.languagesLoaded
                    text: "Loading the languages…"
                }
                // Loaded and still empty: the same sentence as the recording sheet, not a
                // loading text that would never end.
                Label {
                    objectName: "settingsNoLanguage"
                    visible: root.model.languages.length === 0 && root.model.languagesLoaded
                    text: "No language can be transcribed on this device without the internet, so there is no live transcript. Recording still works and is saved."
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "Speech engine"; Layout.fillWidth: true }
                    Label { objectName: "speechEngine"; text: "PocketSphinx, on this device"; opacity: 0.7 }
                }
                Label {
                    text: "Audio and text never leave this device. The first time a language is used, its speech model may be downloaded once."
                    font.pointSize: Theme.caption
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                SectionHeader { text: "Summaries" }
                Label {
                    objectName: "summariesLine"
                    text: root.summaryUnavailableReason.length > 0 ? root.summaryUnavailableReason
                          : "Summaries, key points and action items are written on this device by the local language model."
                    font.pointSize: Theme.callout
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                SectionHeader { text: "Help" }
                Button {
                    objectName: "requestFeature"
                    text: "Request a feature"
                    flat: true
                    onClicked: Support.requestFeature(root.model, root)
                }
                Button {
                    objectName: "writeToSupport"
                    text: "Write to support"
                    flat: true
                    onClicked: Support.writeToSupport(root.model, root)
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "Support"; Layout.fillWidth: true }
                    Label { objectName: "supportAddress"; text: Support.address; opacity: 0.7 }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "Version"; Layout.fillWidth: true }
                    Label { objectName: "version"; text: Support.version; opacity: 0.7 }
                }
            }
        }
    }

    onAlertChanged: {
        if (alert.length > 0) alertDialog.open()
        else alertDialog.close()
    }
    Question {
        id: alertDialog
        objectName: "settingsAlert"
        title: "Quillora"
        message: root.alert
        acceptText: "OK"
        acceptName: "settingsAlertOk"
        onClosed: root.alert = ""
    }
}
