#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QString>

#include "app/scheduler.h"
#include "core/export_format.h"
#include "core/library_store.h"
#include "core/transcript.h"
#include "engine/audio_tools.h"
#include "engine/live_transcriber.h"
#include "engine/qt/player.h"
#include "engine/qt/recorder_control.h"

namespace quillora {

class LibraryLoad;

// Everything the application model reaches outside itself, each with the system's default.
// Tests override single members. Blocking members run on worker threads (they get a stop
// token); the store, clipboard, scheduler and factories are used on the main thread.
struct AppServices {
    using Path = std::filesystem::path;
    // Transcribes one file into segments with `speaker`; the engine is chosen per call.
    using TranscribeFile = std::function<std::vector<Segment>(const Path& file, const std::string& localeID,
                                                              std::optional<Speaker> speaker,
                                                              const ProgressFn& progress, std::stop_token stop)>;
    using ImportAudio = std::function<AudioTools::Imported(const Path& from, const Path& to, std::stop_token stop)>;
    using Mix = std::function<void(const Path& a, const Path& b, double offsetB, const Path& to, std::stop_token stop)>;
    using Compress = std::function<Path(const Path& source, std::stop_token stop)>;
    using Duration = std::function<double(const Path& file)>;
    using Summarize = std::function<Summary(const Transcript& transcript, std::stop_token stop)>;
    using Save = std::function<void(const LibraryStore& store, const Transcript& transcript)>;
    using Remove = std::function<void(const LibraryStore& store, const Uuid& id)>;
    using RecorderFactory = std::function<std::unique_ptr<RecorderControl>()>;

    Path libraryRoot;                                       // LibraryStore::defaultRoot()
    // The library being read already (main starts it early); none: read when the model is made.
    std::shared_ptr<LibraryLoad> libraryLoad;
    std::function<std::vector<std::string>()> supportedLanguages;  // Engine::supportedLocaleIDs
    std::function<std::string()> currentLocale;             // Locales::currentLocaleID
    // The current locale, then the entries of $LANGUAGE (colon-separated), normalised.
    std::function<std::vector<std::string>()> preferredLanguages;
    TranscribeFile transcribeFile;  // the speech analyser when available, else the older recogniser
    ImportAudio importAudio;        // AudioTools::importAudio
    Mix mix;                        // AudioTools::mix
    Compress compress;              // AudioTools::compressRecording
    Duration duration;              // AudioTools::duration
    Summarize summarize;            // the local language model, or EngineError::failed(reason)
    Save save;                      // LibraryStore::save
    Remove remove;                  // LibraryStore::deleteTranscript
    std::function<void(const QString&)> setClipboard;  // QGuiApplication::clipboard()
    // The bytes of an export (Exporter::data); throws when a PDF cannot be made.
    std::function<std::string(const Transcript&, ExportFormat)> exportData;
    std::shared_ptr<Scheduler> scheduler;               // Scheduler::timers()
    RecorderFactory makeRecorder;                       // defaultRecorderFactory()
    Player::BackendFactory playerBackend;               // empty: the player's own back end
    int engineRunLimit = 2;  // engine runs at once; more wait for a free place
    int importLimit = 2;     // imports at once

    // The system's services.
    static AppServices defaults();
    // The recorder every default-made model gets; main sets the real one before making the model.
    static void setDefaultRecorderFactory(RecorderFactory factory);
    static RecorderFactory defaultRecorderFactory();
};

}  // namespace quillora
