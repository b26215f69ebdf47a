/*
 * Checks the codec in both directions against known pairs, then the decoder's refusals.
 */
#include "push/base64url.hpp"

#include <gtest/gtest.h>

namespace push {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64url, Rfc4648VectorsWithoutPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64url_encode(plain), encoded);
        EXPECT_EQ(base64url_decode(encoded), bytes(plain)) << encoded;
    }
}

TEST(Base64url, UrlSafeAlphabet) {
    // The 24 bits split into 62, 63, 62, 63, the two places where this alphabet differs from plain
    // base64.
    const std::vector<std::uint8_t> data{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64url_encode(data), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_"), data);
}

TEST(Base64url, RefusesWhatIsNotACanonicalEncoding) {
    // In turn: padding, the plain base64 characters, impossible lengths, non-zero left-over bits
    // ("Zh", "Zm9"), and white space.
    for (std::string_view bad : {"Zg==", "Zm8=", "+/+/", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v", "Zm9v\n"}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace push
