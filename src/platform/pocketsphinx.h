#pragma once
// PocketSphinx's functions (and those of sphinxbase it is built on), reached through the library
// opened on first use (lazy_library.h).
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include "core/lazy_library.h"

namespace quillora::speech::sphinx {

// sphinxbase's functions are found through it: it needs sphinxbase.
inline constinit LazyLibrary library{"libpocketsphinx.so.3"};

QUILLORA_LAZY_FUNCTION(library, ps_args);
QUILLORA_LAZY_FUNCTION(library, ps_end_utt);
QUILLORA_LAZY_FUNCTION(library, ps_free);
QUILLORA_LAZY_FUNCTION(library, ps_get_fe);
QUILLORA_LAZY_FUNCTION(library, ps_get_feat);
QUILLORA_LAZY_FUNCTION(library, ps_get_hyp);
QUILLORA_LAZY_FUNCTION(library, ps_init);
QUILLORA_LAZY_FUNCTION(library, ps_process_raw);
QUILLORA_LAZY_FUNCTION(library, ps_reinit);
QUILLORA_LAZY_FUNCTION(library, ps_seg_frames);
QUILLORA_LAZY_FUNCTION(library, ps_seg_iter);
QUILLORA_LAZY_FUNCTION(library, ps_seg_next);
QUILLORA_LAZY_FUNCTION(library, ps_seg_word);
QUILLORA_LAZY_FUNCTION(library, ps_start_stream);
QUILLORA_LAZY_FUNCTION(library, ps_start_utt);
QUILLORA_LAZY_FUNCTION(library, cmd_ln_free_r);
QUILLORA_LAZY_FUNCTION(library, cmd_ln_int_r);
QUILLORA_LAZY_FUNCTION(library, cmd_ln_parse_r);
QUILLORA_LAZY_FUNCTION(library, cmn_live_get);
QUILLORA_LAZY_FUNCTION(library, cmn_live_set);
QUILLORA_LAZY_FUNCTION(library, err_set_logfp);
QUILLORA_LAZY_FUNCTION(library, fe_free_2d);
QUILLORA_LAZY_FUNCTION(library, fe_get_output_size);
QUILLORA_LAZY_FUNCTION(library, fe_process_utt);
QUILLORA_LAZY_FUNCTION(library, fe_start_utt);

}  // namespace quillora::speech::sphinx
