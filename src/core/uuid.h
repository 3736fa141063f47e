#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A UUID; its text is always the canonical 36-character upper-case form.
class Uuid {
public:
    Uuid() = default;  // the nil UUID
    static Uuid generate();
    // Accepts hexadecimal digits of either case in groups 8-4-4-4-12.
    static std::optional<Uuid> parse(std::string_view text);
    static bool isUuidText(std::string_view text) { return parse(text).has_value(); }

    std::string text() const;
    bool isNil() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quillora

template <>
struct std::hash<quillora::Uuid> {
    std::size_t operator()(const quillora::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
