/*
 * Registers C++ classes with QML from the outside, so their own headers need no QML registration
 * macros. Each wrapper names the real class with QML_FOREIGN and the name QML uses for it. The
 * views can then use these names as property types, but cannot create the objects: they work on
 * instances made in C++, and the uncreatable text is the error QML gives for an attempt.
 */
#pragma once
// The application's own types as the views see them, registered through the views' module.
#include <QtQml/qqml.h>

#include "app/app_model.h"
#include "app/file_chooser.h"
#include "app/library_list_model.h"
#include "app/search_results_model.h"
#include "app/segment_list_model.h"
#include "engine/qt/player.h"
#include "engine/qt/recorder_control.h"

namespace quillora::ui {

// Holds no data; Q_GADGET makes moc process the struct and find the registration macros in it.
struct PlayerForeign {
    Q_GADGET
    QML_FOREIGN(quillora::Player)
    QML_NAMED_ELEMENT(Player)
    QML_UNCREATABLE("The application's one player is handed to the views.")
};

// The QML name differs from the class: views write Recorder for RecorderControl.
struct RecorderForeign {
    Q_GADGET
    QML_FOREIGN(quillora::RecorderControl)
    QML_NAMED_ELEMENT(Recorder)
    QML_UNCREATABLE("The application's one recorder is handed to the views.")
};

struct FileChooserForeign {
    Q_GADGET
    QML_FOREIGN(quillora::FileChooser)
    QML_NAMED_ELEMENT(FileChooser)
    QML_UNCREATABLE("Made by the application.")
};

struct AppModelForeign {
    Q_GADGET
    QML_FOREIGN(quillora::AppModel)
    QML_NAMED_ELEMENT(AppModel)
    QML_UNCREATABLE("The application's one model is handed to the views.")
};

struct LibraryListModelForeign {
    Q_GADGET
    QML_FOREIGN(quillora::LibraryListModel)
    QML_NAMED_ELEMENT(LibraryListModel)
    QML_UNCREATABLE("Owned by the model.")
};

struct SearchResultsModelForeign {
    Q_GADGET
    QML_FOREIGN(quillora::SearchResultsModel)
    QML_NAMED_ELEMENT(SearchResultsModel)
    QML_UNCREATABLE("Owned by the model.")
};

struct SegmentListModelForeign {
    Q_GADGET
    QML_FOREIGN(quillora::SegmentListModel)
    QML_NAMED_ELEMENT(SegmentListModel)
    QML_UNCREATABLE("Owned by the model.")
};

struct LiveLinesModelForeign {
    Q_GADGET
    QML_FOREIGN(quillora::LiveLinesModel)
    QML_NAMED_ELEMENT(LiveLinesModel)
    QML_UNCREATABLE("Owned by the recorder.")
};

}  // namespace quillora::ui
