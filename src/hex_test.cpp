/*
 * Checks the encoder on bytes with a zero half and on empty input, and the digit decoder on each
 * possible char.
 */
#include "hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(Hex, LowerCaseDigitsMostSignificantFirst) {
    const std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0x7e, 0xff};
    EXPECT_EQ(hex(bytes), "000fa07eff");
    EXPECT_EQ(hex({}), "");
}

TEST(Hex, DigitValuesOfEitherCase) {
    // Covering all 256 values makes neighbours of the ranges, such as '/' and ':', prove that they
    // give nothing.
    for (int c = 0; c < 256; ++c) {
        const char digit = static_cast<char>(c);
        std::optional<std::uint8_t> expected;
        if (digit >= '0' && digit <= '9') {
            expected = static_cast<std::uint8_t>(digit - '0');
        } else if (digit >= 'a' && digit <= 'f') {
            expected = static_cast<std::uint8_t>(digit - 'a' + 10);
        } else if (digit >= 'A' && digit <= 'F') {
            expected = static_cast<std::uint8_t>(digit - 'A' + 10);
        }
        EXPECT_EQ(hex_digit_value(digit), expected) << c;
    }
}

}  // namespace
