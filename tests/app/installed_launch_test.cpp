// The application as built and as installed to a prefix: it starts and draws its window from
// either, whatever folder it is started from; a launch that hands its files over needs nothing
// of the window part.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/support/audio_files.h"
#include "engine_qt/support/qt_app.h"

namespace quillora {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// The run path entries of an ELF file as the loader reads them (an empty one is the current
// folder); nullopt when readelf could not read it.
std::optional<std::vector<std::string>> runPaths(const fs::path& file) {
    FILE* readelf = ::popen(("readelf -d '" + file.string() + "' 2>&1").c_str(), "r");
    if (!readelf) return std::nullopt;
    bool read = false;
    std::vector<std::string> entries;
    char text[4096];
    while (std::fgets(text, sizeof text, readelf)) {
        const std::string line(text);
        if (line.find("Dynamic section") != std::string::npos) read = true;
        const auto open = line.find("path: [");
        if (open == std::string::npos) continue;
        const std::string paths = line.substr(open + 7, line.rfind(']') - open - 7);
        std::size_t begin = 0;
        for (std::size_t end; (end = paths.find(':', begin)) != std::string::npos; begin = end + 1)
            entries.push_back(paths.substr(begin, end - begin));
        entries.push_back(paths.substr(begin));
    }
    ::pclose(readelf);
    if (!read) return std::nullopt;
    return entries;
}

class InstalledLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        ASSERT_TRUE(base_.isValid());
        prefix_ = fs::path(base_.filePath(QStringLiteral("prefix")).toStdString());
        root_ = base_.filePath(QStringLiteral("Library"));
        runtime_ = base_.filePath(QStringLiteral("run"));
        elsewhere_ = base_.filePath(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkpath(runtime_));
        QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(QDir().mkpath(elsewhere_));
        // A folder holding files named like the libraries the application needs: a program that
        // searched the current folder would load one of these instead and fail to start.
        for (const char* name : {"libstdc++.so.6", "libuuid.so.1", "libicuuc.so.72", "libQt6Core.so.6", "libQt6Quick.so.6",
                                 "libquillora_model.so", "libquillora_window.so"})
            std::ofstream(elsewhere_.toStdString() + "/" + name) << "not a library";
        writeTrack(elsewhere_.toStdString() + "/clip.wav", 1.0);
        // The channel's name as the executable derives it.
        qputenv("XDG_RUNTIME_DIR", runtime_.toUtf8());
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env_.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quillora.start.info=true"));
        env_.insert(QStringLiteral("QUILLORA_LIBRARY"), root_);
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), base_.filePath(QStringLiteral("config")));
        env_.insert(QStringLiteral("XDG_DATA_HOME"), base_.filePath(QStringLiteral("data")));
    }

    // As a packager would: the build's own install rules into a prefix of this test.
    void install() {
        QProcess cmake;
        cmake.start(QStringLiteral(QUILLORA_CMAKE), {QStringLiteral("--install"), QStringLiteral(QUILLORA_BUILD_FOLDER),
                                                     QStringLiteral("--prefix"), QString::fromStdString(prefix_.string())});
        ASSERT_TRUE(cmake.waitForFinished(-1));
        ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAllStandardError().toStdString();
    }
    fs::path installed() const { return prefix_ / "bin" / "quillora"; }

    std::unique_ptr<QProcess> launch(const fs::path& program, const QStringList& arguments = {}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env_);
        p->setWorkingDirectory(elsewhere_);
        p->start(QString::fromStdString(program.string()), arguments);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    // Waits with the event loop running (this process may be the one answering).
    static bool finished(QProcess& p, std::chrono::milliseconds limit) {
        return waitUntil([&] { return p.state() == QProcess::NotRunning; }, limit);
    }

    QTemporaryDir base_;
    fs::path prefix_;
    QString root_, runtime_, elsewhere_;
    QProcessEnvironment env_;
};

TEST_F(InstalledLaunch, NoProgramOrPartLooksForItsLibrariesInTheCurrentFolder) {
    install();
    std::vector<fs::path> files{QUILLORA_EXECUTABLE};
    for (const fs::path folder : {fs::path(QUILLORA_BUILD_FOLDER), prefix_ / "bin", prefix_ / "lib" / "quillora"})
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".so" || entry.path().parent_path().filename() == "bin") files.push_back(entry.path());
    ASSERT_GE(files.size(), 6u) << "the build and the prefix hold the executable and the application's parts";
    for (const fs::path& file : files) {
        const auto entries = runPaths(file);
        ASSERT_TRUE(entries) << file << " could not be read";
        for (const std::string& entry : *entries)
            EXPECT_TRUE(entry.rfind('/', 0) == 0 || entry.rfind("$ORIGIN", 0) == 0)
                << file << " looks for libraries in \"" << entry << "\", relative to the current folder";
    }
}

TEST_F(InstalledLaunch, TheApplicationDrawsItsWindowFromTheBuildAndFromAnInstallAndEndsOnSigterm) {
    install();
    for (const fs::path& program : {fs::path(QUILLORA_EXECUTABLE), installed()}) {
        SCOPED_TRACE(program.string());
        auto app = launch(program);
        QByteArray said;
        const bool drawn = waitUntil([&] {
            said += app->readAllStandardError();
            return said.contains("quillora.start: frame") || app->state() == QProcess::NotRunning;
        }, 120s);
        ASSERT_TRUE(drawn && app->state() == QProcess::Running) << said.toStdString();
        EXPECT_TRUE(said.contains("quillora.start: model 0")) << said.toStdString();
        app->terminate();
        ASSERT_TRUE(finished(*app, 60s));
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app->exitCode(), 0) << (said + app->readAllStandardError()).toStdString();
    }
}

TEST_F(InstalledLaunch, ALaunchThatHandsItsFilesOverNeedsNoWindowPart) {
    install();
    const fs::path windowPart = prefix_ / "lib" / "quillora" / "libquillora_window.so";
    ASSERT_TRUE(fs::remove(windowPart));
    {
        // This test holds the library and answers as a running instance would.
        InstanceLock lock(root_.toStdString());
        ASSERT_TRUE(lock.acquired());
        InstanceChannel channel(InstanceChannel::nameFor(lock.root()));
        ASSERT_TRUE(channel.listen());
        QSignalSpy files(&channel, &InstanceChannel::filesReceived);
        auto second = launch(installed(), {QStringLiteral("clip.wav")});
        ASSERT_TRUE(finished(*second, 60s));
        EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
        ASSERT_EQ(files.count(), 1);
        EXPECT_EQ(files[0][0].value<Paths>(), Paths{fs::path(elsewhere_.toStdString()) / "clip.wav"});
    }
    // The same install without the library held: the window part is missing indeed.
    auto first = launch(installed());
    ASSERT_TRUE(finished(*first, 120s));
    EXPECT_EQ(first->exitCode(), 1);
    const std::string said = first->readAllStandardError().toStdString();
    EXPECT_NE(said.find("the window could not be loaded"), std::string::npos) << said;
}

}  // namespace
}  // namespace quillora
