// Import of files one after another, each transcribed before the next, and drops.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "app/support/audio_files.h"
#include "app/support/model_harness.h"

namespace quillora {
namespace {

using namespace test;

// Follows files from the import call or a drop through the importer and the engine to a saved
// transcript. The scripted importer and engine each stop at a gate, so a test can hold the work at
// a known point, look at the model, and then let one call or all of them go on. Tests that need
// real decoding switch the importer to real files, which they write into a temporary folder of
// their own. Files of one import call are expected one after another, while dropped files run side
// by side.
class ImportTest : public ::testing::Test {
public:
    Harness h;
    QTemporaryDir sources;
    std::filesystem::path source(const std::string& name) {
        return std::filesystem::path(sources.path().toStdString()) / name;
    }
    AppModel& m() { return h.model(); }
    // A library folder that does not exist yet counts as empty, because the directory iterator
    // would throw on it. The order of the names is whatever the file system gives, so compare more
    // than one only after sorting.
    std::vector<std::string> folderNames() {
        std::vector<std::string> out;
        if (!std::filesystem::exists(h.root())) return out;
        for (const auto& e : std::filesystem::directory_iterator(h.root())) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(ImportTest, FilesGoOneAfterAnotherEachTranscribedBeforeTheNext) {
    h.make();
    // The importer is scripted here, so these paths need not exist. Only the last extension is cut
    // for the title: "Interview.final.m4a" becomes "Interview.final", and "notes" stays as it is.
    m().importFiles(std::vector<std::filesystem::path>{"/music/Interview.final.m4a", "/music/notes"});
    EXPECT_TRUE(m().transcripts().empty()) << "importFiles must return before it starts";
    // With the importer held at its gate, the transcript seen below is the stub: listed, selected
    // and saved, but without audio yet.
    ASSERT_TRUE(h.importer->gate.waitEntered(1));
    ASSERT_EQ(m().transcripts().size(), 1u);
    const Transcript first = m().transcripts().front();
    EXPECT_EQ(first.title, "Interview.final");
    EXPECT_EQ(first.originalName, "Interview.final.m4a");
    EXPECT_EQ(first.source, SourceKind::imported);
    EXPECT_TRUE(first.needsTranscription);
    EXPECT_EQ(m().selection(), first.id);
    EXPECT_EQ(m().job(first.id)->status, "Reading the audio…");
    EXPECT_FALSE(m().canCancelJob(first.id)) << "an import's job offered a cancel";
    EXPECT_EQ(h.store->savesOf(first.id), 1) << "the stub was not saved before the slow work";
    bool done = false;
    m().transcribe(first.id, [&] { done = true; });
    EXPECT_TRUE(done) << "a transcribe during the import must return at once";

    // Lets just the first import through. The engine's gate is still shut, so the first
    // transcription hangs while the importer's call count is checked.
    h.importer->gate.release(1);
    ASSERT_TRUE(h.engine->gate.waitEntered(1)) << "the first file was not transcribed";
    EXPECT_EQ(h.importer->calls.load(), 1) << "the second import started before the first transcription ended";
    EXPECT_EQ(m().transcript(first.id)->audioFile, "audio.m4a");
    EXPECT_EQ(m().transcript(first.id)->duration, 12.5);
    // The engine must be given the file in the transcript's own library folder, not the source the
    // user picked.
    EXPECT_EQ(h.engine->callsCopy()[0].file, h.folder(first.id) / "audio.m4a");

    h.engine->gate.release(1);
    ASSERT_TRUE(h.importer->gate.waitEntered(2));
    ASSERT_EQ(m().transcripts().size(), 2u);
    // The newest transcript comes first, so the second file is now at the front.
    EXPECT_EQ(m().transcripts().front().title, "notes");
    EXPECT_EQ(m().transcripts().front().originalName, "notes");
    h.importer->gate.open();
    h.engine->gate.open();
    // No running worker alone could also be true for a moment between two files; the second engine
    // call shows that the queue reached its end.
    ASSERT_TRUE(waitUntil([&] { return m().runningWorkers() == 0 && h.engine->callsCopy().size() == 2; }, 15s));
    EXPECT_FALSE(m().alert());
}

TEST_F(ImportTest, BadFilesGiveTheAlertQuicklyAndTheQueueGoesOn) {
    h.importer->real = true;
    h.engine->gate.open();
    h.make();
    std::ofstream(source("notes.txt")) << "just some words, no sound at all\n";
    std::filesystem::create_directories(source("a folder.m4a"));
    // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
    // An importer that simply opened it would hang the queue.
    ASSERT_EQ(::mkfifo(source("pipe.mp3").c_str(), 0600), 0);
    writeTrack(source("good.wav"), 1.0);
    std::vector<std::string> alerts;
    // The signal also comes when an alert is cleared, so only set values are kept. They are
    // collected as they come because the model holds one alert at a time.
    QObject::connect(&m(), &AppModel::alertChanged, [&] {
        if (m().alert()) alerts.push_back(*m().alert());
    });
    const auto begin = std::chrono::steady_clock::now();
    // The good file goes last, so its transcription proves that the queue got past all four bad
    // ones. /dev/zero never reaches an end when read.
    m().importFiles(std::vector<std::filesystem::path>{source("notes.txt"), source("a folder.m4a"), source("pipe.mp3"),
                                                       "/dev/zero", source("good.wav")});
    ASSERT_TRUE(waitUntil([&] { return h.engine->callsCopy().size() == 1 && m().runningWorkers() == 0; }, 20s))
        << "the queue stopped at a bad file";
    // Shorter than the wait above, so an import that blocks for a while and then recovers still
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s) << "a FIFO or a device blocked the import";
    ASSERT_EQ(alerts.size(), 4u);
    const char* names[] = {"notes.txt", "a folder.m4a", "pipe.mp3", "zero"};
    // A search that may only match at position 0 is a test for the prefix; the reason after it is
    // left open. The alert names the last part of the path, so /dev/zero appears as "zero".
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(alerts[static_cast<std::size_t>(i)].rfind(std::string(names[i]) + " could not be imported: ", 0), 0u)
            << alerts[static_cast<std::size_t>(i)];
    ASSERT_EQ(m().transcripts().size(), 1u) << "a failed import left its transcript";
    EXPECT_EQ(m().transcripts().front().title, "good");
    EXPECT_EQ(folderNames(), std::vector<std::string>{m().transcripts().front().id.text()})
        << "a failed import left its folder";
    EXPECT_TRUE(std::filesystem::exists(source("good.wav"))) << "the source of an import was deleted";
}

TEST_F(ImportTest, ANameThatIsNoUtf8IsOpenedByItsBytesAndShownReadably) {
    h.importer->real = true;
    h.engine->gate.open();
    h.make();
    // Neither byte can occur in UTF-8, and each becomes one replacement character in the title,
    // hence two below. A hex escape takes in every hex digit after it: it ends here only because
    // "n" is none, so a name going on with a to f would change the byte.
    const std::string bytes = "bad\xff\xfename";
    const std::filesystem::path file = source(bytes + ".wav");
    writeTrack(file, 1.0);
    ASSERT_TRUE(std::filesystem::exists(file));
    // The percent escapes of the system's bytes, as a file manager hands them over in a drop.
    const QUrl dropped = QUrl::fromEncoded("file://" + QByteArray::fromStdString(file.native()).toPercentEncoding("/"));
    struct Case {
        const char* route;
        std::function<void()> import;
    };
    const Case cases[] = {
        {"paths", [&] { m().importFiles(std::vector<std::filesystem::path>{file}); }},
        {"file URLs", [&] { m().importFiles(QList<QUrl>{dropped}); }},
        {"drop", [&] { EXPECT_TRUE(m().handleDrop({dropped})); }},
    };
    // The same file is imported once by each route, and each time a new transcript is expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const std::size_t before = m().transcripts().size();
        c.import();
        // The transcript is listed before its audio is read, so the count alone would be met too
        // early; the workers and the job must have ended as well.
        ASSERT_TRUE(waitUntil([&] { return m().transcripts().size() == before + 1 && m().runningWorkers() == 0 &&
                                           !m().isBusy(m().transcripts().front().id); },
                              20s));
        // The alert is read only when the check fails, which is when there is one.
        EXPECT_FALSE(m().alert()) << *m().alert();
        const Transcript& t = m().transcripts().front();
        EXPECT_EQ(t.title, "bad\uFFFD\uFFFDname");
        EXPECT_EQ(t.originalName, "bad\uFFFD\uFFFDname.wav");
        ASSERT_TRUE(t.audioFile) << "the file was not read";
        // The track written is 1.0 s long; the margin allows for a slightly shorter decoded
        // length.
        EXPECT_GT(t.duration, 0.9);
        ASSERT_TRUE(h.store->lastSaved(t.id));
        EXPECT_EQ(h.store->lastSaved(t.id)->title, t.title);
        // Keeps an alert from one route from failing the next one too.
        m().setAlert(std::nullopt);
    }
    EXPECT_TRUE(std::filesystem::exists(file)) << "the source of an import was deleted";
}

TEST_F(ImportTest, DeletedWhileReadingEndsSilentlyWithoutAFolder) {
    h.make();
    m().importFiles(std::vector<std::filesystem::path>{"/music/a.m4a", "/music/b.m4a"});
    ASSERT_TRUE(h.importer->gate.waitEntered(1));
    const Uuid first = m().transcripts().front().id;
    m().deleteTranscript(first);
    // Calls at the gate are counted from 0, so this is the first import.
    EXPECT_TRUE(h.importer->gate.stopRequested(0)) << "the deletion did not stop the import";
    ASSERT_TRUE(h.importer->gate.waitEntered(2)) << "the queue stopped after a deleted import";
    EXPECT_FALSE(m().alert());
    EXPECT_FALSE(std::filesystem::exists(h.folder(first)));
    EXPECT_EQ(h.engine->gate.entered(), 0) << "a deleted import was transcribed";
    h.importer->gate.open();
    h.engine->gate.open();
}

TEST_F(ImportTest, AFolderALateWriteRecreatesForADeletedImportIsRemoved) {
    // The importer carries on after the stop request, like a writer that notices it too late.
    h.importer->ignoresStop = true;
    h.make();
    m().importFiles(std::vector<std::filesystem::path>{"/music/slow.m4a"});
    ASSERT_TRUE(h.importer->gate.waitEntered(1));
    const Uuid id = m().transcripts().front().id;
    m().deleteTranscript(id);
    // The deletion removes the folder at once. The same check after the worker has ended is the
    // one that catches a folder made again by the late write.
    EXPECT_FALSE(std::filesystem::exists(h.folder(id)));
    h.importer->gate.open();  // the writer finishes its file into a re-made folder
    ASSERT_TRUE(waitUntil([&] { return m().runningWorkers() == 0; }, 15s));
    EXPECT_FALSE(std::filesystem::exists(h.folder(id))) << "the late write left a folder without a transcript";
    EXPECT_FALSE(m().alert());
    EXPECT_TRUE(m().transcripts().empty());
}

TEST_F(ImportTest, OnlyLocalFileUrlsOfADropAreUsedEachOnItsOwn) {
    h.make();
    struct Case {
        const char* fault;
        QList<QUrl> urls;
        bool taken;
        int imports;
    };
    const Case cases[] = {
        {"an empty drop was taken", {}, false, 0},
        {"a remote address was fetched", {QUrl("https://example.com/talk.mp3")}, false, 0},
        {"a local file next to a remote one was lost",
         {QUrl("http://example.com/a.mp3"), QUrl::fromLocalFile("/music/one.m4a")}, true, 1},
        {"two dropped files waited for each other",
         {QUrl::fromLocalFile("/music/two.m4a"), QUrl::fromLocalFile("/music/three.m4a")}, true, 2},
    };
    // Transcripts add up over the cases, as nothing is deleted between them: 0, 0, 1, then 3.
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(m().handleDrop(c.urls), c.taken);
        expected += c.imports;
        // Waits for the listed transcripts and not for finished imports, as the importer's gate is
        // still shut. The third is listed although only two imports may run.
        ASSERT_TRUE(waitUntil([&] { return static_cast<int>(m().transcripts().size()) == expected; }, 15s));
    }
    // Dropped files are imported side by side (two at once), not one after another.
    EXPECT_TRUE(waitUntil([&] { return h.importer->gate.entered() == 2; }, 15s));
    // A condition that is never met makes this a fixed pause of 150 ms, time for a third import to
    // start if it could.
    waitUntil([] { return false; }, 150ms);
    EXPECT_EQ(h.importer->gate.entered(), 2) << "a third import ran beside two others";
    h.importer->gate.open();
    h.engine->gate.open();
    ASSERT_TRUE(waitUntil([&] { return m().runningWorkers() == 0 && h.engine->callsCopy().size() == 3; }, 15s));
}

}  // namespace
}  // namespace quillora
