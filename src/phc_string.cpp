/*
 * Takes a PHC string apart from left to right. The text is cut at each dollar sign, and one index
 * then walks the pieces: each optional part either claims the current piece and moves on or leaves
 * it for the next part. What a piece is taken for depends on its look, a leading "v=" for the
 * version and an equals sign for parameters, and after that on position, salt before hash. The
 * first piece that breaks its rule ends the parse with that rule's error, and pieces left over are
 * an error too.
 */
#include "phc_string.hpp"

#include <algorithm>

namespace {

constexpr std::size_t kMaxSymbol = 32;

bool is_lower_alnum_dash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_b64(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Parameter values and salts may also use "." and "-".
bool is_value_char(char c) { return is_b64(c) || c == '.' || c == '-'; }

// Algorithm identifiers and parameter names: 1 to 32 of a-z, 0-9 and "-".
bool is_symbol(std::string_view text) {
    // The emptiness test is needed because all_of is true for an empty range.
    return !text.empty() && text.size() <= kMaxSymbol && std::ranges::all_of(text, is_lower_alnum_dash);
}

bool is_value(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_value_char); }

// B64 without padding: a length of 1 modulo 4 cannot come from any byte string.
bool is_b64_text(std::string_view text) {
    // Four symbols carry three bytes; a rest of 2 or 3 symbols carries one or two more, while a
    // rest of 1 has only 6 bits. Leftover bits are not looked at here.
    return !text.empty() && text.size() % 4 != 1 && std::ranges::all_of(text, is_b64);
}

std::optional<std::uint32_t> parse_version(std::string_view digits) {
    // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot
    // overflow. Leading zeros are accepted: "019" reads as 19.
    if (digits.empty() || digits.size() > 9) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Gives one piece more than there are separators, so the result is never empty: an empty text
// yields one empty piece, and "a,,b" yields "a", "" and "b". The pieces are views into the
// caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

std::expected<void, PhcError> parse_parameters(std::string_view segment, PhcString& out) {
    // An empty item, as from a doubled or trailing comma, has no equals sign and fails below.
    for (std::string_view item : split(segment, ',')) {
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return std::unexpected(PhcError{PhcError::Kind::BadParameter});
        }
        const std::string_view name = item.substr(0, equals);
        // Only the first equals sign divides the item. Another one stays in the value, where
        // is_value refuses it.
        const std::string_view value = item.substr(equals + 1);
        if (!is_symbol(name) || !is_value(value)) {
            return std::unexpected(PhcError{PhcError::Kind::BadParameter});
        }
        // Checked against what is already stored, so names stay unique and the written order is
        // kept. After a failure `out` holds the earlier items; parse drops it then.
        const bool repeated = std::ranges::any_of(out.parameters, [&](const auto& p) { return p.first == name; });
        if (repeated) {
            return std::unexpected(PhcError{PhcError::Kind::RepeatedParameter});
        }
        out.parameters.emplace_back(std::string(name), std::string(value));
    }
    return {};
}

}  // namespace

std::string PhcError::to_string() const {
    switch (kind) {
        case Kind::NoDollar: return "PHC string does not start with '$'";
        case Kind::BadAlgorithm: return "PHC string has an invalid algorithm identifier";
        case Kind::BadVersion: return "PHC string has an invalid version";
        case Kind::BadParameter: return "PHC string has an invalid parameter";
        case Kind::RepeatedParameter: return "PHC string repeats a parameter";
        case Kind::BadSalt: return "PHC string has an invalid salt";
        case Kind::BadHash: return "PHC string has an invalid hash";
        case Kind::TooManyFields: return "PHC string has too many fields";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn about a missing case.
    return "PHC string is invalid";
}

std::expected<PhcString, PhcError> PhcString::parse(std::string_view text) {
    if (!text.starts_with('$')) {
        return std::unexpected(PhcError{PhcError::Kind::NoDollar});
    }
    const std::vector<std::string_view> segments = split(text.substr(1), '$');
    PhcString out;
    // Indexing is valid for any input because split returns at least one piece; for "$" that piece
    // is empty and is refused here.
    if (!is_symbol(segments[0])) {
        return std::unexpected(PhcError{PhcError::Kind::BadAlgorithm});
    }
    out.algorithm = std::string(segments[0]);
    std::size_t next = 1;
    // The version is recognised only directly after the identifier. Further along, a "v=" piece is
    // judged as parameters or as a salt.
    if (next < segments.size() && segments[next].starts_with("v=")) {
        const auto version = parse_version(segments[next].substr(2));
        if (!version) {
            return std::unexpected(PhcError{PhcError::Kind::BadVersion});
        }
        out.version = version;
        ++next;
    }
    // A salt cannot contain an equals sign, so this tells the two apart. A padded salt in this
    // place is therefore reported as a bad parameter.
    if (next < segments.size() && segments[next].find('=') != std::string_view::npos) {
        if (auto parsed = parse_parameters(segments[next], out); !parsed) {
            return std::unexpected(parsed.error());
        }
        ++next;
    }
    if (next < segments.size()) {
        // A trailing dollar sign leaves an empty piece, which ends here as a bad salt.
        if (!is_value(segments[next])) {
            return std::unexpected(PhcError{PhcError::Kind::BadSalt});
        }
        out.salt = std::string(segments[next]);
        ++next;
    }
    if (next < segments.size()) {
        if (!is_b64_text(segments[next])) {
            return std::unexpected(PhcError{PhcError::Kind::BadHash});
        }
        out.hash = std::string(segments[next]);
        ++next;
    }
    if (next < segments.size()) {
        return std::unexpected(PhcError{PhcError::Kind::TooManyFields});
    }
    return out;
}
