/*
 * Supplies the working set of functions through which the model reaches storage, audio tools,
 * engines, clipboard and recorder. Most entries made by defaults() simply forward to another
 * class, but transcription and summaries check what is available on each call, not when the set is
 * built. The recorder factory is kept once for the whole process and copied into each set, so it
 * has to be registered before defaults() runs; otherwise that set gets a recorder that refuses to
 * start.
 */
#include "app/app_services.h"

#include <cstdlib>
#include <sstream>

#include <QClipboard>
#include <QGuiApplication>

#include "core/exporter.h"
#include "core/locales.h"
#include "engine/audio_tools.h"
#include "engine/engine.h"
#include "engine/engine_error.h"
#include "engine/legacy_engine.h"
#include "engine/model_summarizer.h"
#include "engine/modern_engine.h"
#include "engine/summarizer.h"

namespace quillora {

namespace {

// Stands in until main sets the real recorder: it never starts, so nothing is ever half-made.
class NoRecorder : public RecorderControl {
public:
    bool canRecordMeeting() const override { return false; }
    // The error is set before done runs, so the callback can already read it.
    void start(const std::filesystem::path&, const std::string&, bool, std::function<void(bool)> done) override {
        setError(QStringLiteral("Recording is not available."));
        done(false);
    }
    // As in start and cancel, the callback runs inside the call itself, before it returns.
    void stop(std::function<void(std::optional<RecorderResult>)> done) override { done(std::nullopt); }
    void cancel(std::function<void()> done) override { done(); }
    void pause() override {}
    void resume() override {}
};

// A static inside the function is built on first use, so it is ready however early it is asked
// for. It starts empty, which means no factory was set.
AppServices::RecorderFactory& recorderFactory() {
    static AppServices::RecorderFactory factory;
    return factory;
}

// Lists the current locale first, then the LANGUAGE entries in order, with duplicates kept.
// "de_DE.UTF-8:C:fr" adds the normalised forms of "de_DE" and "fr".
std::vector<std::string> preferred() {
    std::vector<std::string> out{Locales::currentLocaleID()};
    if (const char* language = std::getenv("LANGUAGE")) {
        std::stringstream in(language);
        std::string entry;
        while (std::getline(in, entry, ':')) {
            // Cuts the encoding or modifier: "ca_ES@valencia" becomes "ca_ES". With neither sign,
            // find_first_of gives npos and the entry stays whole.
            entry = entry.substr(0, entry.find_first_of(".@"));
            // "C" and "POSIX" name no language, and a doubled colon gives an empty entry.
            if (entry.empty() || entry == "C" || entry == "POSIX") continue;
            out.push_back(Locales::normalize(entry));
        }
    }
    return out;
}

}  // namespace

void AppServices::setDefaultRecorderFactory(RecorderFactory factory) { recorderFactory() = std::move(factory); }

// Returns a copy, so a factory registered later does not reach service sets already made.
AppServices::RecorderFactory AppServices::defaultRecorderFactory() {
    if (recorderFactory()) return recorderFactory();
    return [] { return std::make_unique<NoRecorder>(); };
}

AppServices AppServices::defaults() {
    AppServices s;
    s.libraryRoot = LibraryStore::defaultRoot();
    s.supportedLanguages = [] { return Engine::supportedLocaleIDs(); };
    s.currentLocale = [] { return Locales::currentLocaleID(); };
    s.preferredLanguages = preferred;
    s.transcribeFile = [](const Path& file, const std::string& localeID, std::optional<Speaker> speaker,
                          const ProgressFn& progress, std::stop_token stop) {
        // The engine is chosen when the track starts.
        if (ModernEngine::available()) return ModernEngine::transcribeFile(file, localeID, speaker, progress, stop);
        // Needed only on the older path, and asked for before that engine starts; the stop token
        // is passed along so the request can be given up.
        Engine::ensureLegacyPermission(stop);
        return LegacyEngine::transcribeFile(file, localeID, speaker, progress, stop);
    };
    s.importAudio = [](const Path& from, const Path& to, std::stop_token stop) {
        return AudioTools::importAudio(from, to, stop);
    };
    s.mix = [](const Path& a, const Path& b, double offset, const Path& to, std::stop_token stop) {
        AudioTools::mix(a, b, offset, to, stop);
    };
    s.compress = [](const Path& source, std::stop_token stop) { return AudioTools::compressRecording(source, stop); };
    s.duration = [](const Path& file) { return AudioTools::duration(file); };
    s.summarize = [](const Transcript& t, std::stop_token stop) {
        // Thrown on the worker, the reason reaches the completion in AppModel::summarize as its
        // error.
        if (auto reason = Summarizer::unavailableReason()) throw EngineError::failed(*reason);
        return ModelSummarizer::run(t, stop);
    };
    s.save = [](const LibraryStore& store, const Transcript& t) { store.save(t); };
    s.remove = [](const LibraryStore& store, const Uuid& id) { store.deleteTranscript(id); };
    s.setClipboard = [](const QString& text) {
        // Without a clipboard the text is dropped silently.
        if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(text);
        }
    };
    s.exportData = [](const Transcript& t, ExportFormat format) { return Exporter::data(t, format); };
    s.scheduler = Scheduler::timers();
    s.makeRecorder = defaultRecorderFactory();
    return s;
}

}  // namespace quillora
