#pragma once
#include <QString>
#include <QUrl>

namespace quillora::Support {

// The build's version ("" when none was set).
QString version();
// The support mail address, a setting of the build.
QString address();
// "mailto:" + the support address.
QUrl mailUrl();
// A new message to support with the feature-request subject and body, every query value
// percent-encoded (spaces %20, line breaks %0A, the ellipsis %E2%80%A6).
QUrl featureRequestUrl();

}  // namespace quillora::Support
