/*
 * Checks how speech models are found on disk, using temporary folders filled with tiny placeholder
 * files. The files hold no real model data, so what is found rests on names and layout alone. Two
 * tests build folder trees and compare the paths chosen for each language, and the last checks
 * which roots are searched by default and in what order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/speech_models.h"

namespace fs = std::filesystem;
using namespace quillora::speech;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // The random suffix keeps test runs going on at the same time out of each other's folders.
        path = fs::temp_directory_path() / ("quillora-models-" + std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A folder laid out like Debian's en-us model.
void debianLike(const fs::path& folder, const std::string& name) {
    touch(folder / name / "mdef");
    touch(folder / name / "means");
    touch(folder / (name + ".lm.bin"));
    // This name also ends in ".lm.bin", so a search by extension alone could pick it as the
    // language model.
    touch(folder / (name + "-phone.lm.bin"));
    touch(folder / ("cmudict-" + name + ".dict"));
}

}  // namespace

TEST(SpeechModels, FindsCompleteFoldersByNormalisedLanguage) {
    TempDir root;
    debianLike(root.path / "en-us", "en-us");
    touch(root.path / "de_de" / "model" / "mdef");  // acoustic model in any sub-folder
    touch(root.path / "de_de" / "german.lm");
    touch(root.path / "de_de" / "german.dic");
    touch(root.path / "fr-fr" / "mdef");  // acoustic model in the folder itself, no dictionary
    touch(root.path / "fr-fr" / "fr.lm.bin");
    touch(root.path / "stray-file");

    auto models = SpeechModels::find({root.path});
    // Of the three language folders only two count: fr-fr has no dictionary, and the stray file is
    // not a folder.
    ASSERT_EQ(models.size(), 2u);
    const auto& en = models.at("en-US");
    EXPECT_EQ(en.localeID, "en-US");
    EXPECT_EQ(en.acousticModel, root.path / "en-us" / "en-us");
    EXPECT_EQ(en.languageModel, root.path / "en-us" / "en-us.lm.bin");  // not the phone model
    EXPECT_EQ(en.dictionary, root.path / "en-us" / "cmudict-en-us.dict");
    const auto& de = models.at("de-DE");
    EXPECT_EQ(de.acousticModel, root.path / "de_de" / "model");
    EXPECT_EQ(de.languageModel, root.path / "de_de" / "german.lm");
    EXPECT_EQ(de.dictionary, root.path / "de_de" / "german.dic");
}

TEST(SpeechModels, LaterRootWinsAndMissingRootsAreEmpty) {
    TempDir system, user;
    debianLike(system.path / "en-us", "en-us");
    // The spelling differs from the system root's "en-us", yet both must end up under the single
    // key "en-US" for one to replace the other.
    debianLike(user.path / "en-US", "en-us");
    auto models = SpeechModels::find({system.path, user.path / "missing", user.path});
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.at("en-US").folder, user.path / "en-US");
    EXPECT_TRUE(SpeechModels::find({user.path / "missing"}).empty());
}

TEST(SpeechModels, UserFolderFollowsXdgDataHome) {
    setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
    auto roots = SpeechModels::defaultRoots();
    // The order matters: a later root wins, so the user's folder has to come after the system's
    // for a user's model to replace an installed one.
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0], fs::path("/usr/share/pocketsphinx/model"));
    EXPECT_EQ(roots[1], fs::path("/tmp/xdg-test/Quillora/SpeechModels"));
}
