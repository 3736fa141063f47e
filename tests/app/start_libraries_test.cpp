// What a start loads before anything else can run: the executable must not need Qt (its loading
// overlaps the library read only once main runs), the model part not Qt Quick or QML (they are
// opened with the window part while the model is made), and nothing at start may need the
// libraries opened on first use (FFmpeg, PulseAudio, libsndfile, PocketSphinx, cairo and pango,
// the HTTP library): each would otherwise be loaded and relocated on every start.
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
    const std::regex quick(R"(^libQt6(Qml|Quick))");
    struct Case {
        const char* file;
        std::vector<const std::regex*> refused;
    };
    const Case cases[] = {
        {QUILLORA_EXECUTABLE, {&qt, &lazy}},
        {QUILLORA_MODEL_MODULE, {&quick, &lazy}},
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

// The window part runs on the model part's code: a copy of the layers inside it would have statics
// of its own (the shared model, the recorder factories, Qt's registrations of our types). The
// meta-objects of the layers' types show it: used by the views, defined by the model part alone.
TEST(StartLibraries, TheWindowPartUsesTheModelPartsCodeInsteadOfACopy) {
    const std::regex metaObject(R"(^\S*\s+([A-Za-z])\s+quillora::(\w+::)*staticMetaObject$)");
    const std::regex views(R"(quillora::ui::)");
    struct Found {
        std::vector<std::string> defined, used;
    };
    const auto scan = [&](const std::string& command) {
        Found found;
        FILE* nm = ::popen(command.c_str(), "r");
        if (!nm) return found;
        char text[4096];
        while (std::fgets(text, sizeof text, nm)) {
            std::string line(text);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            std::smatch m;
            if (!std::regex_search(line, m, metaObject) || std::regex_search(line, views)) continue;
            (m[1] == "U" ? found.used : found.defined).push_back(line);
        }
        ::pclose(nm);
        return found;
    };
    const Found window = scan("nm -C '" QUILLORA_WINDOW_MODULE "' 2>&1; nm -C -D '" QUILLORA_WINDOW_MODULE "' 2>&1");
    const Found model = scan("nm -C -D --defined-only '" QUILLORA_MODEL_MODULE "' 2>&1");
    EXPECT_TRUE(std::any_of(window.used.begin(), window.used.end(),
                            [](const std::string& l) { return l.find("quillora::AppModel::staticMetaObject") != std::string::npos; }))
        << "the window part does not use the model's meta-object from the model part";
    for (const std::string& line : window.defined) ADD_FAILURE() << "the window part holds its own " << line;
    EXPECT_FALSE(model.defined.empty()) << "the model part exports no meta-objects of the layers";
}

}  // namespace
}  // namespace quillora
