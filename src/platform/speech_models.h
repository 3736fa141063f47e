#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// PocketSphinx model folders on this computer, one per language: an acoustic model folder
// (holding "mdef"), a language model ("*.lm.bin", "*.lm" or "*.dmp") and a pronunciation
// dictionary ("*.dict" or "*.dic").
namespace quillora::speech {

struct SpeechModel {
    std::string localeID;  // normalised folder name, such as "en-US"
    std::filesystem::path folder;
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;
    bool operator==(const SpeechModel&) const = default;
};

namespace SpeechModels {

// Debian's models, then "$XDG_DATA_HOME/Quillora/SpeechModels" (default
// "~/.local/share/Quillora/SpeechModels"); a later folder wins for the same language.
std::vector<std::filesystem::path> defaultRoots();

// Every complete model under the roots, by language. Folders that lack a piece are left out;
// unreadable roots count as empty.
std::map<std::string, SpeechModel> find(const std::vector<std::filesystem::path>& roots);

}  // namespace SpeechModels
}  // namespace quillora::speech
