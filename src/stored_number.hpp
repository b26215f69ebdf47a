#pragma once
// Numbers as the state files hold them: decimal digits, optionally after one "+". Leading zeros
// are allowed; a sign of "-", blanks, an empty text and values above the maximum are not.

#include <cstdint>
#include <optional>
#include <string_view>

#include "user_id.hpp"

inline std::optional<std::uint64_t> parse_stored_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// A user ID field of a state file: 1 to 2147483647 by the rule above.
inline std::optional<UserId> parse_stored_user_id(std::string_view text) {
    const auto value = parse_stored_decimal(text, UserId::kMax);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return UserId{static_cast<std::uint32_t>(*value)};
}
