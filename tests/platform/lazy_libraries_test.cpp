// The sound, sound-file, speech and HTTP libraries are opened on first use: when one cannot be opened,
// the feature that needs it says so in its own sentence, with the loader's reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "core/lazy_library.h"
#include "platform/local_language_model.h"
#include "platform/media_error.h"
#include "platform/pocketsphinx_service.h"
#include "platform/pulse_connection.h"
#include "platform/sound_file_reader.h"
#include "platform/track_file_writer.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Builds the reason expected inside each feature's sentence: for libpulse.so.0 it is
// "libpulse.so.0: refused by QUILLORA_REFUSE_LIBRARIES".
std::string refusal(const std::string& soname) { return soname + ": refused by QUILLORA_REFUSE_LIBRARIES"; }

// Goes through the features one after another in one test, because a library is opened once per
// process and the variable must be set before that. Each block makes the first use of its library
// and compares the whole sentence.
TEST(LazyLibraries, EachFeatureSaysWhyWhenItsLibraryCannotBeOpened) {
    // Read when each library is first opened: nothing in this process has opened them yet.
    ::setenv(LazyLibrary::kRefuseVariable, "libpulse.so.0:libsndfile.so.1:libpocketsphinx.so.3:libquillora_http.so", 1);
    // The random number keeps test runs at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("quillora-lazy-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);

    try {
        audio::PulseConnection connection("quillora-test", std::chrono::milliseconds(2000));
        // ADD_FAILURE lets the test go on, so the remaining features are still checked and the
        // clean-up at the end is reached.
        ADD_FAILURE() << "connected without the sound library";
    } catch (const audio::MediaError& e) {
        EXPECT_EQ(e.reason(), "the sound library could not be loaded (" + refusal("libpulse.so.0") + ")");
    }

    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // reader looks for it. Its four bytes are no complete sound file, yet the error must name the
    // library, not the content.
    std::ofstream(folder / "talk.wav") << "RIFF";
    try {
        audio::SoundFileReader reader(folder / "talk.wav");
        ADD_FAILURE() << "read without the sound-file library";
    } catch (const audio::MediaError& e) {
        EXPECT_EQ(std::string(e.what()), "The file \u201Ctalk.wav\u201D could not be opened (" + refusal("libsndfile.so.1") + ").");
    }
    try {
        audio::TrackFileWriter writer(folder / "track.caf");
        ADD_FAILURE() << "wrote without the sound-file library";
    } catch (const audio::MediaError& e) {
        EXPECT_EQ(std::string(e.what()), "The file \u201Ctrack.caf\u201D could not be created (" + refusal("libsndfile.so.1") + ").");
    }
    // The one entry is talk.wav: the failed writer must not have created track.caf.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no partial track left behind";

    speech::PocketSphinxService::Options options;
    options.roots = {"/usr/share/pocketsphinx/model"};
    speech::PocketSphinxService service(options);
    // Making the recogniser needs the model folder but not the library, which is first needed by
    // warmUp. On a computer without the model the assertion below ends the test here.
    auto recognizer = service.makeRecognizer("en-US");
    ASSERT_NE(recognizer, nullptr) << "the model is there; only its library is not";
    // This feature returns its failure as a value instead of throwing it.
    const auto failure = recognizer->warmUp();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, speech::ErrorCode::modelUnavailable);
    EXPECT_EQ(failure->description, "the speech recogniser could not be loaded (" + refusal("libpocketsphinx.so.3") + ")");

    // No connection is tried: the refusal comes first.
    LocalLanguageModel::Config config;
    config.url = "http://127.0.0.1:9/v1";
    config.model = "any";
    try {
        LocalLanguageModel(config).respond("Summarise.", "Notes");
        ADD_FAILURE() << "answered without the HTTP library";
    } catch (const GenerationError& e) {
        // The missing library is reported with the same kind as a server that cannot be reached;
        // only the sentence tells them apart.
        EXPECT_EQ(e.kind(), GenerationError::Kind::unreachable);
        EXPECT_EQ(std::string(e.what()), "the HTTP library could not be loaded (" + refusal("libquillora_http.so") + ")");
    }

    fs::remove_all(folder);
    ::unsetenv(LazyLibrary::kRefuseVariable);
}

}  // namespace
}  // namespace quillora
