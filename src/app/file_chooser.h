#pragma once
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QFileDialog;

namespace quillora {

// Lets the user choose files to import. open() returns at once; chosen() follows when the user
// accepted with at least one file, nothing when the dialog was cancelled.
class FileChooser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // `nameFilters` as a file dialog takes them ("Audio and video (*.m4a *.mp3 …)").
    Q_INVOKABLE virtual void open(const QStringList& nameFilters) = 0;

signals:
    void chosen(const QList<QUrl>& urls);
};

// The desktop's open dialog, several files at once, shown without a nested event loop.
class DialogFileChooser : public FileChooser {
    Q_OBJECT
public:
    using FileChooser::FileChooser;
    ~DialogFileChooser() override;
    void open(const QStringList& nameFilters) override;

private:
    QFileDialog* dialog_ = nullptr;
};

}  // namespace quillora
