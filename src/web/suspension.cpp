/*
 * Builds the sentence shown to a suspended player: an end time, if the ban has one, goes through
 * integer minute arithmetic and then calendar conversion to become UTC text.
 */
#include "web/suspension.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace web {
namespace {

// 9999-12-31 23:59 UTC, in whole minutes since 1970.
constexpr std::uint64_t kLastMinute = 253402300740 / 60;

}  // namespace

std::string utc_minute(std::uint64_t unix_seconds) {
    // Adding 59 before dividing would wrap for inputs near the 64-bit maximum, so the remainder is
    // tested instead: 61 gives 1 + 1 = 2 minutes. The cap comes before the signed cast below and
    // keeps the year at four digits.
    const std::uint64_t minutes = std::min(unix_seconds / 60 + (unix_seconds % 60 != 0 ? 1 : 0), kLastMinute);
    const std::chrono::sys_time<std::chrono::minutes> at{std::chrono::minutes(static_cast<std::int64_t>(minutes))};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    // Minutes since midnight, 0 to 1439, as `day` is floored from the already rounded time; 841
    // prints as 14:01.
    const auto within = at - day;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       std::chrono::duration_cast<std::chrono::hours>(within).count(), (within % std::chrono::hours(1)).count());
}

std::string suspended_text(const Ban& ban) {
    if (!ban.until) {
        return "This account is suspended.";
    }
    return fmt::format("This account is suspended until {}.", utc_minute(*ban.until));
}

}  // namespace web
