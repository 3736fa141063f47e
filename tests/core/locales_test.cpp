/*
 * Checks the functions of Locales with tables of input and expected output: tidying identifiers,
 * naming and sorting languages for display, picking the best available language, and finding the
 * user's own locale. The last two tests depend on environment variables, so they hold a LocaleEnv
 * object that restores the old values when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/locales.h"

using namespace quillora;

namespace {

// Drops the names and keeps the order, for tests that are about sorting alone.
std::vector<std::string> ids(const std::vector<LanguageChoice>& choices) {
    std::vector<std::string> out;
    for (const auto& c : choices) out.push_back(c.id);
    return out;
}

// Sets the locale variables for one case and puts the old values back afterwards.
class LocaleEnv {
public:
    LocaleEnv() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // An unset variable is stored as nullopt and not as an empty string, so the destructor
            // can remove it again instead of leaving it set but empty.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~LocaleEnv() {
        // Entry i of saved_ belongs to kNames[i], because the constructor fills it in that order.
        // A null value makes set() remove the variable.
        for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    static void set(const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A test that changes any other variable has to restore it itself, since just these are saved.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST(Locales, Normalize) {
    struct Case { const char* in; const char* out; };
    // Both separators become "-" and empty parts vanish, but a text of separators alone comes back
    // unchanged. The first part is lower-cased, later parts by length: four characters get a
    // capital first letter ("hant" to "Hant"), two, or three numeric ones, become upper case, and
    // others lower case ("POSIX" to "posix"). Length counts characters as a reader sees them: "e"
    // plus a combining accent is one, so two such pairs are treated as a region.
    const Case cases[] = {
        {"en_us", "en-US"},
        {"ZH_hant_tw", "zh-Hant-TW"},
        {"es_419", "es-419"},
        {"en--GB-", "en-GB"},
        {"DE", "de"},
        {"en-POSIX", "en-posix"},
        {"", ""},
        {"_", "_"},
        {"--", "--"},
        {"-_-", "-_-"},
        {"sr_latn_rs", "sr-Latn-RS"},
        {"de-DE-1996", "de-DE-1996"},          // four digits: a "script" by length, digits have no case
        {"en-US-abc", "en-US-abc"},            // three letters are not a numeric region
        {"en-4a1", "en-4a1"},                  // mixed digits and letters are not numeric
        {"x-ⅻⅻⅻ", "x-ⅫⅫⅫ"},                    // roman numerals carry the numeric property and a case
        {"es-٤١٩", "es-٤١٩"},                  // Arabic-Indic digits count as numeric
        {"fr-e\u0301e\u0301", "fr-E\u0301E\u0301"},  // two user-perceived characters, four code points
        {"zh-\u00e9TAT", "zh-\u00c9tat"},
    };
    for (const auto& c : cases) EXPECT_EQ(Locales::normalize(c.in), c.out) << c.in;
}

TEST(Locales, Language) {
    struct Case { const char* in; const char* out; };
    // The language is the first part that is not empty, so a leading separator is skipped. For "_"
    // the result is empty, whereas normalize() keeps that text.
    const Case cases[] = {
        {"pt_BR", "pt"}, {"", ""}, {"_", ""}, {"EN", "en"}, {"-zh-Hant", "zh"},
    };
    for (const auto& c : cases) EXPECT_EQ(Locales::language(c.in), c.out) << c.in;
}

TEST(Locales, ChoicesAreDistinctNormalisedAndNamedInTheDisplayLanguage) {
    // "en_US" and "en-US" become the same identifier once normalised, so three inputs give two
    // choices.
    auto english = Locales::choices({"en_US", "en-US", "fr-FR"}, "en");
    ASSERT_EQ(english.size(), 2u);
    EXPECT_EQ(english[0], (LanguageChoice{"en-US", "English (United States)"}));
    EXPECT_EQ(english[1], (LanguageChoice{"fr-FR", "French (France)"}));

    // The empty identifier is dropped, and the display language itself may be written with an
    // underscore.
    auto german = Locales::choices({"fr_FR", "de-DE", "", "de_de"}, "de_DE");
    ASSERT_EQ(german.size(), 2u);
    EXPECT_EQ(german[0], (LanguageChoice{"de-DE", "Deutsch (Deutschland)"}));
    EXPECT_EQ(german[1], (LanguageChoice{"fr-FR", "Französisch (Frankreich)"}));
}

TEST(Locales, ChoicesSortByTheDisplayLanguagesNames) {
    // French < German in English, Deutsch < Französisch in German.
    EXPECT_EQ(ids(Locales::choices({"de", "fr"}, "en")), (std::vector<std::string>{"fr", "de"}));
    EXPECT_EQ(ids(Locales::choices({"fr", "de"}, "de")), (std::vector<std::string>{"de", "fr"}));
}

TEST(Locales, ChoicesWithoutANameAreNamedByTheirIdentifier) {
    auto choices = Locales::choices({"xx_yy", "qaa", "q10"}, "en");
    ASSERT_EQ(choices.size(), 3u);
    // displayName() has no answer for these, and choices() then falls back to the normalised
    // identifier: "xx_yy" is shown as "xx-YY".
    for (const auto& c : choices) EXPECT_EQ(c.name, c.id);
    EXPECT_EQ(Locales::displayName("xx-YY", "en"), std::nullopt);
    EXPECT_EQ(Locales::displayName("_", "en"), std::nullopt);
    EXPECT_EQ(Locales::displayName("", "en"), std::nullopt);
    EXPECT_EQ(Locales::displayName("en_GB", "en"), "English (United Kingdom)");
    EXPECT_EQ(Locales::displayName("zh-Hant-TW", "en"), "Chinese (Traditional, Taiwan)");
}

TEST(Locales, ChoicesSortLikeTheFileBrowser) {
    // Case ignored: "eb" (no name) sorts before "English"; plain byte order would put it after.
    EXPECT_EQ(ids(Locales::choices({"en", "eb"}, "en")), (std::vector<std::string>{"eb", "en"}));
    // Numbers by value: q9 before q10.
    EXPECT_EQ(ids(Locales::choices({"q10", "q9"}, "en")), (std::vector<std::string>{"q9", "q10"}));
    // Equal names ("Hebrew" twice) keep the given order.
    EXPECT_EQ(ids(Locales::choices({"iw", "he"}, "en")), (std::vector<std::string>{"iw", "he"}));
    // The same two in the opposite order come out in the opposite order, so the result follows the
    // input and not a comparison of the identifiers.
    EXPECT_EQ(ids(Locales::choices({"he", "iw"}, "en")), (std::vector<std::string>{"he", "iw"}));
}

TEST(Locales, BestMatch) {
    using L = std::vector<std::string>;
    struct Case { L preferred; L available; std::optional<std::string> result; };
    // An exact match for any preferred language wins first, which is why "fr-FR" beats "de-DE" for
    // a user who lists "de-AT" before it. Otherwise the preferred languages are tried in turn by
    // language alone: the default region if it is available, else the lowest in code-point order,
    // so "sv" gives "sv-FI" ahead of "sv-SE". With no match at all there is no result.
    const Case cases[] = {
        {{"en_GB"}, {"en-US", "en-GB"}, "en-GB"},                      // exact
        {{"en-AU"}, {"en-GB", "en-IN", "en-US"}, "en-US"},             // default region
        {{"en-AU"}, {"en-IN", "en-GB"}, "en-GB"},                      // code-point order
        {{"sv-SE", "fr-CA"}, {"fr-FR", "de-DE"}, "fr-FR"},             // no candidates: next preferred
        {{"sv-SE", "fi"}, {"fr-FR", "de-DE"}, std::nullopt},
        {{"de-AT", "fr-FR"}, {"de-DE", "fr-FR"}, "fr-FR"},             // exact pass runs over all first
        {{"pt"}, {"pt-PT", "pt-BR"}, "pt-BR"},
        {{"sv"}, {"sv-SE", "sv-FI"}, "sv-FI"},                         // no default region
        {{"zh-TW"}, {"zh-Hant-TW", "zh-Hans-CN"}, "zh-Hans-CN"},
        {{"en_us"}, {"EN_US"}, "en-US"},                               // result is normalised
        {{}, {"en-US"}, std::nullopt},
        {{"en-US"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Locales::bestMatch(c.preferred, c.available), c.result)
            << c.preferred.size() << " preferred, first " << (c.preferred.empty() ? "" : c.preferred[0]);
    }
}

TEST(Locales, CurrentLocaleComesFromTheEnvironment) {
    LocaleEnv env;
    struct Case { const char* lcAll; const char* lcMessages; const char* lang; const char* id; };
    // The first variable that is not empty decides, in the order LC_ALL, LC_MESSAGES, LANG.
    // Anything from "." or "@" on is cut off. "C" and "POSIX" mean "en-US", and they do decide:
    // "POSIX" in LC_ALL is not passed over in favour of the German LANG. A value without a
    // language, such as "_", gives "en-US" too.
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
        {"fr_CA.UTF-8", "it_IT", "de_DE", "fr-CA"},
        {"", "it_IT.utf8", "de_DE", "it-IT"},
        {nullptr, nullptr, "sr_RS@latin", "sr-RS"},
        {nullptr, nullptr, "C", "en-US"},
        {nullptr, nullptr, "C.UTF-8", "en-US"},
        {"POSIX", nullptr, "de_DE", "en-US"},
        {nullptr, nullptr, nullptr, "en-US"},
        {nullptr, nullptr, "", "en-US"},
        {nullptr, nullptr, "_", "en-US"},
    };
    for (const auto& c : cases) {
        // All three are set or removed for each row, so no value is left over from the row before.
        LocaleEnv::set("LC_ALL", c.lcAll);
        LocaleEnv::set("LC_MESSAGES", c.lcMessages);
        LocaleEnv::set("LANG", c.lang);
        EXPECT_EQ(Locales::currentLocaleID(), c.id) << (c.lang ? c.lang : "(unset)");
    }
}

TEST(Locales, DisplayNameOrIDUsesTheCurrentLocale) {
    LocaleEnv env;
    // LC_ALL comes before the other two variables, so the test does not depend on what the machine
    // has in them.
    LocaleEnv::set("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(Locales::displayNameOrID("fr_FR"), "Französisch (Frankreich)");
    // With no name to show, the identifier itself is returned, so the caller has a text to
    // display.
    EXPECT_EQ(Locales::displayNameOrID("xx-YY"), "xx-YY");
}
