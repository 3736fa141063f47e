#include "app/file_chooser.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTreeView>
#include <QWindow>

namespace quillora {

namespace {

const QString kImportFolderKey = QStringLiteral("importFolder");

}  // namespace

void prepareFileDialog(QFileDialog* dialog, QWindow* parent) {
    // Wide enough for the name, size, type and date columns without cutting them.
    QSize size(920, 580);
    if (QScreen* screen = parent ? parent->screen() : nullptr)
        size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    dialog->resize(size);
    // Qt sizes the size, type and date columns for short texts ("128.88 GB", "mp3Folder"): they
    // follow what they show instead ("330.5 KiB", "WAV audio", a date with its time), and the
    // name takes the rest of the width.
    if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // The name field's completion list is a window of its own: it goes with the dialog, not at
    // the next click.
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        if (QCompleter* completer = name->completer())
            QObject::connect(dialog, &QDialog::finished, completer, [completer] {
                if (QAbstractItemView* popup = completer->popup()) popup->hide();
            });
    if (parent) {
        dialog->setWindowModality(Qt::WindowModal);
        dialog->winId();  // makes the window handle that carries the transient parent
        if (QWindow* handle = dialog->windowHandle()) handle->setTransientParent(parent);
    }
}

DialogFileChooser::~DialogFileChooser() { delete dialog_; }

QFileDialog* DialogFileChooser::dialog() const { return dialog_; }

QString DialogFileChooser::startFolder() {
    const QString last = QSettings(QStringLiteral("Quillora"), QStringLiteral("Quillora")).value(kImportFolderKey).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
    return QDir::homePath();
}

void DialogFileChooser::open(const QStringList& nameFilters, QWindow* parent) {
    if (dialog_ && dialog_->isVisible()) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    // A new dialog each time: the files chosen last time are never chosen again by accident.
    delete dialog_;
    dialog_ = new QFileDialog(nullptr, QStringLiteral("Import Audio or Video"), startFolder());
    dialog_->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog_->setFileMode(QFileDialog::ExistingFiles);
    dialog_->setAcceptMode(QFileDialog::AcceptOpen);
    dialog_->setNameFilters(nameFilters);
    prepareFileDialog(dialog_, parent);
    QFileDialog* shown = dialog_;
    connect(shown, &QFileDialog::accepted, this, [this, shown] {
        const QList<QUrl> urls = shown->selectedUrls();
        if (urls.isEmpty()) return;
        if (urls.first().isLocalFile())
            QSettings(QStringLiteral("Quillora"), QStringLiteral("Quillora")).setValue(kImportFolderKey, QFileInfo(urls.first().toLocalFile()).absolutePath());
        emit chosen(urls);
    });
    dialog_->open();
}

}  // namespace quillora
