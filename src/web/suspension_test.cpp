#include "web/suspension.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace web {
namespace {

TEST(UtcMinute, WritesTheMinuteRoundedUp) {
    struct Case {
        std::uint64_t seconds;
        std::string_view shown;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00 UTC"},
        {1, "1970-01-01 00:01 UTC"},  // a second into a minute shows its end, never before the moment
        {60, "1970-01-01 00:01 UTC"},
        {1799589600, "2027-01-10 14:00 UTC"},
        {1799589601, "2027-01-10 14:01 UTC"},
        {1799589599, "2027-01-10 14:00 UTC"},
        {1835481540, "2028-02-29 23:59 UTC"},  // a leap day
        {1835481541, "2028-03-01 00:00 UTC"},  // rounded up across midnight and the month
        {253402300740, "9999-12-31 23:59 UTC"},
        {253402300741, "9999-12-31 23:59 UTC"},
        {std::numeric_limits<std::uint64_t>::max(), "9999-12-31 23:59 UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_minute(c.seconds), c.shown) << c.seconds;
    }
}

TEST(SuspendedText, ForGoodOrUntilTheEnd) {
    EXPECT_EQ(suspended_text(Ban{UserId{3}, 100, std::nullopt, "spam"}), "This account is suspended.");
    EXPECT_EQ(suspended_text(Ban{UserId{3}, 100, 1799589600, ""}),
              "This account is suspended until 2027-01-10 14:00 UTC.");
}

}  // namespace
}  // namespace web
