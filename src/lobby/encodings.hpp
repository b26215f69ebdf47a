#pragma once
// The small value encodings used inside lobby fields: percent escapes (how the game sends bytes
// that may not stand bare in a field, such as the scrambled password) and "$"-hex byte strings
// (keys and MAC addresses).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"

// Replaces every "%" and two hexadecimal digits (either case) by the byte they spell. A "%" not
// followed by two hexadecimal digits makes the whole input invalid: nothing. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view bytes);

// "$" and two lower-case hexadecimal digits per byte: 16 bytes give 33 characters.
std::string encode_dollar_hex(std::span<const std::uint8_t> bytes);

// The inverse of encode_dollar_hex, reading either case: "$" and an even number of hexadecimal
// digits, anything else gives nothing. "$" alone is the empty byte string.
std::optional<std::vector<std::uint8_t>> decode_dollar_hex(std::string_view text);

// Two lower-case hexadecimal digits per byte, no separator (hex()).
std::string lower_hex(std::span<const std::uint8_t> bytes);
