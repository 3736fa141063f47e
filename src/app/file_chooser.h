#pragma once
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QString>
#include <QStringList>
#include <QUrl>

class QFileDialog;
class QWidget;

namespace quillora {

// Lets the user choose files to import. open() returns at once; chosen() follows when the user
// accepted with at least one file, nothing when the dialog was cancelled.
class FileChooser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // `nameFilters` as a file dialog takes them ("Audio and video (*.m4a *.mp3 …)"); the dialog
    // stays in front of `parent` (none: of no window in particular).
    Q_INVOKABLE virtual void open(const QStringList& nameFilters, QWindow* parent) = 0;

signals:
    void chosen(const QList<QUrl>& urls);
};

// The desktop's open dialog, several files at once, shown without a nested event loop. It
// starts in the folder of the last import (else the Music folder, else home) with nothing
// selected.
class DialogFileChooser : public FileChooser {
    Q_OBJECT
public:
    using FileChooser::FileChooser;
    ~DialogFileChooser() override;
    void open(const QStringList& nameFilters, QWindow* parent) override;

    // The folder the next dialog starts in.
    static QString startFolder();
    // The dialog on screen, none when none (tests).
    QFileDialog* dialog() const;

private:
    QPointer<QFileDialog> dialog_;
};

// What the application's file dialogs share: a size that shows the file list and its columns
// whole, kept on the screen, and a place in front of the window they were opened from.
void prepareFileDialog(QFileDialog* dialog, QWindow* parent);

}  // namespace quillora
