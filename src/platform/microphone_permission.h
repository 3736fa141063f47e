#pragma once

namespace quillora::audio {

enum class MicrophoneAuthorization { authorized, notDetermined, denied, restricted };

// Whether the microphone may be used. Linux has no such permission: the system's seam always
// grants it, and tests put in one that refuses.
class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;
    virtual MicrophoneAuthorization status() const = 0;
    // The one-time request; blocks until answered; true when granted.
    virtual bool request() = 0;
};

class GrantedMicrophonePermission : public MicrophonePermission {
public:
    MicrophoneAuthorization status() const override { return MicrophoneAuthorization::authorized; }
    bool request() override { return true; }
};

}  // namespace quillora::audio
