/*
 * Reads a packet body into an ordered list of keys and values, and writes such a list back.
 * Parsing checks the closing NUL, splits the text into items and tests each one before storing it,
 * so the first fault ends the parse with its kind and, for item faults, its position. Items added
 * through with() pass the same key, value and repeat checks but no size limits, and encode()
 * relies on those checks when it quotes values without escaping.
 */
#include "lobby/fields.hpp"

#include <stdexcept>

std::string FieldError::to_string() const {
    switch (kind) {
        case Kind::NotTerminated: return "body is not NUL-terminated";
        case Kind::DataAfterNul: return "data after the body's NUL terminator";
        case Kind::TooManyFields: return "too many fields";
        case Kind::NoEquals: return fmt::format("field {} has no '='", field);
        case Kind::InvalidKey: return fmt::format("field {} has an invalid key", field);
        case Kind::KeyTooLong: return fmt::format("field {} key is too long", field);
        case Kind::InvalidValue: return fmt::format("field {} has an invalid value", field);
        case Kind::ValueTooLong: return fmt::format("field {} value is too long", field);
        case Kind::RepeatedKey: return fmt::format("field {} repeats an earlier key", field);
    }
    // Reached only if kind holds a value outside the enumerators.
    return "field list error";
}

bool is_field_key(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool is_field_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the
        // cast keeps them valid.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == '"' || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

namespace {

// Splits at blanks and line feeds outside double quotes; always yields at least one item.
std::vector<std::string_view> split_items(std::string_view text) {
    std::vector<std::string_view> items;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The quotes stay in the item; parse() strips them. A quote left open makes the rest of
        // the text one item, which parse() then refuses because a quote remains in its key or
        // value.
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\n')) {
            items.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    items.push_back(text.substr(start));
    return items;
}

}  // namespace

std::expected<Fields, FieldError> Fields::parse(std::span<const std::uint8_t> body, const FieldLimits& limits) {
    return parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), limits);
}

std::expected<Fields, FieldError> Fields::parse(std::string_view body, const FieldLimits& limits) {
    using Kind = FieldError::Kind;
    if (body.empty() || body.back() != '\0') {
        return std::unexpected(FieldError{Kind::NotTerminated});
    }
    // The first NUL must also be the last byte, so "A=1", NUL, "B=2", NUL is refused: the first is
    // at 3, the last at 7.
    if (body.find('\0') != body.size() - 1) {
        return std::unexpected(FieldError{Kind::DataAfterNul});
    }
    Fields fields;
    // A lone NUL is the empty list. Returning here also guarantees that text.back() below has a
    // character to read.
    if (body.size() == 1) {
        return fields;
    }
    std::string_view text = body.substr(0, body.size() - 1);
    // Drops just one closing separator, as encode() leaves one after the last item. Any further
    // separator, leading or doubled, yields an empty item and so NoEquals.
    if (text.back() == ' ' || text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::size_t n = 0;
    for (std::string_view item : split_items(text)) {
        ++n;
        if (n > limits.max_items) {
            return std::unexpected(FieldError{Kind::TooManyFields, n});
        }
        // The first "=" divides the item, so later ones belong to the value: "A=b=c" gives key A
        // and value "b=c".
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return std::unexpected(FieldError{Kind::NoEquals, n});
        }
        const std::string_view key = item.substr(0, equals);
        std::string_view value = item.substr(equals + 1);
        if (key.size() > limits.max_key) {
            return std::unexpected(FieldError{Kind::KeyTooLong, n});
        }
        if (!is_field_key(key)) {
            return std::unexpected(FieldError{Kind::InvalidKey, n});
        }
        // The size test keeps a value of one single quote from counting as both opening and
        // closing quote; it stays and fails is_field_value().
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // Measured after the quotes are gone, so they do not count towards the limit.
        if (value.size() > limits.max_value) {
            return std::unexpected(FieldError{Kind::ValueTooLong, n});
        }
        if (!is_field_value(value)) {
            return std::unexpected(FieldError{Kind::InvalidValue, n});
        }
        if (fields.get(key)) {
            return std::unexpected(FieldError{Kind::RepeatedKey, n});
        }
        fields.items_.push_back(Item{std::string(key), std::string(value)});
    }
    return fields;
}

std::vector<std::uint8_t> Fields::encode() const {
    std::string text;
    for (const auto& item : items_) {
        text += item.key;
        text += '=';
        // A blank would otherwise split the item when it is parsed again: "x y" is written with
        // quotes around it. Line feeds and quotes cannot occur in a stored value, so nothing else
        // needs care.
        if (item.value.find(' ') != std::string::npos) {
            text += '"';
            text += item.value;
            text += '"';
        } else {
            text += item.value;
        }
        text += '\n';
    }
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// The view points into the stored item, so adding an item or destroying the list can invalidate
// it.
std::optional<std::string_view> Fields::get(std::string_view key) const {
    for (const auto& item : items_) {
        if (item.key == key) {
            return item.value;
        }
    }
    return std::nullopt;
}

Fields& Fields::with(std::string_view key, std::string_view value) & {
    if (!is_field_key(key)) {
        throw std::logic_error(fmt::format("invalid lobby key {}", key));
    }
    if (!is_field_value(value)) {
        throw std::logic_error(fmt::format("invalid lobby value for {}", key));
    }
    // All checks precede the append, so a throw leaves the list as it was.
    if (get(key)) {
        throw std::logic_error(fmt::format("repeated lobby key {}", key));
    }
    items_.push_back(Item{std::string(key), std::string(value)});
    return *this;
}

Fields&& Fields::with(std::string_view key, std::string_view value) && {
    // The cast selects the overload above, so its checks apply here too. The result refers to this
    // same object, which lets a chain on a temporary end in a move; it must be used before that
    // temporary dies.
    static_cast<Fields&>(*this).with(key, value);
    return std::move(*this);
}
