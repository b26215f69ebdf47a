#pragma once
// What the game does to a password before it sends it: scrambles it with the session key into
// "~" and 30 characters, which the lobby's password decoding turns back into the password.
// Test-only; the server never scrambles.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

// The number of decoded bytes behind the "~": password, the 0x7F terminator, padding.
inline constexpr std::size_t kScrambledLength = 30;

// Scrambles exactly 30 decoded bytes, each 0x20 to 0x7F, into the 31-character "~" text.
// Nothing about the decoded bytes is checked beyond that, so a test can build texts that the
// server must refuse (no terminator, an empty password, bad padding). Any other input is a
// mistake in the test and throws std::invalid_argument.
std::string scramble_decoded(std::span<const std::uint8_t> key, std::string_view decoded);

// The game's form: the padding repeated over all 30 bytes, then the password and the terminator
// written over its start ("Sk8ter Boi" with "ABCDE" leaves "BCDEABCDE..." after the terminator).
// The password may be empty (to provoke "is empty") and at most 29 bytes; password and
// padding bytes must be 0x20 to 0x7F, and the padding must not be empty when it is needed.
std::string scramble_password(std::span<const std::uint8_t> key, std::string_view password,
                              std::string_view padding = " ");

// Percent-escapes what may not stand bare in a field value, plus the "%" itself: every byte
// outside 0x21 to 0x7E, "%" and the double quote become "%" and two upper-case hex digits.
std::string percent_escape(std::string_view bytes);

}  // namespace testing_support
