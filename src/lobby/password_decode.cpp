/*
 * Turns a tilde and 30 scrambled characters back into a Password. The key first shuffles a
 * 256-byte table; a running CRC then steers further swaps in it and yields one mask per character,
 * which is subtracted modulo 96 to give a decoded byte. Last, the text is cut at its terminator
 * and the padding behind it is checked. The stages share the table and the decoded buffer and must
 * run in that order, and both are zeroed before the result reaches the caller.
 */
#include "lobby/password_decode.hpp"

#include <array>
#include <utility>

namespace {

using Table = std::array<std::uint8_t, 256>;

// Entry n is what eight shift steps make of n. For n = 128 the first seven only shift it down to
// 1; the eighth shifts that bit out and leaves 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

// One step of the reflected CRC-32, without the usual inversion before or after.
std::uint32_t crc_step(std::uint32_t state, std::uint8_t byte) {
    return kCrcTable[(state ^ byte) & 0xFF] ^ (state >> 8);
}

constexpr std::uint8_t kTerminator = 0x7F;

// The permutation of 0..255 that the session key stirs up; an empty key leaves it in order.
void schedule_key(std::span<const std::uint8_t> key, Table& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<std::uint8_t>(i);
    }
    // An empty key has to leave here: `key[p]` would read past its end, and the remainder below
    // would divide by zero.
    if (key.empty()) {
        return;
    }
    std::uint32_t c = 0;
    std::size_t p = 0;
    // These are 16 passes over the table. `c` carries over between rounds, so a swap depends on
    // the key bytes used before it too, and swapping alone keeps the table a permutation.
    for (std::size_t n = 0; n < 4096; ++n) {
        const std::size_t j = n % 256;
        c = crc_step(c, key[p]);
        c = crc_step(c, table[j]);
        std::swap(table[j], table[c & 0xFF]);
        p = (p + 1) % key.size();
    }
}

// Decodes the 30 characters after the "~" into `decoded`; the table is consumed as it goes.
std::expected<void, PasswordError> unscramble(
    std::string_view chars, Table& table, std::span<std::uint8_t, kEncodedPasswordChars> decoded) {
    std::uint32_t h = 0;
    std::uint8_t a = 0;
    for (std::size_t i = 0; i < kEncodedPasswordChars; ++i) {
        const auto x = static_cast<std::uint8_t>(chars[i]);
        if (x < 0x20 || x >= 0x80) {
            return std::unexpected(PasswordError{PasswordError::Kind::OutsideEncoding});
        }
        h = crc_step(h, table[i]);
        const std::uint8_t u = table[i + 1];
        const std::uint8_t v = table[h & 0xFF];
        table[i + 1] = v;
        table[h & 0xFF] = u;
        // This lookup needs the table as it stands after the swap. The index wraps modulo 256, so
        // u = 3 and v = 5 pick entry 254.
        a ^= table[static_cast<std::uint8_t>(u - v)];
        // x is 32 to 127 and the mask 0 to 95, so adding 96 keeps the remainder from going
        // negative. With x = 0x20 and a = 200 the mask is 8, g is 120 % 96 = 24, and the byte is
        // 24 + 96 = 120, an 'x'. Decoded bytes thus lie in 0x20..0x7F.
        const int g = (x - a % 96 + 96) % 96;
        decoded[i] = static_cast<std::uint8_t>(g < 32 ? g + 96 : g);
    }
    return {};
}

// The length of the password before the terminator, once the padding after it checks out.
std::expected<std::size_t, PasswordError> password_length(
    std::span<const std::uint8_t, kEncodedPasswordChars> decoded) {
    std::size_t end = 0;
    while (end < decoded.size() && decoded[end] != kTerminator) {
        ++end;
    }
    if (end == decoded.size()) {
        return std::unexpected(PasswordError{PasswordError::Kind::NoTerminator});
    }
    if (end == 0) {
        return std::unexpected(PasswordError{PasswordError::Kind::Empty});
    }
    // With the terminator at index 8, indexes 9 to 29 are checked; with it at index 29 nothing
    // follows and the loop does not run.
    for (std::size_t i = end + 1; i < decoded.size(); ++i) {
        if (decoded[i] < 0x20 || decoded[i] > 0x5F) {
            return std::unexpected(PasswordError{PasswordError::Kind::BadPadding});
        }
    }
    return end;
}

// Zeroes the buffers when the decoding leaves, by whichever return.
class WipeOnExit {
  public:
    WipeOnExit(std::span<std::uint8_t> decoded, Table& table) : decoded_(decoded), table_(table) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        wipe_bytes(decoded_);
        wipe_bytes(table_);
    }

  private:
    std::span<std::uint8_t> decoded_;
    Table& table_;
};

}  // namespace

std::expected<Password, PasswordError> decode_password_in(
    std::span<const std::uint8_t> key, std::string_view encoded,
    std::span<std::uint8_t, kEncodedPasswordChars> decoded) {
    Table table{};
    // Declared after the table so that it is destroyed first, and before the first check so that
    // even an early refusal zeroes the caller's buffer.
    const WipeOnExit wipe(decoded, table);
    if (encoded.empty() || encoded.front() != '~') {
        return std::unexpected(PasswordError{PasswordError::Kind::NoTilde});
    }
    if (encoded.size() != 1 + kEncodedPasswordChars) {
        return std::unexpected(PasswordError{PasswordError::Kind::WrongLength});
    }
    schedule_key(key, table);
    if (auto unscrambled = unscramble(encoded.substr(1), table, decoded); !unscrambled) {
        return std::unexpected(unscrambled.error());
    }
    const auto length = password_length(decoded);
    if (!length) {
        return std::unexpected(length.error());
    }
    const std::string_view plain(reinterpret_cast<const char*>(decoded.data()), *length);
    // `create` copies the text while `plain` still points at it; `wipe` zeroes the buffer only
    // after the result is built.
    return Password::create(plain);
}

std::expected<Password, PasswordError> decode_password(std::span<const std::uint8_t> key,
                                                       std::string_view encoded) {
    std::array<std::uint8_t, kEncodedPasswordChars> decoded{};
    return decode_password_in(key, encoded, decoded);
}
