/*
 * Checks both parsers at the edges of their ranges, where a careless overflow test would wrap, and
 * on texts that are not plain decimals.
 */
#include "stored_number.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(StoredNumber, Decimal) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parse_stored_decimal("0", max), 0u);
    EXPECT_EQ(parse_stored_decimal("+7", max), 7u);
    EXPECT_EQ(parse_stored_decimal("007", max), 7u);
    EXPECT_EQ(parse_stored_decimal("18446744073709551615", max), max);
    // One above the maximum: before the last digit the value is 1844674407370955161, over (max -
    // 6) / 10 = 1844674407370955160, so it is refused before multiplying could wrap.
    EXPECT_EQ(parse_stored_decimal("18446744073709551616", max), std::nullopt);
    EXPECT_EQ(parse_stored_decimal("99999999999999999999", max), std::nullopt);
    EXPECT_EQ(parse_stored_decimal("8", 8), 8u);
    EXPECT_EQ(parse_stored_decimal("9", 8), std::nullopt);
    // At the 6 the value is 25, and (255 - 6) / 10 is 24.
    EXPECT_EQ(parse_stored_decimal("256", 255), std::nullopt);
    for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "1x", "0x1"}) {
        EXPECT_EQ(parse_stored_decimal(bad, max), std::nullopt) << bad;
    }
}

TEST(StoredNumber, UserId) {
    EXPECT_EQ(parse_stored_user_id("1"), UserId{1});
    EXPECT_EQ(parse_stored_user_id("+7"), UserId{7});
    EXPECT_EQ(parse_stored_user_id("2147483647"), UserId{2147483647});
    // 4294967296 is 2^32, which would turn into 0 if narrowed to 32 bits before the range check.
    for (const char* bad : {"0", "+0", "2147483648", "4294967296", "-1", "x", ""}) {
        EXPECT_EQ(parse_stored_user_id(bad), std::nullopt) << bad;
    }
}

}  // namespace
