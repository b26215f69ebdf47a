#pragma once
// What the website tells a suspended player. A ban is shown only to someone who has proved the
// account is theirs (the right password or recovery code), so the text never tells a stranger
// that a name exists or is banned.

#include <cstdint>
#include <string>

#include "bans.hpp"

namespace web {

// "This account is suspended." for a ban without an end; else "This account is suspended
// until {date}." with the end written by `utc_minute`.
std::string suspended_text(const Ban& ban);

// A moment as a player reads it: "YYYY-MM-DD HH:MM UTC". The minute is rounded up, so that the
// time shown is never before the moment itself (a ban shown to end at 14:01 has ended by then).
// Moments past the year 9999 are shown as its last minute.
std::string utc_minute(std::uint64_t unix_seconds);

}  // namespace web
