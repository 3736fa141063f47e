// make-library: writes a synthetic library of transcripts for the library benchmarks.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "command.h"
#include "core/library_store.h"
#include "core/parallel_for.h"

namespace quillora::bench {
namespace {

// Builds transcripts from random words and saves them through LibraryStore, spread over threads by
// parallelFor. The word lists feed sentence(), which makes titles, segment texts and summaries;
// makeTranscript() joins these with random ids, times and speakers. All randomness comes from one
// generator handed down by reference, seeded from the seed and the transcript's index. Adding,
// removing or moving a draw therefore changes everything drawn after it in that transcript, and
// figures from libraries made before and after are no longer measured on the same data.
const std::vector<std::string> kEnglish = {
    "the", "we", "should", "budget", "review", "meeting", "project", "team", "next", "week", "customer",
    "release", "plan", "think", "really", "about", "quarter", "numbers", "design", "feedback", "launch",
    "schedule", "marketing", "sales", "engineering", "support", "question", "answer", "because", "maybe",
    "important", "deadline", "server", "database", "migration", "contract", "partner", "invoice", "report",
    "slides", "agenda", "follow", "up", "with", "them", "on", "Monday", "Friday", "morning", "afternoon",
    "decided", "agreed", "discussed", "mentioned", "problem", "solution", "option", "cost", "time", "people",
    "hiring", "office", "remote", "travel", "conference", "presentation", "document", "draft", "final",
    "version", "update", "status", "progress", "risk", "issue", "priority", "goal", "target", "growth",
    "revenue", "expenses", "forecast", "analysis", "research", "users", "interview", "survey", "results",
    "prototype", "testing", "quality", "performance", "security", "privacy", "compliance", "legal",
    "training", "onboarding", "handbook", "policy", "vacation", "holiday", "lunch", "coffee", "call",
    "email", "message", "calendar", "room", "booked", "cancelled", "moved", "later", "earlier", "today",
    "tomorrow", "yesterday", "already", "still", "just", "actually", "probably", "definitely", "sure",
    "okay", "right", "good", "great", "difficult", "simple", "quick", "slow", "early", "late", "new", "old",
    "big", "small", "first", "second", "last", "other", "same", "different", "whole", "part", "every",
    "some", "many", "few", "more", "less", "and", "but", "or", "so", "then", "if", "when", "while", "to",
    "of", "in", "for", "is", "are", "was", "were", "have", "has", "had", "will", "would", "can", "could",
    "need", "want", "know", "see", "look", "make", "take", "give", "send", "check", "ask", "tell", "talk",
    "work", "start", "finish", "keep", "change", "build", "ship", "fix", "test", "write", "read", "share"};
// Umlauts and ß put multi-byte letters into the text, at the start of words too.
const std::vector<std::string> kGerman = {
    "wir", "sollten", "das", "Budget", "prüfen", "nächste", "Woche", "Besprechung", "Kunde", "Vertrag",
    "Ergebnis", "Übersicht", "größer", "schön", "Straße", "Präsentation", "müssen", "können", "über",
    "Zeitplan", "Entwicklung", "Qualität", "Verträge", "Rechnung", "Bericht", "später", "früher", "heute",
    "morgen", "gestern", "und", "aber", "oder", "weil", "wenn", "für", "mit", "bei", "nach", "vor"};
const std::vector<std::string> kFrench = {
    "nous", "devons", "le", "budget", "réunion", "équipe", "prochaine", "semaine", "client", "contrat",
    "résultat", "présentation", "déjà", "très", "être", "où", "après", "français", "qualité", "sécurité",
    "développement", "calendrier", "problème", "solution", "décidé", "rapport", "facture", "aujourd'hui",
    "demain", "hier", "et", "mais", "ou", "parce", "que", "pour", "avec", "chez", "dans", "sur"};
// These are joined without spaces, so a whole sentence is one unbroken run.
const std::vector<std::string> kJapanese = {
    "会議", "予算", "来週", "確認", "します", "お客様", "契約", "資料", "発表", "問題", "解決", "品質",
    "開発", "予定", "報告", "ですね", "そうです", "ありがとう", "ございます", "よろしく", "お願い", "今日",
    "明日", "昨日", "チーム", "プロジェクト", "サーバー", "データ", "テスト", "リリース"};

// Holds a pointer to one of the lists above, so the list must outlive it. The spaced flag decides
// both the gap between words and which full stop ends a sentence.
struct Language {
    const char* id;
    const std::vector<std::string>* words;
    bool spaced;
};
// pickLanguage() selects by position, so reordering these entries changes the language shares.
const Language kLanguages[] = {{"en-US", &kEnglish, true}, {"de-DE", &kGerman, true},
                               {"fr-FR", &kFrench, true}, {"ja-JP", &kJapanese, false}};

// Builds a version 4 UUID from two draws of the seeded generator, so ids repeat with the seed as
// the rest of the content does.
Uuid randomUuid(std::mt19937_64& random) {
    // Bits 12 to 15 are cleared and set to 4, the version digit that opens the third group.
    const std::uint64_t hi = (random() & ~0xF000ull) | 0x4000ull;
    // The top two bits become 10, the standard variant, so the fourth group starts with 8, 9, A or
    // B.
    const std::uint64_t lo = (random() & ~(3ull << 62)) | (2ull << 62);
    // The text takes 36 characters and a terminating zero.
    char text[40];
    std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX", (unsigned long long)(hi >> 32),
                  (unsigned long long)((hi >> 16) & 0xFFFF), (unsigned long long)(hi & 0xFFFF),
                  (unsigned long long)(lo >> 48), (unsigned long long)(lo & 0xFFFFFFFFFFFFull));
    return *Uuid::parse(text);
}

std::string sentence(std::mt19937_64& random, const Language& language, int minWords, int maxWords) {
    const auto& words = *language.words;
    // Both bounds are included, and maxWords must not be below minWords: for 4 and 14 the
    // remainder of 11 is 0 to 10, giving 4 to 14 words.
    const int n = minWords + static_cast<int>(random() % static_cast<unsigned>(maxWords - minWords + 1));
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string word = words[random() % words.size()];
        // Works on a copy, so the list keeps its spelling. Only a to z are raised; a word such as
        // "être" starts with a byte outside that range and stays as it is.
        if (i == 0 && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        if (i && language.spaced) out += ' ';
        out += word;
    }
    out += language.spaced ? "." : "。";
    return out;
}

// Rolls 0 to 81 give English, 82 to 87 German, 88 to 93 French and 94 to 99 Japanese: 82, 6, 6 and
// 6 percent.
const Language& pickLanguage(std::mt19937_64& random) {
    const unsigned roll = random() % 100;
    return roll < 82 ? kLanguages[0] : roll < 88 ? kLanguages[1] : roll < 94 ? kLanguages[2] : kLanguages[3];
}

Transcript makeTranscript(std::mt19937_64& random, long long segments) {
    Transcript t;
    t.id = randomUuid(random);
    const Language& language = pickLanguage(random);
    t.localeID = language.id;
    const unsigned kind = random() % 100;
    // About 15 percent meetings, 45 percent recordings and 40 percent imports. The choice also
    // decides the title's form, the speakers, the track files and the original name below.
    t.source = kind < 15 ? SourceKind::meeting : kind < 60 ? SourceKind::recording : SourceKind::imported;
    // About three years of transcripts; a few share their moment.
    t.created = Date{7.5e8 + static_cast<double>(random() % 94'000'000) + (random() % 4) * 0.25};
    t.title = t.source == SourceKind::imported ? sentence(random, language, 2, 4) : "Meeting " + sentence(random, language, 1, 3);
    double at = 0;
    for (long long i = 0; i < segments; ++i) {
        // Mostly the transcript's language, now and then another one.
        const Language& l = random() % 20 == 0 ? pickLanguage(random) : language;
        Segment s;
        s.id = randomUuid(random);
        // Each segment starts 0 to 0.499 s after the previous end and lasts 2 to 5.999 s, so
        // segments are in order and never overlap.
        s.start = at + (random() % 500) / 1000.0;
        s.end = s.start + 2.0 + (random() % 4000) / 1000.0;
        at = s.end;
        s.text = sentence(random, l, 4, 14);
        if (t.source == SourceKind::meeting) s.speaker = random() % 2 ? Speaker::me : Speaker::others;
        t.segments.push_back(std::move(s));
    }
    // Ends one second after the last segment; a transcript without segments lasts one second.
    t.duration = at + 1.0;
    t.audioFile = "audio.m4a";
    if (t.source == SourceKind::meeting) {
        t.trackFiles = {"me.m4a", "others.m4a"};
        t.trackOffset = (random() % 300) / 1000.0;
    }
    if (t.source == SourceKind::imported) t.originalName = t.title + ".mp3";
    // About one transcript in ten has a summary, dated 600 seconds after its creation.
    if (random() % 10 == 0) {
        t.summary = Summary{sentence(random, language, 20, 40),
                            {sentence(random, language, 5, 10), sentence(random, language, 5, 10)},
                            {sentence(random, language, 4, 8)},
                            Date{t.created.sinceReference + 600}};
    }
    return t;
}

int makeLibrary(const Args& args) {
    const auto root = args.value("--root");
    if (!root) throw std::runtime_error("make-library needs --root DIR");
    const long long count = args.number("--transcripts", 100);
    const long long segments = args.number("--segments", 600);
    const auto seed = static_cast<std::uint64_t>(args.number("--seed", 1));
    // Checked before count is cast to an unsigned size, where -1 would become an enormous number
    // of transcripts.
    if (count < 0 || segments < 0) throw std::runtime_error("counts must not be negative");

    const auto begin = std::chrono::steady_clock::now();
    LibraryStore store{std::filesystem::path(*root)};
    // Atomic because several threads may add their file sizes at the same time.
    std::atomic<std::uint64_t> bytes{0};
    std::mutex failure;
    std::string firstError;
    // Each transcript has its own generator, so the library does not depend on the thread count.
    parallelFor(static_cast<std::size_t>(count), 1, [&] {
        return [&](std::size_t i) {
            // Seed 1 and index 5 give 1000008. Neighbouring seeds share no generator as long as
            // there are at most 1000003 transcripts.
            std::mt19937_64 random(seed * 1'000'003 + i);
            try {
                const Transcript t = makeTranscript(random, segments);
                store.save(t);
                bytes += std::filesystem::file_size(store.folder(t.id) / "transcript.json");
            } catch (const std::exception& e) {
                // Nothing derived from std::exception leaves the callback; the first message is
                // kept under the lock and later ones are dropped.
                std::lock_guard lock(failure);
                if (firstError.empty()) firstError = e.what();
            }
        };
    });
    // Read without the lock, which relies on parallelFor having finished all its calls.
    // Transcripts saved before the failure stay on disk.
    if (!firstError.empty()) throw std::runtime_error(firstError);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    nlohmann::json line = {{"transcripts", count},
                           {"segments", count * segments},
                           {"bytes", bytes.load()},
                           {"write_ms", std::round(ms * 10) / 10}};
    std::cout << line.dump() << std::endl;
    return 0;
}

const Registrar registrar("make-library",
                          "make-library --root DIR --transcripts N --segments S [--seed K]", makeLibrary);

}  // namespace
}  // namespace quillora::bench
