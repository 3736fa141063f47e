#pragma once
#include <stop_token>

#include "core/transcript.h"
#include "platform/text_generator.h"

namespace quillora::ModelSummarizer {

inline constexpr long long kFirstPieceSize = 7000;  // characters
inline constexpr int kMaxRounds = 4;
inline constexpr int kMaxRestarts = 2;

inline constexpr const char* kInstructions =
    "You summarise transcripts of recordings and meetings. Use only what is in the transcript; do not invent "
    "names, numbers or decisions. Write in the same language as the transcript. The transcript may contain "
    "recognition mistakes.";
inline constexpr const char* kNotePrompt =
    "Write brief notes (at most 8 short lines) of the key content, decisions and tasks in this part of a "
    "transcript:\n\n";

// Summarises the transcript with `model`: in one request when its text fits, else through rounds
// of notes; a full context halves the piece size and starts again, at most twice. Every failure is
// an EngineError (Cancelled when `stop` is requested).
Summary run(const Transcript& transcript, TextGenerator& model, std::stop_token stop = {});

// The same with the local language model server named by the environment.
Summary run(const Transcript& transcript, std::stop_token stop = {});

}  // namespace quillora::ModelSummarizer
