#pragma once
#include <functional>

#include <QUrl>

namespace quillora::ui {

// Hands a link or a file to the program the desktop has for it (xdg-open), without waiting,
// and tells afterwards whether one took it: a missing xdg-open, or one that found no program
// (it ends with a failure code), counts as not opened.
class DesktopOpener {
public:
    using Done = std::function<void(bool opened)>;
    using Opener = std::function<void(const QUrl& url, Done done)>;

    // `done` runs later on the main thread, once.
    static void open(const QUrl& url, Done done);
    // Replaces the desktop for every later call (tests); an empty function restores it.
    static void setOpener(Opener opener);
    // The program run for a link; "xdg-open" unless QUILLORA_OPENER names another.
    static QString program();
};

}  // namespace quillora::ui
