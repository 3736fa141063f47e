/*
 * Records a property's value and the elapsed time whenever its notify signal fires; the object,
 * name and clock are not copied, so they must outlive the log.
 */
#include "ui/support/property_log.h"

#include <QMetaProperty>
#include <QQmlProperty>

namespace quillora::test {

PropertyLog::PropertyLog(QObject* object, const char* property, const QElapsedTimer& clock)
    : object_(object), property_(property), clock_(clock) {
    QQmlProperty(object, QString::fromLatin1(property)).connectNotifySignal(this, SLOT(changed()));
}

void PropertyLog::changed() { changes_.push_back({clock_.elapsed(), object_->property(property_)}); }

// A value held since before construction is not logged.
qint64 PropertyLog::firstAt(const QVariant& value) const {
    for (const Change& c : changes_)
        if (c.value == value) return c.at;
    return -1;
}

}  // namespace quillora::test
