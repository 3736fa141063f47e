#pragma once
// Shared by the model's own source files only: the worker plumbing and small helpers.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include <QMetaObject>
#include <QSettings>
#include <QString>

#include "app/app_model.h"
#include "platform/task.h"

namespace quillora {

namespace {

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

inline QSettings settings() { return QSettings(QStringLiteral("Quillora"), QStringLiteral("Quillora")); }

}  // namespace

// A worker thread the model started; parked here until it posts its end, then joined.
struct AppModel::Worker {
    Task<void> task;
};

template <class T>
std::uint64_t AppModel::runWorker(std::function<T(std::stop_token)> work,
                                  std::function<void(std::optional<T>, std::exception_ptr)> finish) {
    const std::uint64_t handle = nextWorker_++;
    auto worker = std::make_unique<Worker>();
    auto shared = std::make_shared<std::function<void(std::optional<T>, std::exception_ptr)>>(std::move(finish));
    worker->task = Task<void>([this, handle, work = std::move(work), shared](std::stop_token stop) mutable {
        auto outcome = std::make_shared<std::pair<std::optional<T>, std::exception_ptr>>();
        try {
            outcome->first.emplace(work(stop));
        } catch (...) {
            outcome->second = std::current_exception();
        }
        // The model is alive here: its destructor joins this thread before it goes.
        QMetaObject::invokeMethod(
            this,
            [this, handle, shared, outcome] {
                workerEnded(handle);
                try {
                    (*shared)(std::move(outcome->first), outcome->second);
                } catch (const std::exception& e) {
                    setAlert(std::string(e.what()));
                } catch (...) {
                }
            },
            Qt::QueuedConnection);
    });
    workers_[handle] = std::move(worker);
    return handle;
}

}  // namespace quillora
