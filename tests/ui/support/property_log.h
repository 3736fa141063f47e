#pragma once
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QVariant>

namespace quillora::test {

// Every change of one property of an object, with the moment it happened on the test's clock,
// taken from the property's change signal: exact even when the test looks late.
class PropertyLog : public QObject {
    Q_OBJECT
public:
    struct Change {
        qint64 at;  // ms on the clock
        QVariant value;
    };
    PropertyLog(QObject* object, const char* property, const QElapsedTimer& clock);
    const QList<Change>& changes() const { return changes_; }
    // When the property first took that value, -1 if it never did.
    qint64 firstAt(const QVariant& value) const;

private slots:
    void changed();

private:
    QObject* object_;
    const char* property_;
    const QElapsedTimer& clock_;
    QList<Change> changes_;
};

}  // namespace quillora::test
