#pragma once
#include "platform/pulse.h"

namespace quillora::audio {

// The one request a tap has in flight with the sound server (a lookup of the device to follow).
// Used under the connection's lock only; its owner cancels it before the connection goes.
class PendingOperation {
public:
    PendingOperation() = default;
    PendingOperation(const PendingOperation&) = delete;
    PendingOperation& operator=(const PendingOperation&) = delete;

    // Takes the reference the request call returned (none when it could not be sent).
    PendingOperation& operator=(pa_operation* op) {
        cancel();
        op_ = op;
        return *this;
    }
    explicit operator bool() const { return op_ != nullptr; }

    // Its answer will not be wanted.
    void cancel() {
        if (!op_) return;
        pa_operation_cancel(op_);
        release();
    }
    // Its answer came.
    void finish() { release(); }

private:
    void release() {
        if (op_) pa_operation_unref(op_);
        op_ = nullptr;
    }
    pa_operation* op_ = nullptr;
};

}  // namespace quillora::audio
