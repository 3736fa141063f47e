#pragma once

namespace quillora::audio {

// Whether this computer's own sound may be recorded. Linux has no such permission: the system's
// seam always grants it, and tests put in one that refuses.
class CapturePermission {
public:
    virtual ~CapturePermission() = default;
    // Blocks until answered; true when granted.
    virtual bool request() = 0;
};

class GrantedCapturePermission : public CapturePermission {
public:
    bool request() override { return true; }
};

}  // namespace quillora::audio
