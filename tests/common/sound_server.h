#pragma once
#include <signal.h>

#include <cstdlib>
#include <fstream>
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

// The private sound server's process id; 0 when none is known.
inline pid_t testSoundServerPid() {
#ifdef QUILLORA_SOUND_RUNTIME
    std::ifstream file(std::string(QUILLORA_SOUND_RUNTIME) + "/pulse/pid");
    long pid = 0;
    if (file >> pid) return static_cast<pid_t>(pid);
#endif
    return 0;
}

// Ends the private sound server (as a crash would) and returns once it has gone; start it again
// with restartTestSoundServer(). True when it is gone.
inline bool stopTestSoundServer() {
    const pid_t pid = testSoundServerPid();
    if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    // The daemon is not our child: it is gone once signal 0 finds no such process.
    for (int i = 0; i < 10000 && kill(pid, 0) == 0; ++i) {
        struct timespec pause {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return kill(pid, 0) != 0;
}

// Freezes (SIGSTOP) or thaws (SIGCONT) the private sound server, as a busy or stalled system does.
inline bool freezeTestSoundServer(bool frozen) {
    const pid_t pid = testSoundServerPid();
    return pid > 0 && kill(pid, frozen ? SIGSTOP : SIGCONT) == 0;
}

}  // namespace quillora::test
