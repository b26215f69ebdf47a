#pragma once
// Base64url without padding (RFC 4648 section 5), the form in which Web Push carries keys,
// secrets and token parts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace push {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// The bytes of a canonical encoding: only the url-safe alphabet, no "=", a length that is not
// 1 more than a multiple of 4, and zero bits where the last character has more than it needs.
// Anything else is nullopt.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace push
