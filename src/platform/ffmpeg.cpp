#include "platform/ffmpeg.h"

#include <dlfcn.h>

#include <array>
#include <string>

#include "platform/media_error.h"

namespace quillora::audio::ffmpeg {
namespace {

#define QUILLORA_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)
// In the order of Library; each opens the ones it needs itself.
constexpr std::array<const char*, 5> kLibraries = {
    QUILLORA_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
    QUILLORA_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    QUILLORA_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
    QUILLORA_SONAME("avfilter", LIBAVFILTER_VERSION_MAJOR),
    QUILLORA_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
};
#undef QUILLORA_SONAME

struct Libraries {
    std::array<void*, kLibraries.size()> handles{};
    std::string error;  // why one could not be opened; empty when all are
};

// Opened once for the whole process and never closed: resolved functions stay valid to the end.
const Libraries& libraries() {
    static const Libraries opened = [] {
        Libraries libs;
        for (std::size_t i = 0; i < kLibraries.size(); ++i) {
            libs.handles[i] = ::dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
            if (!libs.handles[i]) {
                const char* why = ::dlerror();
                libs.error = why ? why : kLibraries[i];
                break;
            }
        }
        return libs;
    }();
    return opened;
}

MediaError unavailable(const std::string& reason) {
    return MediaError("The media libraries could not be loaded (" + reason + ").", reason);
}

}  // namespace

void load() {
    if (const auto& libs = libraries(); !libs.error.empty()) throw unavailable(libs.error);
}

void* resolve(Library library, const char* name) {
    load();
    void* fn = ::dlsym(libraries().handles[static_cast<std::size_t>(library)], name);
    if (!fn) throw unavailable(std::string(name) + " is missing");
    return fn;
}

}  // namespace quillora::audio::ffmpeg
