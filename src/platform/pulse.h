/*
 * Gives the sound code its own set of PulseAudio entry points, so the program starts on a machine
 * without the library and a missing one shows up as an error at connect time. One shared library
 * object stands behind all the declarations below. The order of use matters: PulseConnection's
 * constructor calls load() on that object before its first pa_ call and turns a failure into a
 * MediaError. Types, constants and inline helpers such as PA_CONTEXT_IS_GOOD come straight from
 * PulseAudio's header and need no declaration here.
 */
#pragma once
// PulseAudio's functions, reached through the library opened on first use (lazy_library.h).
// Declared in this namespace under their own names, so the calls of the sound code (all inside
// it) read as PulseAudio's and go through the lazily opened library; a call from outside it
// would need the library linked, and the build refuses that (the application's model part links
// with --no-undefined). The library is opened by the first PulseConnection.
#include <pulse/pulseaudio.h>

#include "core/lazy_library.h"

namespace quillora::audio {

// Being inline, this is one object for every source file that includes the header, so a single
// load serves them all. Being constinit, it is set up at compile time and can be used whatever
// order other globals are initialised in.
inline constinit LazyLibrary pulseLibrary{"libpulse.so.0"};

// A PulseAudio function newly called in this namespace needs a line here. Without one the name
// resolves to the global declaration in PulseAudio's header, and the call becomes a reference the
// linker must satisfy.
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_bytes_to_usec);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_connect);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_disconnect);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_errno);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_get_server_info);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_get_sink_info_by_name);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_get_source_info_by_index);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_get_source_info_by_name);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_get_state);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_move_source_output_by_index);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_new);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_set_state_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_set_subscribe_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_subscribe);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_context_unref);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_gettimeofday);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_mainloop_free);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_mainloop_get_api);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_mainloop_new);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_mainloop_quit);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_mainloop_run);
// Lets PulseConnection put waitForEvents in place of the loop's own poll, the one point where the
// loop's thread gives up the lock.
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_mainloop_set_poll_func);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_operation_cancel);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_operation_get_state);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_operation_unref);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_connect_playback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_connect_record);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_cork);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_disconnect);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_drain);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_drop);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_context);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_device_index);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_device_name);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_index);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_sample_spec);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_state);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_get_timing_info);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_new);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_peek);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_readable_size);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_set_latency_update_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_set_moved_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_set_read_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_set_state_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_set_write_callback);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_unref);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_update_timing_info);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_set_buffer_attr);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_writable_size);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_stream_write);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_strerror);
// The timeval helpers work on wall-clock time, as the main loop's time events do; PulseConnection
// builds its deadlines and retry pauses with pa_gettimeofday and this.
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_timeval_add);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_timeval_age);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_timeval_cmp);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_timeval_diff);
QUILLORA_LAZY_FUNCTION(pulseLibrary, pa_usec_to_bytes);

}  // namespace quillora::audio
