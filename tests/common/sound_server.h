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

// Ends the private sound server and starts a fresh one in its place (as when a user's sound
// server crashes and comes back). True when the new one answers.
inline bool restartTestSoundServer() {
#if defined(QUILLORA_SOUND_SCRIPT) && defined(QUILLORA_SOUND_FOLDER)
    const std::string command =
        std::string("'") + QUILLORA_SOUND_SCRIPT + "' start '" + QUILLORA_SOUND_FOLDER + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
#else
    return false;
#endif
}

}  // namespace quillora::test
