#pragma once
// Bytes as hexadecimal text and back, shared by the stores (token digests in their files), the
// lobby's encodings and the website's form decoding. Below all of them: it uses nothing else.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Each byte as two lower-case hexadecimal digits, most significant first.
std::string hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or nothing.
std::optional<std::uint8_t> hex_digit_value(char c);
