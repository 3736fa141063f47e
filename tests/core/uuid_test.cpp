/*
 * Checks the text form of UUIDs: which strings parse, that text() gives upper case whatever the
 * input used, and how the digits map to bytes. Generated values are sent through text and back and
 * compared for repeats.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/uuid.h"

using namespace quillora;

TEST(Uuid, ParseAcceptsOnlyTheCanonicalShapeInEitherCase) {
    // Several bad entries keep the right length of 36, so a length check alone can't reject them:
    // a hyphen one place late, a G, a space, a hyphen among the digits, or a byte above 0x7F,
    // which is negative where char is signed.
    const std::pair<std::string, bool> cases[] = {
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8FAD5b-D9cb-469F-a165-70867728950E", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950", false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950EE", false},
        {"0F8FAD5BD-9CB-469F-A165-70867728950E", false},
        {"0F8FAD5B-D9CB-469F-A165_70867728950E", false},
        {"0F8FAD5G-D9CB-469F-A165-70867728950E", false},
        {"0F8FAD5B-D9CB-469F-A165-7086772895 E", false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950\xC3", false},
        {"{F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"0F8FAD5B-D9CB-469F-A165-7086772895-E", false},
    };
    for (const auto& [text, valid] : cases) {
        auto u = Uuid::parse(text);
        EXPECT_EQ(u.has_value(), valid) << text;
        if (u) {
            std::string upper = text;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(u->text(), upper);
        }
    }
    // Digit pairs fill the bytes from left to right: the leading "0F" is byte 0 and the final "0E"
    // byte 15.
    EXPECT_EQ(Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E")->bytes()[0], 0x0F);
    EXPECT_EQ(Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E")->bytes()[15], 0x0E);
}

TEST(Uuid, GeneratedAreDistinctAndRoundTrip) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::generate();
        EXPECT_EQ(Uuid::parse(u.text()), u);
        // The set merges equal texts, so a size of 200 means that no value came twice.
        seen.insert(u.text());
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(Uuid().isNil());
}
