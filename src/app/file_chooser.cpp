#include "app/file_chooser.h"

#include <QFileDialog>

namespace quillora {

DialogFileChooser::~DialogFileChooser() { delete dialog_; }

void DialogFileChooser::open(const QStringList& nameFilters) {
    if (dialog_ && dialog_->isVisible()) {
        dialog_->raise();
        return;
    }
    if (!dialog_) {
        dialog_ = new QFileDialog();
        dialog_->setFileMode(QFileDialog::ExistingFiles);
        dialog_->setAcceptMode(QFileDialog::AcceptOpen);
        dialog_->setWindowTitle(QStringLiteral("Import Audio or Video"));
        connect(dialog_, &QFileDialog::accepted, this, [this] {
            const QList<QUrl> urls = dialog_->selectedUrls();
            if (!urls.isEmpty()) emit chosen(urls);
        });
    }
    dialog_->setNameFilters(nameFilters);
    dialog_->open();
}

}  // namespace quillora
