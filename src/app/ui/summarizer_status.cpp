#include "app/ui/summarizer_status.h"

#include <QCoreApplication>

#include "engine/summarizer.h"
#include "platform/language_model_probe.h"

namespace quillora::ui {

namespace {

// The one listener of the probe, on the main thread. Never destroyed: the probe's thread may
// still be telling a change while the process ends.
class Hub : public QObject {
    Q_OBJECT
public:
    static Hub& instance() {
        static Hub* hub = [] {
            auto* h = new Hub();
            h->moveToThread(QCoreApplication::instance()->thread());
            return h;
        }();
        return *hub;
    }

    // Told only on a change after this: the first read must not notify while it is read.
    void follow(LanguageModelProbe* probe, bool notify = true) {
        if (probe_) probe_->setListener({});
        probe_ = probe ? probe : &LanguageModelProbe::shared();
        // Called on the probe's thread: only hands the news to the main thread.
        probe_->setListener([this](LanguageModelStatus) {
            QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
        });
        refresh(notify);
    }
    LanguageModelProbe& probe() {
        if (!probe_) follow(nullptr, false);
        return *probe_;
    }
    const QString& reason() {
        probe();
        return reason_;
    }

signals:
    void changed();

private:
    void refresh(bool notify = true) {
        const auto found = Summarizer::reasonFor(probe_->status());
        QString reason = found ? QString::fromStdString(*found) : QString();
        if (reason == reason_) return;
        reason_ = std::move(reason);
        if (notify) emit changed();
    }

    LanguageModelProbe* probe_ = nullptr;
    QString reason_;
};

}  // namespace

SummarizerStatus::SummarizerStatus(QObject* parent) : QObject(parent) {
    connect(&Hub::instance(), &Hub::changed, this, &SummarizerStatus::unavailableReasonChanged);
}

QString SummarizerStatus::unavailableReason() const { return Hub::instance().reason(); }

void SummarizerStatus::setProbe(LanguageModelProbe* probe) { Hub::instance().follow(probe); }

}  // namespace quillora::ui

#include "summarizer_status.moc"
