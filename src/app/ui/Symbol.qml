import QtQuick
import QtQuick.Controls.impl

// One symbol by its name, from the desktop's icon theme or the application's own drawings,
// tinted in one colour.
IconImage {
    id: root
    property string symbol
    property real size: 16

    readonly property var themeNames: ({
        "mic.fill": "audio-input-microphone-symbolic",
        "person.2.wave.2.fill": "system-users-symbolic",
        "square.and.arrow.down": "document-open-symbolic",
        "square.and.arrow.up": "send-to-symbolic",
        "gearshape": "emblem-system-symbolic",
        "record.circle": "media-record-symbolic",
        "pause.fill": "media-playback-pause-symbolic",
        "stop.fill": "media-playback-stop-symbolic",
        "doc.richtext": "x-office-document-symbolic",
        "doc.on.doc": "edit-copy-symbolic",
        "trash": "user-trash-symbolic",
        "magnifyingglass": "edit-find-symbolic",
        "arrow.clockwise": "view-refresh-symbolic",
        "pencil": "document-edit-symbolic",
        "ellipsis.circle": "view-more-symbolic",
        "circle.fill": "media-record-symbolic",
        "checkmark.square": "checkbox-checked-symbolic",
        "xmark.circle.fill": "edit-clear-symbolic"
    })
    readonly property var ownNames: ({
        "waveform": "waveform.svg",
        "sparkles": "sparkles.svg",
        "gobackward.15": "gobackward-15.svg",
        "goforward.15": "goforward-15.svg",
        "play.circle.fill": "play-circle-fill.svg",
        "pause.circle.fill": "pause-circle-fill.svg",
        // The theme's locale symbol is a flag.
        "globe": "globe.svg"
    })

    name: themeNames[symbol] ?? ""
    source: ownNames[symbol] ? Qt.resolvedUrl("icons/" + ownNames[symbol]) : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    // The text colour of the palette the surrounding controls are drawn with, so a symbol
    // stays visible on them in a light and a dark scheme alike.
    color: palette.windowText
    fillMode: Image.PreserveAspectFit
}
