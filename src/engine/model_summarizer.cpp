/*
 * Turns a transcript into an overview, key points and action items with a text generator. Text
 * longer than the piece size is first cut up, each piece is turned into notes, and the joined
 * notes are condensed again until they fit or the rounds run out. One structured request then
 * makes the summary from what is left. A request that overflows the model's context restarts the
 * work with smaller pieces.
 */
#include "engine/model_summarizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text_chunker.h"
#include "core/utf8_trim.h"
#include "engine/engine_error.h"
#include "engine/summary_draft.h"
#include "platform/local_language_model.h"
#include "platform/task.h"

namespace quillora::ModelSummarizer {

namespace {

// ICU's UTF-8 macros give a negative value for malformed bytes; that is not white space, so
// trimming stops there.
bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Without white space and line breaks at either end.
std::string trimmed(std::string_view text) { return std::string(trimUtf8(text, isSpace)); }

std::vector<std::string> cleanItems(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        if (std::string t = trimmed(item); !t.empty()) out.push_back(std::move(t));
    return out;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

Summary summarise(const Transcript& transcript, TextGenerator& model, const std::stop_token& stop) {
    const std::string text = transcript.plainText();
    if (trimmed(text).empty()) throw EngineError::failed("there is no text to summarise yet");
    const std::size_t textLength = TextChunker::length(text);
    // Halved after each context overflow: 7000, then 3500, then 1750 characters. With kMaxRestarts
    // at 2, a third overflow is reported as a failure.
    long long pieceSize = kFirstPieceSize;
    int retries = 0;
    while (true) {
        // Each attempt begins with the full transcript again, not with notes left from the failed
        // one.
        std::string body = text;
        std::size_t bodyLength = textLength;
        try {
            if (textLength > static_cast<std::size_t>(pieceSize)) {
                // For example, 20000 characters cut into three pieces whose notes have 1000 each
                // give 3002 with the two line breaks; that is within 7000, so one round is enough.
                // Notes still too long after the last round are sent as they are, and an overflow
                // is then handled by the restart below.
                for (int round = 0; round < kMaxRounds; ++round) {
                    std::string notes;
                    bool first = true;
                    for (const auto& piece : TextChunker::chunks(body, pieceSize)) {
                        throwIfCancelled(stop);
                        std::string note = model.respond(kInstructions, kNotePrompt + piece, stop);
                        if (!first) notes += '\n';
                        notes += note;
                        first = false;
                    }
                    body = std::move(notes);
                    bodyLength = TextChunker::length(body);
                    if (bodyLength <= static_cast<std::size_t>(pieceSize)) break;
                }
            }
            throwIfCancelled(stop);
            std::string label = bodyLength == textLength ? "Transcript" : "Notes from a long transcript";
            std::string prompt = label + " titled \"" + transcript.title + "\":\n\n" + body;
            SummaryDraft draft = SummaryDraft::fromJson(
                model.respondStructured(kInstructions, prompt, "SummaryDraft", SummaryDraft::schema(), true, stop));
            Summary summary;
            summary.overview = trimmed(draft.overview);
            summary.keyPoints = cleanItems(draft.keyPoints);
            summary.actionItems = cleanItems(draft.actionItems);
            summary.created = Date::now();
            return summary;
        } catch (const EngineError&) {
            // Caught ahead of std::exception, so finished errors and cancellation are not searched
            // and reworded below.
            throw;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            // The kind of failure is recognised by its name in the text: debugDescription() for a
            // GenerationError, what() for the rest.
            const auto* generation = dynamic_cast<const GenerationError*>(&e);
            std::string description = generation ? generation->debugDescription() : e.what();
            if ((contains(description, "exceededContextWindowSize") || contains(description, "contextSizeExceeded")) &&
                retries < kMaxRestarts) {
                ++retries;
                pieceSize /= 2;
                continue;
            }
            if (contains(description, "guardrailViolation") || contains(description, "refusal"))
                throw EngineError::failed("The local language model declined to summarise this text.");
            if (contains(description, "unsupportedLanguageOrLocale"))
                throw EngineError::failed("The local language model cannot summarise this language yet.");
            throw EngineError::failed(EngineError::plainReason(e));
        }
    }
}

}  // namespace

Summary run(const Transcript& transcript, TextGenerator& model, std::stop_token stop) {
    try {
        return summarise(transcript, model, stop);
    } catch (const EngineError&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        // Failures outside the requests (such as measuring or cutting the text).
        throw EngineError::failed(EngineError::plainReason(e));
    }
}

Summary run(const Transcript& transcript, std::stop_token stop) {
    LocalLanguageModel model(LocalLanguageModel::configFromEnvironment());
    return run(transcript, model, stop);
}

}  // namespace quillora::ModelSummarizer
