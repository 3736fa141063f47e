// What a start loads before anything else can run: the executable must not need Qt (its loading
// overlaps the library read only once main runs), and nothing at start may need the libraries
// opened on first use (FFmpeg, PulseAudio, libsndfile, PocketSphinx, cairo and pango, the HTTP library): each would
// otherwise be loaded and relocated on every start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace quillora {
namespace {

// The shared libraries `file` needs, all the way down, as the dynamic loader resolves them.
std::vector<std::string> librariesOf(const std::string& file) {
    std::vector<std::string> names;
    FILE* ldd = ::popen(("ldd '" + file + "' 2>&1").c_str(), "r");
    if (!ldd) return names;
    char line[4096];
    const std::regex name(R"(^\s*(\S+))");
    while (std::fgets(line, sizeof line, ldd)) {
        std::cmatch m;
        if (std::regex_search(line, m, name)) names.push_back(m[1]);
    }
    ::pclose(ldd);
    return names;
}

TEST(StartLibraries, TheExecutableNeedsNoQtAndNothingAtStartNeedsTheLazyLibraries) {
    const std::regex lazy(
        R"(^lib(avformat|avcodec|avutil|avfilter|swresample|swscale|pulse|sndfile|pocketsphinx|sphinxbase|cairo|pango[a-z0-9]*-1\.0|cpp-httplib)\.so)");
    const std::regex qt(R"(^libQt6)");
    struct Case {
        const char* file;
        std::vector<const std::regex*> refused;
    };
    const Case cases[] = {
        {QUILLORA_EXECUTABLE, {&qt, &lazy}},
        {QUILLORA_WINDOW_MODULE, {&lazy}},
    };
    for (const auto& c : cases) {
        const auto libraries = librariesOf(c.file);
        // Sanity: ldd read it (every program needs the C library).
        ASSERT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                                [](const std::string& l) { return l.rfind("libc.so", 0) == 0; }))
            << c.file;
        for (const auto& library : libraries)
            for (const auto* refused : c.refused) EXPECT_FALSE(std::regex_search(library, *refused)) << c.file << " needs " << library;
    }
}

}  // namespace
}  // namespace quillora
