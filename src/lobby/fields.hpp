#pragma once
// Field lists: the KEY=VALUE bodies of lobby packets, separated by blanks or line feeds and
// closed by a NUL byte. Parsing checks every invariant under the given limits; encoding is the
// inverse of parsing for every valid list.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

struct FieldLimits {
    std::size_t max_items = 64;
    std::size_t max_key = 32;
    std::size_t max_value = 1024;
};

// The limits of the lobby, the redirector and the packet dump.
inline constexpr FieldLimits kLobbyFieldLimits{64, 32, 1024};

struct FieldError {
    enum class Kind {
        NotTerminated,     // "body is not NUL-terminated"
        DataAfterNul,      // "data after the body's NUL terminator"
        TooManyFields,     // "too many fields"
        NoEquals,          // "field {} has no '='"
        InvalidKey,        // "field {} has an invalid key"
        KeyTooLong,        // "field {} key is too long"
        InvalidValue,      // "field {} has an invalid value"
        ValueTooLong,      // "field {} value is too long"
        RepeatedKey,       // "field {} repeats an earlier key"
    };
    Kind kind;
    std::size_t field = 0;  // 1-based position of the item being read

    std::string to_string() const;
    bool operator==(const FieldError&) const = default;
};

// Whether the text is a valid key: one or more of A-Z, 0-9, "_" and "-".
bool is_field_key(std::string_view key);
// Whether the bytes are a valid value: no 0x00-0x1F, no double quote, no 0x7F.
bool is_field_value(std::string_view value);

class Fields {
public:
    struct Item {
        std::string key;
        std::string value;  // a byte string; not necessarily UTF-8
        bool operator==(const Item&) const = default;
    };

    Fields() = default;

    static std::expected<Fields, FieldError> parse(std::span<const std::uint8_t> body, const FieldLimits& limits);
    static std::expected<Fields, FieldError> parse(std::string_view body, const FieldLimits& limits);

    // KEY=VALUE and a line feed per item (values with a blank in double quotes), then one NUL.
    std::vector<std::uint8_t> encode() const;

    std::optional<std::string_view> get(std::string_view key) const;

    // Appends an item, for building replies. The key must be valid and new and the value valid;
    // the server passes only constants and checked values, so a violation is an internal fault
    // and throws std::logic_error ("invalid lobby key {}", "invalid lobby value for {}",
    // "repeated lobby key {}").
    Fields& with(std::string_view key, std::string_view value) &;
    Fields&& with(std::string_view key, std::string_view value) &&;
    // Numbers in decimal.
    Fields& with(std::string_view key, std::uint64_t value) & { return with(key, std::string_view(std::to_string(value))); }
    Fields&& with(std::string_view key, std::uint64_t value) && {
        return std::move(with(key, std::string_view(std::to_string(value))));
    }
    Fields& with(std::string_view key, const char* value) & { return with(key, std::string_view(value)); }
    Fields&& with(std::string_view key, const char* value) && { return std::move(with(key, std::string_view(value))); }
    Fields& with(std::string_view key, const std::string& value) & { return with(key, std::string_view(value)); }
    Fields&& with(std::string_view key, const std::string& value) && {
        return std::move(with(key, std::string_view(value)));
    }

    const std::vector<Item>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool operator==(const Fields&) const = default;

private:
    std::vector<Item> items_;
};

template <>
struct fmt::formatter<FieldError> : fmt::formatter<std::string_view> {
    auto format(const FieldError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
