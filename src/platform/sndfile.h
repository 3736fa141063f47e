#pragma once
// libsndfile's functions, reached through the library opened on first use (lazy_library.h).
#include <sndfile.h>

#include "core/lazy_library.h"

namespace quillora::audio::sndfile {

inline constinit LazyLibrary library{"libsndfile.so.1"};

QUILLORA_LAZY_FUNCTION(library, sf_close);
QUILLORA_LAZY_FUNCTION(library, sf_command);
QUILLORA_LAZY_FUNCTION(library, sf_error);
QUILLORA_LAZY_FUNCTION(library, sf_open_fd);
QUILLORA_LAZY_FUNCTION(library, sf_readf_float);
QUILLORA_LAZY_FUNCTION(library, sf_seek);
QUILLORA_LAZY_FUNCTION(library, sf_strerror);
QUILLORA_LAZY_FUNCTION(library, sf_writef_float);

}  // namespace quillora::audio::sndfile
