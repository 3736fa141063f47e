#include "app/support.h"

#include <QUrlQuery>

namespace quillora::Support {

QString version() {
#ifdef QUILLORA_VERSION
    return QStringLiteral(QUILLORA_VERSION);
#else
    return {};
#endif
}

QString address() {
#ifdef QUILLORA_SUPPORT_EMAIL
    return QStringLiteral(QUILLORA_SUPPORT_EMAIL);
#else
    return {};
#endif
}

QUrl mailUrl() { return QUrl(QStringLiteral("mailto:") + address()); }

QUrl featureRequestUrl() {
    const QString v = version();
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address());
    // Values are given as they read; the fully encoded query escapes spaces (%20), line
    // breaks (%0A) and every non-ASCII character (the ellipsis: %E2%80%A6).
    QUrlQuery query;
    query.setQueryItems({
        {QStringLiteral("subject"), QStringLiteral("Quillora ") + v + QStringLiteral(": a feature I would like")},
        {QStringLiteral("body"), QStringLiteral("Hello,\n\nI would like Quillora to\u2026\n\n(Quillora ") + v +
                                     QStringLiteral(" on Linux)")},
    });
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    if (!url.isValid() || address().isEmpty()) return mailUrl();
    return url;
}

}  // namespace quillora::Support
