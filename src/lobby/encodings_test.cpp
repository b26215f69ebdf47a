/*
 * Checks the percent and hexadecimal encodings against fixed tables of inputs and results, where
 * nullopt marks input that must be refused. One further test sends each byte value through the
 * encoder and back, which ties the two directions together.
 */
#include "lobby/encodings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PercentDecode, Cases) {
    // The NUL case gives its length explicitly, because a string built from the bare literal would
    // end at the first NUL.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},
        {"plain+text", "plain+text"},
        {"%41%61", "Aa"},
        {"%4a%4A", "JJ"},
        {"a%20b", "a b"},
        {"%00%ff", std::string("\0\xff", 2)},
        {"%25%32%35", "%25"},  // decoded once, not again
        {"%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%1G", std::nullopt},
        {"abc%", std::nullopt},
        {"%", std::nullopt},
        {"ok%41%", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_decode(input), expected) << input;
    }
}

TEST(DollarHex, Encode) {
    EXPECT_EQ(encode_dollar_hex({}), "$");
    const std::vector<std::uint8_t> bytes{0x0A, 0xFF, 0x00};
    EXPECT_EQ(encode_dollar_hex(bytes), "$0aff00");
    EXPECT_EQ(encode_dollar_hex(std::vector<std::uint8_t>(16, 0xAB)).size(), 33u);
}

TEST(DollarHex, Decode) {
    using Bytes = std::vector<std::uint8_t>;
    // "$0" fails on its odd digit count and "0a" on the absent "$", while "$ 0" and "$$0" have an
    // even count and fail on a character that is no digit.
    const std::pair<std::string, std::optional<Bytes>> cases[] = {
        {"$", Bytes{}},        {"$0aFF", Bytes{0x0A, 0xFF}}, {"$00", Bytes{0x00}},
        {"$0", std::nullopt},  {"0a", std::nullopt},         {"", std::nullopt},
        {"$0g", std::nullopt}, {"$ 0", std::nullopt},        {"$$0", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(decode_dollar_hex(input), expected) << input;
    }
}

// 256 entries cover 0x00 to 0xFF, so both digits of a pair take all sixteen values.
TEST(DollarHex, RoundTripOfEveryByte) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(decode_dollar_hex(encode_dollar_hex(all)), all);
}

TEST(LowerHex, DigitsPerByte) {
    const std::vector<std::uint8_t> bytes{0x00, 0x7F, 0xA5};
    EXPECT_EQ(lower_hex(bytes), "007fa5");
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), std::nullopt);
}

}  // namespace
