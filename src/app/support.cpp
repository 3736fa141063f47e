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
    // Encode everything outside the unreserved set: QUrlQuery would otherwise leave spaces as
    // "+"-free literals and keep non-ASCII characters as they are.
    const auto encode = [](const QString& value) {
        return QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    QUrlQuery query;
    query.setQueryItems({
        {QStringLiteral("subject"), encode(QStringLiteral("Quillora ") + v + QStringLiteral(": a feature I would like"))},
        {QStringLiteral("body"), encode(QStringLiteral("Hello,\n\nI would like Quillora to\u2026\n\n(Quillora ") + v +
                                        QStringLiteral(" on Linux)"))},
    });
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    if (!url.isValid() || address().isEmpty()) return mailUrl();
    return url;
}

}  // namespace quillora::Support
