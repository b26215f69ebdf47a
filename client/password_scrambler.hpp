#pragma once
// What the game does to a password before it sends it: scrambles it with the session key into
// "~" and 30 characters, which the lobby's password decoding turns back into the password.
// Client side only; the server never scrambles. Header-only, so that the unit tests and fuzz
// targets (which do not link the client library) share the one scrambler with the client.

#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace game_client {

// The number of decoded bytes behind the "~": password, the 0x7F terminator, padding.
inline constexpr std::size_t kScrambledLength = 30;

namespace scrambler_detail {

inline constexpr std::uint8_t kTerminator = 0x7F;

inline std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

// One table step, without the usual inversion before or after: the game's CRC use is raw.
inline std::uint32_t crc_step(std::uint32_t state, std::uint8_t byte) {
    static const auto table = make_crc_table();
    return table[(state ^ byte) & 0xFF] ^ (state >> 8);
}

inline std::array<std::uint8_t, 256> key_schedule(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, 256> s{};
    std::iota(s.begin(), s.end(), std::uint8_t{0});
    if (key.empty()) {
        return s;
    }
    std::uint32_t c = 0;
    std::size_t p = 0;
    for (std::size_t n = 0; n < 4096; ++n) {
        const std::size_t j = n % 256;
        c = crc_step(c, key[p]);
        c = crc_step(c, s[j]);
        std::swap(s[j], s[c & 0xFF]);
        p = (p + 1) % key.size();
    }
    return s;
}

// The per-position offsets (each 0 to 95) that the decoder subtracts; they depend on the key
// alone, which is what makes the scrambling invertible position by position.
inline std::array<std::uint8_t, kScrambledLength> offsets(std::span<const std::uint8_t> key) {
    auto t = key_schedule(key);
    std::uint32_t h = 0;
    std::uint8_t a = 0;
    std::array<std::uint8_t, kScrambledLength> result{};
    for (std::size_t i = 0; i < kScrambledLength; ++i) {
        h = crc_step(h, t[i]);
        const std::uint8_t u = t[i + 1];
        const std::uint8_t v = t[h & 0xFF];
        std::swap(t[i + 1], t[h & 0xFF]);
        a ^= t[static_cast<std::uint8_t>(u - v)];
        result[i] = static_cast<std::uint8_t>(a % 96);
    }
    return result;
}

inline bool encodable(unsigned char byte) { return byte >= 0x20 && byte <= 0x7F; }

}  // namespace scrambler_detail

// Scrambles exactly 30 decoded bytes, each 0x20 to 0x7F, into the 31-character "~" text.
// Nothing about the decoded bytes is checked beyond that, so a test can build texts that the
// server must refuse (no terminator, an empty password, bad padding). Any other input is a
// mistake in the test and throws std::invalid_argument.
inline std::string scramble_decoded(std::span<const std::uint8_t> key, std::string_view decoded) {
    if (decoded.size() != kScrambledLength) {
        throw std::invalid_argument(fmt::format("{} decoded bytes instead of {}", decoded.size(), kScrambledLength));
    }
    const auto offset = scrambler_detail::offsets(key);
    std::string text = "~";
    for (std::size_t i = 0; i < kScrambledLength; ++i) {
        const auto d = static_cast<unsigned char>(decoded[i]);
        if (!scrambler_detail::encodable(d)) {
            throw std::invalid_argument(fmt::format("decoded byte {:#04x} cannot be scrambled", d));
        }
        // The decoder folds 0x60..0x7F onto 0..31; undo that, add the offset, and pick the one
        // character in 0x20..0x7F with that residue modulo 96.
        const unsigned g = d >= 96 ? d - 96u : d;
        const unsigned r = (g + offset[i]) % 96;
        text += static_cast<char>(r < 32 ? r + 96 : r);
    }
    return text;
}

// The game's form: the padding repeated over all 30 bytes, then the password and the terminator
// written over its start ("Sk8ter Boi" with "ABCDE" leaves "BCDEABCDE..." after the terminator).
// The password may be empty (to provoke "is empty") and at most 29 bytes; password and
// padding bytes must be 0x20 to 0x7F, and the padding must not be empty when it is needed.
inline std::string scramble_password(std::span<const std::uint8_t> key, std::string_view password,
                                     std::string_view padding = " ") {
    if (password.size() >= kScrambledLength) {
        throw std::invalid_argument(fmt::format("a password of {} bytes does not fit", password.size()));
    }
    std::string decoded(password);
    decoded += static_cast<char>(scrambler_detail::kTerminator);
    if (decoded.size() < kScrambledLength && padding.empty()) {
        throw std::invalid_argument("empty padding");
    }
    // The game fills the whole buffer with the padding first and writes the password over its
    // start, so the padding keeps its phase from position 0, not from the terminator.
    for (std::size_t i = decoded.size(); i < kScrambledLength; ++i) {
        decoded += padding[i % padding.size()];
    }
    return scramble_decoded(key, decoded);
}

// Percent-escapes what may not stand bare in a field value, plus the "%" itself: every byte
// outside 0x21 to 0x7E, "%" and the double quote become "%" and two upper-case hex digits.
inline std::string percent_escape(std::string_view bytes) {
    std::string escaped;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool bare = byte >= 0x21 && byte <= 0x7E && c != '%' && c != '"';
        if (bare) {
            escaped += c;
        } else {
            escaped += fmt::format("%{:02X}", byte);
        }
    }
    return escaped;
}

}  // namespace game_client

// The tests and load tools have always called these by the name of their support namespace.
namespace testing_support {
using namespace game_client;
}  // namespace testing_support
