/*
 * Sets two environment variables, replacing inherited values, when a runtime folder was compiled
 * in; otherwise it changes nothing.
 */
#include "platform/support/sound_server.h"

#include <cstdlib>
#include <string>

namespace quillora::test {

void useTestSoundServer() {
#ifdef QUILLORA_SOUND_RUNTIME
    const std::string runtime = QUILLORA_SOUND_RUNTIME;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
#endif
}

}  // namespace quillora::test
