#include "app/ui/support_links.h"

#include <QPointer>

#include "app/app_model.h"
#include "app/support.h"
#include "app/ui/desktop_opener.h"

namespace quillora::ui {

QString Support::address() const { return quillora::Support::address(); }
QString Support::version() const { return quillora::Support::version(); }
QUrl Support::featureRequestUrl() const { return quillora::Support::featureRequestUrl(); }
void Support::requestFeature(AppModel* model) const { open(quillora::Support::featureRequestUrl(), model); }
void Support::writeToSupport(AppModel* model) const { open(quillora::Support::mailUrl(), model); }

QString Support::notOpenedText(const QUrl& url) {
    // The link without its subject and body: the address is what the user needs.
    const QString address = url.path();
    return QStringLiteral("No mail program could be opened for a message to %1. Write to that address from "
                          "your mail program.")
        .arg(address.isEmpty() ? QStringLiteral("support") : address);
}

void Support::open(const QUrl& url, AppModel* model) {
    DesktopOpener::open(url, [url, model = QPointer<AppModel>(model)](bool opened) {
        if (!opened && model) model->setAlert(notOpenedText(url).toStdString());
    });
}

}  // namespace quillora::ui
