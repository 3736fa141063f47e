#pragma once
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillora {
class LanguageModelProbe;
}

namespace quillora::ui {

// Whether summaries can be made, as the views show it: the sentence that says why not, kept
// current as the local language model comes and goes (its probe tells each change).
class SummarizerStatus : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Summarizer)
    QML_SINGLETON
    // "" when summaries can be made.
    Q_PROPERTY(QString unavailableReason READ unavailableReason NOTIFY unavailableReasonChanged)
public:
    explicit SummarizerStatus(QObject* parent = nullptr);
    QString unavailableReason() const;

    // The probe every status follows from now on (tests: one with a scripted check); nullptr
    // for the process's own. Main thread; a replaced probe is no longer listened to.
    static void setProbe(LanguageModelProbe* probe);

signals:
    void unavailableReasonChanged();
};

}  // namespace quillora::ui
