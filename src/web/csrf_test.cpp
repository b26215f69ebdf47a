/*
 * Checks that a token depends on both key and binding, that verify() turns down altered tokens,
 * and that the digest matches known answers. The keys come from key_of(), so results repeat from
 * run to run; only the test of draw() takes its bytes from a FakeEntropy.
 */
#include "web/csrf.hpp"

#include <gtest/gtest.h>

#include <array>

namespace web {
namespace {

// A key of consecutive bytes, wrapping past 255: key_of(7) holds 07, 08 and so on up to 26 in hex.
CsrfKey key_of(std::uint8_t first) {
    std::array<std::uint8_t, kCsrfKeyBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return CsrfKey(bytes);
}

TEST(Csrf, TokenIsKeyedAndBoundToItsBinding) {
    const CsrfKey key = key_of(0);
    const std::string token = key.token("s:abc");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.token("s:abc"), token);
    EXPECT_NE(key.token("a:abc"), token);
    EXPECT_NE(key_of(1).token("s:abc"), token);
    EXPECT_TRUE(key.verify("s:abc", token));
    // One changed letter in the binding is enough to make the token fail, and so is another key
    // below.
    EXPECT_FALSE(key.verify("s:abd", token));
    EXPECT_FALSE(key_of(1).verify("s:abc", token));
}

TEST(Csrf, VerifyRefusesAnyChangeOfTheToken) {
    const CsrfKey key = key_of(7);
    const std::string token = key.token("a:visitor");
    std::string upper = token;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& wrong : {std::string(), token.substr(1), token + "0", upper, std::string(64, '0')}) {
        // A candidate may equal the token by chance, as the upper-case copy would if the digest
        // had no letters.
        if (wrong == token) {
            continue;
        }
        EXPECT_FALSE(key.verify("a:visitor", wrong)) << wrong;
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        std::string flipped = token;
        // The new digit always differs from the old one, so each pass changes exactly one place,
        // from the first digit to the last.
        flipped[i] = flipped[i] == '0' ? '1' : '0';
        EXPECT_FALSE(key.verify("a:visitor", flipped)) << i;
    }
}

TEST(Csrf, KeyedDigestMatchesThePublishedVector) {
    // BLAKE2s-256 keyed with 00 01 … 1f over one zero byte (RFC 7693 known answer).
    std::array<std::uint8_t, kCsrfKeyBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    const std::array<std::uint8_t, 1> zero{0};
    EXPECT_EQ(keyed_blake2s(bytes, zero), "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");
    EXPECT_EQ(keyed_blake2s(bytes, {}), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(Csrf, DrawTakesTheKeyFromTheRandomSource) {
    FakeEntropy entropy;
    auto one = CsrfKey::draw(entropy);
    auto two = CsrfKey::draw(entropy);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->token("x"), two->token("x"));
    entropy.fail_next(IoError{IoKind::Other, "no entropy"});
    auto failed = CsrfKey::draw(entropy);
    // draw() passes on only the text of the IoError; its kind is dropped.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no entropy");
}

}  // namespace
}  // namespace web
