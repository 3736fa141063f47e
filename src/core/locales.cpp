/*
 * Brings language identifiers of mixed spelling into one hyphenated form, then uses that form to
 * name languages, build sorted choice lists and match preferred languages against available ones.
 * normalize() is the common first step, so later comparisons can be plain string equality. ICU
 * supplies case mapping, character boundaries, names and collation; where it fails, the code falls
 * back to the root locale, code points, byte order or no name instead of reporting an error. The
 * only state kept between calls is a break iterator per thread.
 */
#include "core/locales.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <utility>

namespace quillora::Locales {
namespace {

using icu::UnicodeString;

std::string toUtf8(const UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Empty parts are dropped, so "en--US" and "_en_US" both give "en" and "US", and text made only of
// separators gives no parts.
std::vector<std::string> splitParts(std::string_view text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == '-' || c == '_') {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has no specified content, so it must be cleared before the next
            // part is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Boundaries of user-perceived characters; the break iterator is costly to make, so one per thread.
std::vector<int32_t> graphemeBounds(const UnicodeString& s) {
    // A failed creation is kept as null, so this thread uses the code-point fallback from then on.
    thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    // The list starts at 0 and ends at the string's length, so it holds one entry more than there
    // are characters; an empty string gives just {0}.
    std::vector<int32_t> bounds{0};
    if (!iter) {  // no break data: fall back to code points
        for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
            if (i > 0) bounds.push_back(i);
        }
        if (s.length() > 0) bounds.push_back(s.length());
        return bounds;
    }
    // The iterator refers to the string instead of copying it, so the text has to be set on every
    // call before moving.
    iter->setText(s);
    for (int32_t b = iter->next(); b != icu::BreakIterator::DONE; b = iter->next()) bounds.push_back(b);
    return bounds;
}

// Looks only at the first code point of each character, and accepts Unicode numerics beyond 0-9.
// An empty string would pass; the caller asks only about three characters.
bool allNumeric(const UnicodeString& s, const std::vector<int32_t>& bounds) {
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        UChar32 first = s.char32At(bounds[i]);
        if (u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
    }
    return true;
}

// Case follows position and length, counted in characters, not bytes: the first part is lowered,
// four characters get a leading capital, two characters or three numerics are raised, and the rest
// is lowered. "ZH_hant_tw" becomes "zh-Hant-TW".
std::string normalizePart(const std::string& part, bool first) {
    UnicodeString s = UnicodeString::fromUTF8(part);
    const icu::Locale& root = icu::Locale::getRoot();
    if (first) return toUtf8(s.toLower(root));
    auto bounds = graphemeBounds(s);
    std::size_t length = bounds.size() - 1;
    if (length == 4) {
        // The first character may span several UTF-16 units, so the cut is at bounds[1], not at 1.
        UnicodeString head(s, 0, bounds[1]);
        UnicodeString rest(s, bounds[1]);
        head.toUpper(root);
        rest.toLower(root);
        return toUtf8(head + rest);
    }
    if (length == 2 || (length == 3 && allNumeric(s, bounds))) return toUtf8(s.toUpper(root));
    return toUtf8(s.toLower(root));
}

// For display and sorting, where some locale is always needed: a tag ICU rejects gives the root
// locale.
icu::Locale icuLocale(std::string_view identifier) {
    UErrorCode status = U_ZERO_ERROR;
    std::string normalized = normalize(identifier);
    icu::Locale locale = icu::Locale::forLanguageTag(normalized, status);
    if (U_FAILURE(status) || locale.isBogus()) return icu::Locale::getRoot();
    return locale;
}

// The hyphen is required, so "en-US" matches "US" but a bare "US" does not. The strict size test
// also keeps the index of the hyphen from going below zero.
bool endsWithRegion(const std::string& id, std::string_view region) {
    return id.size() > region.size() && id.compare(id.size() - region.size(), region.size(), region) == 0 &&
           id[id.size() - region.size() - 1] == '-';
}

// Decides between several variants of one language in bestMatch(); the lookup is exact, so it
// expects the lower-case code that language() returns.
std::optional<std::string_view> defaultRegion(std::string_view language) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table{{
        {"en", "US"}, {"es", "ES"}, {"fr", "FR"}, {"de", "DE"}, {"pt", "BR"}, {"it", "IT"},
        {"zh", "CN"}, {"ja", "JP"}, {"ko", "KR"}, {"ar", "SA"}, {"nl", "NL"},
    }};
    for (const auto& [lang, region] : table) {
        if (lang == language) return region;
    }
    return std::nullopt;
}

}  // namespace

// Text without any parts comes back unchanged: "" stays "" and "--" stays "--", so a non-empty
// result does not prove there is a language in it.
std::string normalize(std::string_view identifier) {
    auto parts = splitParts(identifier);
    if (parts.empty()) return std::string(identifier);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('-');
        out += normalizePart(parts[i], i == 0);
    }
    return out;
}

// Empty when the identifier holds nothing but separators; "pt_br" gives "pt".
std::string language(std::string_view identifier) {
    auto parts = splitParts(normalize(identifier));
    return parts.empty() ? std::string() : parts.front();
}

std::optional<std::string> displayName(std::string_view identifier, std::string_view displayLocale) {
    std::string normalized = normalize(identifier);
    if (normalized.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(normalized, status);
    // A tag can be well formed and still carry no language, which leaves nothing to name.
    if (U_FAILURE(status) || locale.isBogus() || *locale.getLanguage() == '\0') return std::nullopt;
    icu::Locale display = icuLocale(displayLocale);
    // ICU answers an unknown language by echoing its code ("xx", "xx (YY)"): that is no name.
    UnicodeString languageName;
    locale.getDisplayLanguage(display, languageName);
    if (languageName.isEmpty() || languageName.caseCompare(UnicodeString::fromUTF8(locale.getLanguage()), 0) == 0) {
        return std::nullopt;
    }
    UnicodeString name;
    locale.getDisplayName(display, name);
    if (name.isEmpty()) return std::nullopt;
    return toUtf8(name);
}

std::vector<LanguageChoice> choices(const std::vector<std::string>& identifiers, std::string_view displayLocale) {
    std::vector<LanguageChoice> result;
    std::unordered_set<std::string> seen;
    for (const auto& raw : identifiers) {
        std::string id = normalize(raw);
        // Duplicates are judged after normalizing, so "en_us" and "en-US" make one choice, at the
        // place of the first.
        if (id.empty() || !seen.insert(id).second) continue;
        auto name = displayName(id, displayLocale);
        std::string shown = name ? *name : id;
        // The shown text is ready before this line because it may be a copy of id, which is moved
        // away here.
        result.push_back(LanguageChoice{std::move(id), std::move(shown)});
    }

    // As the file browser orders names: case ignored, accents kept, numbers by value.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icuLocale(displayLocale), status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    // A failed setAttribute lands here too, since it reports through the same status. The order is
    // then by the bytes of the names.
    if (U_FAILURE(status) || !collator) {
        std::stable_sort(result.begin(), result.end(),
                         [](const LanguageChoice& a, const LanguageChoice& b) { return a.name < b.name; });
        return result;
    }
    // Names are converted once, not at each comparison. Indices are sorted instead of the choices,
    // so keys[i] keeps belonging to result[i] throughout.
    std::vector<UnicodeString> keys;
    std::vector<std::size_t> order(result.size());
    keys.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        keys.push_back(UnicodeString::fromUTF8(result[i].name));
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        UErrorCode s = U_ZERO_ERROR;
        return collator->compare(keys[a], keys[b], s) == UCOL_LESS;
    });
    std::vector<LanguageChoice> sorted;
    sorted.reserve(result.size());
    for (std::size_t i : order) sorted.push_back(std::move(result[i]));
    return sorted;
}

// Returns the normalized spelling, not the caller's. An exact match for any preference beats a
// language-only match for an earlier one: with "fr-CA", "en-US" preferred and "fr-FR", "en-US"
// available, the answer is "en-US".
std::optional<std::string> bestMatch(const std::vector<std::string>& preferred, const std::vector<std::string>& available) {
    std::vector<std::string> avail;
    avail.reserve(available.size());
    for (const auto& a : available) avail.push_back(normalize(a));
    std::vector<std::string> wanted;
    wanted.reserve(preferred.size());
    for (const auto& p : preferred) wanted.push_back(normalize(p));

    for (const auto& w : wanted) {
        if (std::find(avail.begin(), avail.end(), w) != avail.end()) return w;
    }
    for (const auto& w : wanted) {
        std::string lang = language(w);
        // These point into avail, which must not change while they are in use.
        std::vector<const std::string*> candidates;
        for (const auto& a : avail) {
            if (language(a) == lang) candidates.push_back(&a);
        }
        if (candidates.empty()) continue;
        // With "pt-PT" wanted and "pt-AO", "pt-BR" available, the default region picks "pt-BR". A
        // language outside the table, or whose default region is not available, takes the smallest
        // identifier, so the order of the available list does not matter.
        if (auto region = defaultRegion(lang)) {
            for (const auto* c : candidates) {
                if (endsWithRegion(*c, *region)) return *c;
            }
        }
        // UTF-8 byte order is code-point order.
        return **std::min_element(candidates.begin(), candidates.end(),
                                  [](const std::string* a, const std::string* b) { return *a < *b; });
    }
    return std::nullopt;
}

std::string currentLocaleID() {
    std::string value;
    // The first variable with a value wins, in the order POSIX gives them; an empty one counts as
    // unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            value = v;
            break;
        }
    }
    // "de_DE.UTF-8@euro": keep the language and region, drop the code set and modifier.
    value = value.substr(0, value.find_first_of(".@"));
    // Tested after the cut, so that "C.UTF-8" counts as "C".
    if (value.empty() || value == "C" || value == "POSIX") return "en-US";
    std::string id = normalize(value);
    // A value of separators only, such as "_", passes the test above but has no language.
    return language(id).empty() ? std::string("en-US") : id;
}

// The fallback is the identifier as given, whereas choices() shows the normalized one.
std::string displayNameOrID(std::string_view identifier) {
    if (auto name = displayName(identifier, currentLocaleID())) return *name;
    return std::string(identifier);
}

}  // namespace quillora::Locales
