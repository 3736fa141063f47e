// Settings and support: the language states, the engine and summary lines, the exact mail links.
#include <QDesktopServices>
#include <QTest>

#include "app/support/model_harness.h"
#include "ui/support/ui_harness.h"

namespace quillora::test {
namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void handle(const QUrl& url) { urls << url; }
};

class SettingsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        harness = std::make_unique<Harness>();
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "handle");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
        UiTest::TearDown();
        harness.reset();
    }
    void openWith(bool loadLanguages) {
        model = &harness->make();
        if (loadLanguages) {
            model->loadLanguages();
            ASSERT_TRUE(waitUntil([this] { return model->languagesLoaded(); }, std::chrono::seconds(5)));
        }
        model->setShowSettings(true);
        create("SettingsWindow.qml", {{"model", QVariant::fromValue(model)}});
        spin(std::chrono::milliseconds(20));
    }

    std::unique_ptr<Harness> harness;
    AppModel* model = nullptr;
    UrlCatcher catcher;
};

TEST_F(SettingsTest, FixedSizeWindowWithItsLines) {
    openWith(false);
    EXPECT_EQ(window()->size(), QSize(500, 600));
    EXPECT_EQ(window()->minimumSize(), QSize(500, 600));
    EXPECT_EQ(window()->maximumSize(), QSize(500, 600));
    EXPECT_TRUE(shown("settingsLanguagesLoading"));
    EXPECT_EQ(text("speechEngine"), "PocketSphinx, on this device");
    EXPECT_EQ(text("supportAddress"), QStringLiteral(QUILLORA_SUPPORT_EMAIL));
    EXPECT_EQ(text("version"), QStringLiteral(QUILLORA_VERSION));
    EXPECT_FALSE(text("summariesLine").isEmpty());

    click(find("doneButton"));
    EXPECT_FALSE(model->showSettings());
}

TEST_F(SettingsTest, LanguagesLoadedChoosingWritesTheSetting) {
    openWith(true);
    EXPECT_FALSE(shown("settingsLanguagesLoading"));
    QQuickItem* picker = find("settingsLanguagePicker");
    ASSERT_TRUE(picker && picker->isVisible());
    const int count = picker->property("count").toInt();
    ASSERT_EQ(count, 3);
    const int current = picker->property("currentIndex").toInt();
    ASSERT_GE(current, 0) << "the chosen language is not shown";
    EXPECT_EQ(picker->property("currentValue").toString(), QString::fromStdString(model->languageID()));
    EXPECT_FALSE(picker->property("displayText").toString().isEmpty());
    const int other = (current + 1) % count;
    picker->setProperty("currentIndex", other);
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, other));
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(QString::fromStdString(model->languageID()), picker->property("currentValue").toString());
}

TEST_F(SettingsTest, LoadedButNoneOfferedShowsTheNoLanguageSentence) {
    harness->languages.clear();
    openWith(true);
    EXPECT_FALSE(shown("settingsLanguagesLoading")) << "loading forever";
    EXPECT_TRUE(shown("settingsNoLanguage"));
    EXPECT_EQ(text("settingsNoLanguage"),
              "No language can be transcribed on this device without the internet, so there is no live transcript. "
              "Recording still works and is saved.");
}

TEST_F(SettingsTest, MailLinksAreExact) {
    openWith(false);
    click(find("requestFeature"));
    click(find("writeToSupport"));
    ASSERT_EQ(catcher.urls.size(), 2);
    const QString v = QStringLiteral(QUILLORA_VERSION);
    const QString address = QStringLiteral(QUILLORA_SUPPORT_EMAIL);
    EXPECT_EQ(catcher.urls[0].toString(QUrl::FullyEncoded),
              "mailto:" + address + "?subject=Quillora%20" + v + ":%20a%20feature%20I%20would%20like" +
                  "&body=Hello,%0A%0AI%20would%20like%20Quillora%20to%E2%80%A6%0A%0A(Quillora%20" + v + "%20on%20Linux)");
    EXPECT_EQ(catcher.urls[1].toString(QUrl::FullyEncoded), "mailto:" + address);
}

}  // namespace
}  // namespace quillora::test

#include "settings_test.moc"
