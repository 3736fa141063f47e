#pragma once
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillora::ui {

// The project's time and number texts for the views; dates and times never come from Qt's
// own locale formatting.
class Formats : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    // "m:ss" or "h:mm:ss".
    Q_INVOKABLE static QString clock(double seconds);
    // "59 s", "3 min 5 s", "1 h 02 min".
    Q_INVOKABLE static QString duration(double seconds);
    // "1×", "1.25×": a whole rate as an integer, any other with "%g".
    Q_INVOKABLE static QString rateText(double rate);
    // "1 match", "12 matches".
    Q_INVOKABLE static QString matchCount(int count);
};

}  // namespace quillora::ui
