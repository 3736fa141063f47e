/*
 * Makes, reads and prints 16-byte UUIDs, with libuuid supplying the random ones. `parse` and
 * `text` both walk the bytes in order, so parsing a printed id gives back the same bytes.
 */
#include "core/uuid.h"

#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace quillora {

Uuid Uuid::generate() {
    Uuid u;
    uuid_t raw;
    uuid_generate_random(raw);
    std::memcpy(u.bytes_.data(), raw, 16);
    return u;
}

namespace {

// Value of each hexadecimal digit, -1 for every other byte.
constexpr auto kHexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}();

// Where each byte's two digits start in the 8-4-4-4-12 text.
constexpr std::size_t kDigitAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

// Called for every id of a library at start, so kept to table look-ups.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The length is tested first, which keeps the four dash look-ups within the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    Uuid u;
    int bad = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // The cast keeps bytes of 0x80 and above from becoming negative indexes.
        const int hi = kHexValues[static_cast<unsigned char>(text[kDigitAt[i]])];
        const int lo = kHexValues[static_cast<unsigned char>(text[kDigitAt[i] + 1])];
        // A digit value of -1 sets the sign bit, and OR never clears it, so one test after the
        // loop catches a bad digit at any position.
        bad |= hi | lo;
        u.bytes_[i] = static_cast<std::uint8_t>((static_cast<unsigned>(hi) << 4) | static_cast<unsigned>(lo));
    }
    if (bad < 0) return std::nullopt;
    return u;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        // High half first: 0xAF prints as "AF".
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0xF]);
    }
    return out;
}

bool Uuid::isNil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

}  // namespace quillora
