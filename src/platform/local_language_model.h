#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/text_generator.h"

namespace quillora {

// What the local language model server looks like right now, as far as summaries care.
enum class LanguageModelStatus {
    unknown,            // not asked yet
    available,
    notOnThisComputer,  // the address is not a loopback address (or not a usable address at all)
    noServer,           // nothing answers there
    notReady,           // the server is loading or lists no model
    unavailable,        // anything else
};

// Text generation by a server on this computer speaking the OpenAI-compatible chat-completions
// API (llama.cpp's server, Ollama). Transcripts never leave the computer: only a literal loopback
// address or "localhost" is accepted, and no name is ever looked up (a lookup would itself send
// the name away). Nothing of a prompt or answer is logged.
class LocalLanguageModel : public TextGenerator {
public:
    struct Config {
        std::string url = "http://127.0.0.1:11434/v1";
        std::optional<std::string> model;  // none: the first model the server lists
        std::chrono::milliseconds connectTimeout{3000};
        // For the whole of one answer, from the request to its last byte: a local model on a CPU
        // is slow.
        std::chrono::milliseconds answerTimeout{300'000};
        int maxTokens = 1024;
        std::size_t maxAnswerBytes = std::size_t{4} << 20;
    };

    // Whether `url` names this computer ("http://" with a loopback address or "localhost"),
    // decided from the text alone.
    static bool isOnThisComputer(const std::string& url);

    // QUILLORA_MODEL_URL and QUILLORA_MODEL, with the defaults above.
    static Config configFromEnvironment();

    explicit LocalLanguageModel(Config config);

    std::string respond(const std::string& instructions, const std::string& prompt,
                        std::stop_token stop = {}) override;
    nlohmann::json respondStructured(const std::string& instructions, const std::string& prompt,
                                     const std::string& schemaName, const nlohmann::ordered_json& schema,
                                     bool schemaInPrompt, std::stop_token stop = {}) override;

    // Asks the server for its models (with a short answer timeout); never throws.
    LanguageModelStatus probe(std::stop_token stop = {});

private:
    struct Choice {
        std::string content;
        std::string finish;
    };
    Choice chat(nlohmann::ordered_json request, std::stop_token stop);
    std::string modelName(std::stop_token stop);

    Config config_;
    std::optional<std::string> listedModel_;
};

}  // namespace quillora
