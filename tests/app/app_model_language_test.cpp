// The language setting: its first value, the list from the engines, and what is stored.
#include <gtest/gtest.h>

#include <QSettings>

#include <cstdlib>

#include "app/support/model_harness.h"

namespace quillora {
namespace {

using namespace test;

// Checks the language setting against a settings store and the process's locale variables. The
// table test seeds both, builds a model, reads the setting before the engines' list is loaded,
// then loads the list and compares the choice and the stored value. The second test assigns the
// setting directly and counts notifications. The variables are process-wide, so the table test
// resets the two it varies at its end; a null value removes a variable instead of leaving it
// empty.
void setEnv(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(LanguageTest, TheListBringsTheSettingIntoLine) {
    struct Case {
        const char* fault;
        const char* stored;  // none: nothing stored
        std::vector<std::string> offered;
        const char* lang;
        const char* language;  // $LANGUAGE
        std::string expected;
        const char* storedAfter;  // none: still nothing stored
    };
    // In the second row fr-FR is stored but not offered, so the locale decides: de_AT has no exact
    // match among en-US and de-DE, and de-DE wins on the language alone and replaces the stored
    // value.
    const Case cases[] = {
        {"a stored en_GB is not normalised to the offered en-GB", "en_GB", {"en-US", "en-GB"}, "en_US.UTF-8", nullptr,
         "en-GB", "en-GB"},
        {"a language not offered is kept instead of the best match for the locale", "fr-FR", {"en-US", "de-DE"},
         "de_AT.UTF-8", nullptr, "de-DE", "de-DE"},
        {"the preferred languages of LANGUAGE are ignored", nullptr, {"fr-FR", "de-DE"}, "en_US.UTF-8", "de_DE:fr",
         "de-DE", "de-DE"},
        {"without any match the first language by name (in Japanese) is not taken", nullptr, {"fr-FR", "de-DE"},
         "ja_JP.UTF-8", nullptr, "de-DE", "de-DE"},
        {"a locale of C has no fallback", nullptr, {"en-GB", "de-DE"}, "C", nullptr, "en-GB", "en-GB"},
        {"an empty engine list overwrites the stored choice", "de-DE", {}, "de_DE.UTF-8", nullptr, "en-US", "de-DE"},
        {"an empty engine list stores en-US although the user chose nothing", nullptr, {}, "de_DE.UTF-8", nullptr,
         "en-US", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Harness h;
        if (c.stored) QSettings("Quillora", "Quillora").setValue("language", c.stored);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so a value inherited from the shell
        // would override the case's locale.
        setEnv("LC_ALL", nullptr);
        setEnv("LC_MESSAGES", nullptr);
        setEnv("LANG", c.lang);
        setEnv("LANGUAGE", c.language);
        h.languages = c.offered;
        AppServices s = h.services();
        const AppServices system = AppServices::defaults();
        // Only these two services come from the system defaults, so that the locale follows the
        // variables set above; the rest stay the harness's.
        s.currentLocale = system.currentLocale;
        s.preferredLanguages = system.preferredLanguages;
        auto& m = h.make(std::move(s));
        if (c.stored) {
            EXPECT_EQ(m.languageID(), c.stored) << "before the list, the stored text exactly as stored";
        } else {
            EXPECT_EQ(m.languageID(), Locales::normalize(Locales::currentLocaleID()));
            EXPECT_FALSE(QSettings("Quillora", "Quillora").contains("language")) << "the first value was written";
        }
        EXPECT_FALSE(m.languagesLoaded());
        bool done = false;
        m.loadLanguages([&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }, 15s));
        EXPECT_TRUE(m.languagesLoaded());
        EXPECT_EQ(m.languages().size(), c.offered.size());
        EXPECT_EQ(m.languageID(), c.expected);
        // A QSettings object of its own reads the store and not the model's value; a missing key
        // gives an invalid QVariant.
        const QVariant after = QSettings("Quillora", "Quillora").value("language");
        if (c.storedAfter) {
            EXPECT_EQ(after.toString().toStdString(), c.storedAfter);
        } else {
            EXPECT_FALSE(after.isValid());
        }
    }
    setEnv("LANGUAGE", nullptr);
    setEnv("LANG", "C.UTF-8");
}

TEST(LanguageTest, EveryAssignmentIsStoredAndNotified) {
    Harness h;
    auto& m = h.make();
    int notified = 0;
    QObject::connect(&m, &AppModel::languageIDChanged, [&] { ++notified; });
    // This goes through Qt's property system and the next assignment through the C++ setter;
    // together they must give two notifications.
    m.setProperty("languageID", "de-DE");
    EXPECT_EQ(QSettings("Quillora", "Quillora").value("language").toString(), "de-DE");
    m.setLanguageID("de-DE");
    EXPECT_EQ(notified, 2) << "an equal value must notify too";
    EXPECT_EQ(m.property("languageID").toString(), "de-DE");
}

}  // namespace
}  // namespace quillora
