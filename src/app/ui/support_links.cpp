#include "app/ui/support_links.h"

#include <QDesktopServices>

#include "app/support.h"
#include "engine/summarizer.h"

namespace quillora::ui {

QString Support::address() const { return quillora::Support::address(); }
QString Support::version() const { return quillora::Support::version(); }
QUrl Support::featureRequestUrl() const { return quillora::Support::featureRequestUrl(); }
void Support::requestFeature() const { QDesktopServices::openUrl(quillora::Support::featureRequestUrl()); }
void Support::writeToSupport() const { QDesktopServices::openUrl(quillora::Support::mailUrl()); }

QString Support::summaryUnavailableReason() const {
    const auto reason = Summarizer::unavailableReason();
    return reason ? QString::fromStdString(*reason) : QString();
}

}  // namespace quillora::ui
