#pragma once
// The decoder behind decode_password, with the scratch buffer for the decoded text passed in, so
// that a test can see that the buffer is zero again whatever the outcome. Everything else calls
// decode_password (lobby/password.hpp), which keeps the buffer on its own stack.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "lobby/password.hpp"

// Characters after the "~" of an encoded password, and so the most decoded bytes.
inline constexpr std::size_t kEncodedPasswordChars = 30;

std::expected<Password, PasswordError> decode_password_in(
    std::span<const std::uint8_t> key, std::string_view encoded,
    std::span<std::uint8_t, kEncodedPasswordChars> decoded);
