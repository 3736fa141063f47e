// Playback benchmark: plays a file through the player on the sound server (PULSE_SERVER or the
// session's) and compares how far the position moved with the time that passed.
#ifdef QUILLORA_BENCH_WITH_QT
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "command.h"
#include "engine/qt/player.h"

namespace quillora::bench {
namespace {

int play(const Args& args) {
    if (args.positional().empty()) {
        std::cerr << "usage: play FILE [--rate R] [--seconds S] [--from T]\n";
        return 2;
    }
    static int argc = 1;
    static char name[] = "quillora-bench";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The player keeps its rate in the user defaults: keep the user's own out of this.
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());

    const double seconds = args.real("--seconds", 10);
    Player player;
    player.setRate(static_cast<float>(args.real("--rate", 1)));
    player.load(std::filesystem::path(args.positional()[0]));
    const double from = args.real("--from", 0);
    player.play(from);

    // From the first position that moved (the output's buffer is filled) to the last one seen.
    QElapsedTimer clock;
    clock.start();
    double startMedia = -1, startWall = 0, lastMedia = 0, lastWall = 0;
    const double startAt = player.time();
    const bool trace = args.has("--trace");  // every change of the position, on stderr
    while (player.isPlaying() && clock.elapsed() < static_cast<qint64>((seconds + 2) * 1000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
        const double t = player.time();
        const double now = clock.nsecsElapsed() / 1e9;
        if (startMedia < 0) {
            if (t > startAt) startMedia = t, startWall = now;
            continue;
        }
        if (t != lastMedia) {
            lastMedia = t, lastWall = now;
            if (trace) std::cerr << now << " " << t << "\n";
        }
        if (now - startWall >= seconds) break;
    }
    player.pause();
    const double media = startMedia < 0 ? 0 : lastMedia - startMedia;
    const double wall = startMedia < 0 ? 0 : lastWall - startWall;
    nlohmann::json out{{"media_s", media}, {"wall_s", wall}, {"ratio", wall > 0 ? media / wall : 0.0}};
    out["error"] = player.error().isEmpty() ? nlohmann::json(nullptr) : nlohmann::json(player.error().toStdString());
    std::cout << out.dump() << std::endl;
    return player.error().isEmpty() && wall > 0 ? 0 : 1;
}

const Registrar playCommand("play", "play FILE [--rate R] [--seconds S] [--from T]", play);

}  // namespace
}  // namespace quillora::bench
#endif
