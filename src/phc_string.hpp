#pragma once
// The PHC string format of password hashes:
//   $<id>[$v=<version>][$<param>=<value>(,<param>=<value>)*][$<salt>[$<hash>]]
// Parsing checks the shape and alphabets only; whether the parameters suit the algorithm is left
// to the hashing library that verifies against the string.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

struct PhcError {
    enum class Kind {
        NoDollar,      // "PHC string does not start with '$'"
        BadAlgorithm,  // "PHC string has an invalid algorithm identifier"
        BadVersion,    // "PHC string has an invalid version"
        BadParameter,  // "PHC string has an invalid parameter"
        RepeatedParameter,  // "PHC string repeats a parameter"
        BadSalt,       // "PHC string has an invalid salt"
        BadHash,       // "PHC string has an invalid hash"
        TooManyFields, // "PHC string has too many fields"
    };
    Kind kind;

    std::string to_string() const;
    bool operator==(const PhcError&) const = default;
};

struct PhcString {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> parameters;  // in the order written
    std::optional<std::string> salt;                              // as written (B64 or other)
    std::optional<std::string> hash;                              // B64 without padding

    static std::expected<PhcString, PhcError> parse(std::string_view text);
};

template <>
struct fmt::formatter<PhcError> : fmt::formatter<std::string_view> {
    auto format(const PhcError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
