// What the windows use, read and called from QML as the views will.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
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

}  // namespace
}  // namespace quillora
