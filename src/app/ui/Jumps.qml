pragma Singleton
import QtQuick

// Search jumps already carried out: a jump scrolls and tints once, not again when its
// transcript is selected anew.
QtObject {
    property string handledNonce: ""
}
