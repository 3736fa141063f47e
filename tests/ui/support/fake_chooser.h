#pragma once
#include "app/file_chooser.h"

namespace quillora::test {

// A file chooser that only remembers it was opened; the test answers for the user.
class FakeChooser : public FileChooser {
public:
    using FileChooser::FileChooser;
    void open(const QStringList& nameFilters, QWindow* parent) override {
        parents << parent;
        ++opens;
        filters = nameFilters;
    }
    void choose(const QList<QUrl>& urls) { emit chosen(urls); }

    int opens = 0;
    QStringList filters;
    QList<QWindow*> parents;  // the window each dialog was opened in front of
};

}  // namespace quillora::test
