/*
 * Turns percent-escaped and "$"-hex text into bytes and bytes into hex; both decoders read digits
 * through hex_pair and reject the whole input at the first bad pair.
 */
#include "lobby/encodings.hpp"

#include "lobby/password.hpp"

namespace {

std::optional<std::uint8_t> hex_pair(char high, char low) {
    const auto h = hex_digit_value(high);
    const auto l = hex_digit_value(low);
    if (!h || !l) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*h << 4 | *l);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view bytes) {
    std::string decoded;
    // Sized once, so that a decoded secret never leaves a copy behind in a reallocated buffer.
    decoded.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%') {
            decoded.push_back(bytes[i]);
            continue;
        }
        // The length test comes first so that a "%" within the last two bytes, as in "a%4", is
        // rejected without indexing past the end.
        const auto byte =
            bytes.size() - i >= 3 ? hex_pair(bytes[i + 1], bytes[i + 2]) : std::nullopt;
        if (!byte) {
            // The bytes decoded so far may be part of a secret, so they are wiped before the
            // string is dropped.
            wipe_string(decoded);
            return std::nullopt;
        }
        decoded.push_back(static_cast<char>(*byte));
        // Together with the loop's own step this passes all three characters, so output is never
        // decoded again: "%2541" gives "%41".
        i += 2;
    }
    return decoded;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) { return hex(bytes); }

std::string encode_dollar_hex(std::span<const std::uint8_t> bytes) {
    return "$" + lower_hex(bytes);
}

std::optional<std::vector<std::uint8_t>> decode_dollar_hex(std::string_view text) {
    // The even digit count keeps text[i + 1] below in range.
    if (text.empty() || text.front() != '$' || (text.size() - 1) % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() - 1) / 2);
    for (std::size_t i = 1; i < text.size(); i += 2) {
        const auto byte = hex_pair(text[i], text[i + 1]);
        if (!byte) {
            return std::nullopt;
        }
        bytes.push_back(*byte);
    }
    return bytes;
}
