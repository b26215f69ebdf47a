/*
 * Wraps a 32-bit number in its own type with strict parsing, ordering, hashing and fmt output.
 * Only parse checks the range; a default or directly built value can be 0 or above kMax.
 */
#pragma once
// A user number: 1 to 2147483647, shown in plain decimal.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

struct UserId {
    std::uint32_t value = 0;

    static constexpr std::uint32_t kMax = 2147483647;

    // Plain decimal digits for 1 to 2147483647; nothing else (no sign, no blanks, no leading zero).
    static std::optional<UserId> parse(std::string_view text) {
        // Ten digits are enough for kMax and keep the sum at 9999999999 or less, which fits 64
        // bits. A value such as 2147483648 passes here and is refused after the loop.
        if (text.empty() || text.size() > 10 || text[0] == '0') {
            return std::nullopt;
        }
        std::uint64_t number = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (number > kMax) {
            return std::nullopt;
        }
        return UserId{static_cast<std::uint32_t>(number)};
    }

    std::string to_string() const { return std::to_string(value); }
    auto operator<=>(const UserId&) const = default;
};

template <>
struct std::hash<UserId> {
    std::size_t operator()(const UserId& id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};

// Inherits the integer's parse, so format specs for a uint32_t work here too.
template <>
struct fmt::formatter<UserId> : fmt::formatter<std::uint32_t> {
    auto format(const UserId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::uint32_t>::format(id.value, ctx);
    }
};
