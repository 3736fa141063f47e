// Sound files written by the application's own writer, shared with this layer.
#include "app/support/audio_files.cpp"
