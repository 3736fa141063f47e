#pragma once
#include <cstdlib>
#include <string>

namespace quillora::test {

// Points this process at the private sound server of the test fixture (its runtime folder in
// the build tree). Call first thing in a test that plays or records.
inline void useTestSoundServer() {
#ifdef QUILLORA_SOUND_RUNTIME
    const std::string runtime = QUILLORA_SOUND_RUNTIME;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
#endif
}

}  // namespace quillora::test
