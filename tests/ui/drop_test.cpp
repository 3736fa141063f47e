// A file dragged onto the window from a source that offers Copy, Move and Link and proposes
// Move, as a file manager does: the window takes a copy into the library and answers Copy, so
// the source keeps its file. Once from another program onto the real executable (Xvfb, XDND),
// once through the window's own events.
#include <gtest/gtest.h>

#include <optional>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>

#include "app/support/audio_files.h"
#include "engine_qt/support/qt_app.h"
#include "ui/support/window_fixture.h"
#include "ui/support/x_display.h"

namespace quillora {
namespace {

using namespace test;

// Whether a transcript of the library holds `text` and its copied audio.
bool imported(const QString& root, const QByteArray& text) {
    QDirIterator it(root, {QStringLiteral("transcript.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        if (bytes.contains(text) && bytes.contains("\"audioFile\"")) return true;
    }
    return false;
}

// The library's files, for a failure's message.
QString listing(const QString& root) {
    QStringList names;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(root).relativeFilePath(it.next());
    return names.join(QStringLiteral(", "));
}

class DropFromAnotherProgram : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApp(); }
    void TearDown() override {
        if (source_.state() != QProcess::NotRunning) {
            source_.kill();
            source_.waitForFinished();
        }
    }

    QString tool(const XServer& x, const QStringList& arguments) const {
        return QString::fromLatin1(x.run(QStringLiteral("xdotool"), arguments)).trimmed();
    }
    static QRect geometry(const QString& shell) {
        auto value = [&](const char* key) {
            for (const QString& line : shell.split(QLatin1Char('\n')))
                if (line.startsWith(QLatin1String(key) + QLatin1Char('='))) return line.section(QLatin1Char('='), 1).toInt();
            return 0;
        };
        return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    }
    // What follows `prefix` on the source's next line that starts with it; none when the source
    // ended or the guard passed.
    std::optional<QString> nextLine(const QString& prefix) {
        QElapsedTimer guard;
        guard.start();
        for (;;) {
            while (source_.canReadLine()) {
                const QString line = QString::fromLatin1(source_.readLine()).trimmed();
                if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed();
            }
            const qint64 left = kDisplayGuardMs - guard.elapsed();
            if (left <= 0 || !source_.waitForReadyRead(int(left))) return std::nullopt;
        }
    }

    QProcess source_;
};

TEST_F(DropFromAnotherProgram, TheDropAnswersCopyAndTheOriginalStays) {
    XServer x(QStringLiteral("1600x900x24"));
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    QTemporaryDir outside;
    const QString original = outside.filePath(QStringLiteral("Dragged interview.wav"));
    writeTrack(original.toStdString(), 1.0);

    AppOnDisplay app(x, QStringLiteral(QUILLORA_EXECUTABLE), nullptr);
    const QString main = app.window();
    ASSERT_FALSE(main.isEmpty()) << app.process().readAllStandardError().toStdString();
    const QRect target = geometry(tool(x, {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), main}));
    ASSERT_FALSE(target.isEmpty());

    // The source's window away from the application's, in the screen's far corner.
    QProcessEnvironment env = x.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    source_.setProcessEnvironment(env);
    source_.start(QStringLiteral(QUILLORA_DRAG_SOURCE), {original});
    ASSERT_TRUE(source_.waitForStarted());
    ASSERT_TRUE(nextLine(QStringLiteral("ready"))) << "the drag source showed no window";
    const QString window = tool(x, {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--pid"), QString::number(source_.processId())})
                               .section(QLatin1Char('\n'), 0, 0);
    ASSERT_FALSE(window.isEmpty());
    tool(x, {QStringLiteral("windowmove"), QStringLiteral("--sync"), window, QStringLiteral("1460"), QStringLiteral("760")});

    // Press on the source, move over the window's middle until the window answers, release.
    tool(x, {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("1520"), QStringLiteral("820")});
    tool(x, {QStringLiteral("mousedown"), QStringLiteral("1")});
    const QPoint over = target.center();
    tool(x, {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(over.x() + 40), QString::number(over.y())});
    tool(x, {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(over.x()), QString::number(over.y())});
    // Over the source's own window the answer was none; the first answer over the window counts.
    std::optional<QString> answer;
    do answer = nextLine(QStringLiteral("answer"));
    while (answer == QStringLiteral("ignore"));
    EXPECT_EQ(answer.value_or(QStringLiteral("none")).toStdString(), "copy")
        << "what the window answered while the file was over it";
    tool(x, {QStringLiteral("mouseup"), QStringLiteral("1")});

    EXPECT_EQ(nextLine(QStringLiteral("result")).value_or(QStringLiteral("none")).toStdString(), "copy")
        << "what the drop answered";
    EXPECT_TRUE(QFile::exists(original)) << "the source deleted its file: the drop answered Move";
    EXPECT_TRUE(waitUntil([&] { return imported(app.library(), QByteArray("Dragged interview")); },
                          std::chrono::milliseconds(kDisplayGuardMs)))
        << "the dropped file was not imported; the library holds " << listing(app.library()).toStdString()
        << "; stderr: " << app.process().readAllStandardError().toStdString();

    std::vector<std::string> problems;
    app.stop(problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

// The window's answers through its own events, from a source that offers every action and
// proposes Move (Shift held, as a file manager reads it).
class DropOnTheWindow : public WindowTest {};

TEST_F(DropOnTheWindow, EveryStepAnswersCopy) {
    harness->importer->gate.open();
    open();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("proposed move.wav"));
    writeTrack(path.toStdString(), 0.5);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    const QPoint at(window()->width() * 7 / 10, window()->height() / 2);

    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    ASSERT_EQ(enter.proposedAction(), Qt::MoveAction) << "the source does not propose Move";
    QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    // The platform answers with the move that follows the enter, and then with the drop.
    QCoreApplication::sendEvent(window(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    struct Step {
        const char* name;
        QDropEvent* event;
    };
    for (const Step& step : {Step{"move", &move}, Step{"drop", &drop}}) {
        SCOPED_TRACE(step.name);
        QCoreApplication::sendEvent(window(), step.event);
        EXPECT_TRUE(step.event->isAccepted());
        EXPECT_EQ(step.event->dropAction(), Qt::CopyAction);
    }
    EXPECT_TRUE(waitUntil([&] { return !model->transcripts().empty(); }, std::chrono::seconds(15)));
    harness->engine->gate.open();
    waitUntil([&] { return model->runningWorkers() == 0; }, std::chrono::seconds(15));
}

}  // namespace
}  // namespace quillora
