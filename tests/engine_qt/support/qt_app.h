#pragma once
#include <chrono>
#include <functional>

namespace quillora::test {

// Makes the process's Qt application once (offscreen), for tests that need an event loop.
void ensureQtApp();

// Runs the event loop until `done` answers true or the time is up; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Points QSettings at a fresh folder of this process, so tests never share user defaults.
void isolateSettings();

}  // namespace quillora::test
