// What the windows use, read and called from QML as the views will.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QPointer>
#include <QSettings>

#include "app/support/model_harness.h"

namespace quillora {
namespace {

using namespace test;

TEST(QmlTest, TheModelsPropertiesListsAndOperationsWorkFromQml) {
    QSettings("Quillora", "Quillora").setValue("playbackRate", 1.5);
    Harness h;
    QSettings("Quillora", "Quillora").setValue("playbackRate", 1.5);
    const Transcript t = h.addStored("From QML", 100, 3);
    auto& m = h.make();
    EXPECT_FLOAT_EQ(m.player()->rate(), 1.5f) << "the model's player did not take the stored rate";
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("app", &m);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml
        QtObject {
            property int rows: app.library.count
            property string firstId: app.library.idAt(0)
            property int segmentRows: app.segmentModel(firstId).count
            property bool busy: app.isBusy(firstId)
            property bool loaded: app.languagesLoaded
            property string language: app.languageID
            property int hits: 0
            property bool dropped: true
            property string selected: app.selection
            Component.onCompleted: {
                app.search("qml");
                hits = app.searchResults.count;
                dropped = app.handleDrop(["https://example.com/a.mp3"]);
                app.setTitle(firstId, "Renamed in QML");
                app.selection = firstId;
                app.alert = "shown";
                app.alert = "";
            }
        })",
                      QUrl::fromLocalFile("/tmp/model-test.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << "QML errors: " << component.errorString().toStdString();
    EXPECT_EQ(object->property("rows").toInt(), 1);
    EXPECT_EQ(object->property("firstId").toString().toStdString(), t.id.text());
    EXPECT_EQ(object->property("segmentRows").toInt(), 3);
    EXPECT_FALSE(object->property("busy").toBool());
    EXPECT_EQ(object->property("hits").toInt(), 4);  // the title and the three segments
    EXPECT_FALSE(object->property("dropped").toBool());
    EXPECT_EQ(object->property("selected").toString().toStdString(), t.id.text());
    EXPECT_EQ(m.transcript(t.id)->title, "Renamed in QML");
    EXPECT_FALSE(m.alert());
}

// The views' garbage collector deletes what an invokable handed them unless it has a parent; what
// they read through properties stays the model's. None of it may go while the model lives.
TEST(QmlTest, WhatTheModelHandsToTheViewsOutlivesTheirGarbageCollection) {
    Harness h;
    const Transcript t = h.addStored("Kept", 100, 3);
    auto& m = h.make();
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("app", &m);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml
        QtObject {
            property int seen: 0
            Component.onCompleted: {
                const id = app.library.idAt(0);
                seen = app.segmentModel(id).count + app.library.count + app.searchResults.count
                    + (app.recorder ? 1 : 0) + (app.player ? 1 : 0);
            }
        })",
                      QUrl::fromLocalFile("/tmp/model-gc-test.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << "QML errors: " << component.errorString().toStdString();
    EXPECT_EQ(object->property("seen").toInt(), 3 + 1 + 0 + 1 + 1);
    object.reset();

    const QString id = QString::fromStdString(t.id.text());
    const QPointer<QObject> handed[] = {m.segmentModel(id), m.library(), m.searchResults(), m.recorder(), m.player()};
    engine.collectGarbage();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& kept : handed) EXPECT_TRUE(kept) << "the views deleted an object of the model";
    EXPECT_EQ(m.segmentModel(id), handed[0].data()) << "the transcript's segments were made again";
}

// A transcript view asks the model for the jump waiting for it; once taken, showing the
// transcript again finds none, and a new request is a new jump.
TEST(QmlTest, AJumpIsTakenOnceByTheTranscriptItIsFor) {
    Harness h;
    const Transcript a = h.addStored("A", 100, 3);
    const Transcript b = h.addStored("B", 200, 3);
    auto& m = h.make();
    const QString idA = QString::fromStdString(a.id.text());
    const QString idB = QString::fromStdString(b.id.text());
    const QString segment = QString::fromStdString(a.segments[1].id.text());

    EXPECT_FALSE(m.takeJump(idA).isValid()) << "no jump yet";
    m.requestJump(idA, segment);
    EXPECT_FALSE(m.takeJump(idB).isValid()) << "not for another transcript";
    EXPECT_FALSE(m.property("jump").toMap().value("handled").toBool());
    EXPECT_EQ(m.takeJump(idA.toLower()).toString(), segment);
    EXPECT_TRUE(m.property("jump").toMap().value("handled").toBool());
    EXPECT_FALSE(m.takeJump(idA).isValid()) << "carried out already";

    m.requestJump(idA, "");
    const QVariant title = m.takeJump(idA);
    ASSERT_TRUE(title.isValid()) << "a title hit is a jump too";
    EXPECT_EQ(title.toString(), "");
}

// Steps of one transcription may report less than before (a meeting's second track, a model
// download before the recognition); the job's progress stays where it was.
TEST(QmlTest, AJobsProgressNeverGoesBack) {
    Harness h;
    const Transcript t = h.addStored("Talk", 100, 1);
    auto gate = std::make_shared<Gate>();
    auto steps = std::make_shared<std::vector<double>>(std::vector<double>{0.4, 0.2, 0.7, 0.5});
    AppServices s = h.services();
    s.transcribeFile = [gate, steps](const std::filesystem::path&, const std::string&, std::optional<Speaker>,
                                     const ProgressFn& progress, std::stop_token stop) {
        for (double p : *steps) {
            progress(p, "Transcribing…");
            gate->pass(stop);
        }
        return std::vector<Segment>{};
    };
    auto& m = h.make(s);
    m.transcribe(t.id);
    std::vector<double> seen;
    for (std::size_t n = 1; n <= steps->size(); ++n) {
        ASSERT_TRUE(gate->waitEntered(static_cast<int>(n)));
        ASSERT_TRUE(waitUntil([&] { return m.job(t.id) && m.job(t.id)->status == "Transcribing…"; }, 5s));
        // The report before the gate has been handed to the main thread by now.
        QCoreApplication::processEvents();
        seen.push_back(m.job(t.id)->progress);
        gate->release();
    }
    EXPECT_EQ(seen, (std::vector<double>{0.4, 0.4, 0.7, 0.7}));
    ASSERT_TRUE(waitUntil([&] { return !m.isBusy(t.id); }, 5s));
}

}  // namespace
}  // namespace quillora
