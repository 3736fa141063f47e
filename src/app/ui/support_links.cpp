/*
 * Gives QML the support texts and links, and reports mail links that nothing could open. Both
 * request methods choose a link and go through open(), which passes it to DesktopOpener and
 * returns. The failure answer comes later and puts one alert on the presenter or, failing that, on
 * the model.
 */
#include "app/ui/support_links.h"

#include <QPointer>

#include "app/app_model.h"
#include "app/support.h"
#include "app/ui/desktop_opener.h"

namespace quillora::ui {

// The full qualification is needed: inside this namespace plain Support names the class, not the
// namespace of functions.
QString Support::address() const { return quillora::Support::address(); }
QString Support::version() const { return quillora::Support::version(); }
QUrl Support::featureRequestUrl() const { return quillora::Support::featureRequestUrl(); }
void Support::requestFeature(AppModel* model, QObject* presenter) const {
    open(quillora::Support::featureRequestUrl(), model, presenter);
}
void Support::writeToSupport(AppModel* model, QObject* presenter) const {
    open(quillora::Support::mailUrl(), model, presenter);
}

QString Support::notOpenedText(const QUrl& url) {
    // The link without its subject and body: the address is what the user needs.
    const QString address = url.path();
    return QStringLiteral("No mail program could be opened for a message to %1. Write to that address from "
                          "your mail program.")
        .arg(address.isEmpty() ? QStringLiteral("support") : address);
}

void Support::open(const QUrl& url, AppModel* model, QObject* presenter) {
    // The window or the model may be destroyed before the answer comes; QPointer then reads as
    // null and that target is skipped.
    DesktopOpener::open(url, [url, model = QPointer<AppModel>(model), presenter = QPointer<QObject>(presenter)](bool opened) {
        if (opened) return;
        // A presenter without the property leaves the alert to the model.
        if (presenter && presenter->setProperty("alert", notOpenedText(url))) return;
        if (model) model->setAlert(notOpenedText(url).toStdString());
    });
}

}  // namespace quillora::ui
