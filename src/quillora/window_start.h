#pragma once
#include "app/quit_controller.h"

namespace quillora {

class AppModel;
class FileChooser;
class InstanceChannel;
class SignalRelay;

// What the model part hands to the window part once the model is made.
struct WindowStart {
    AppModel* model = nullptr;
    FileChooser* chooser = nullptr;
    // Its quit requests (SIGTERM, SIGINT) go to the windows' one way of quitting.
    SignalRelay* relay = nullptr;
    // A later launch asks for the window here.
    InstanceChannel* channel = nullptr;
    QuitController::Operations quit;
};

// The window part's entry: shows the window, runs the application until it quits and returns
// its exit code. The windows are gone when it returns.
using ShowFunction = int (*)(WindowStart&);
inline constexpr const char* kShowFunction = "quillora_show";

}  // namespace quillora
