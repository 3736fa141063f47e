#pragma once
#include "app/file_chooser.h"

namespace quillora::test {

// A file chooser that only remembers it was opened; the test answers for the user.
class FakeChooser : public FileChooser {
public:
    using FileChooser::FileChooser;
    void open(const QStringList& nameFilters) override {
        ++opens;
        filters = nameFilters;
    }
    void choose(const QList<QUrl>& urls) { emit chosen(urls); }

    int opens = 0;
    QStringList filters;
};

}  // namespace quillora::test
