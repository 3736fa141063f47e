// The event-loop and settings helpers of the Qt tests, shared with this layer.
#include "engine_qt/support/qt_app.cpp"
