#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

struct LanguageChoice {
    std::string id;    // normalised identifier, such as "en-US"
    std::string name;  // display name in the user's language
    bool operator==(const LanguageChoice&) const = default;
};

namespace Locales {

std::string normalize(std::string_view identifier);
std::string language(std::string_view identifier);
// One choice per distinct normalised identifier, named in `displayLocale`, sorted by name.
std::vector<LanguageChoice> choices(const std::vector<std::string>& identifiers, std::string_view displayLocale);
std::optional<std::string> bestMatch(const std::vector<std::string>& preferred, const std::vector<std::string>& available);
// The platform's name of `identifier` in `displayLocale`, or none when it has no name for it.
std::optional<std::string> displayName(std::string_view identifier, std::string_view displayLocale);
// displayName in the current locale, else the identifier itself.
std::string displayNameOrID(std::string_view identifier);
// The user's current locale identifier (from the environment), normalised.
std::string currentLocaleID();

}  // namespace Locales
}  // namespace quillora
