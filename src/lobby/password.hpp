#pragma once
// Lobby passwords: 1 to 29 printable ASCII bytes, wiped when dropped; and the decoding of the
// scrambled form in which the game sends them, keyed by the session key.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

struct PasswordError {
    enum class Kind {
        NoTilde,         // "does not start with '~'"
        WrongLength,     // "has the wrong length"
        OutsideEncoding, // "has a character outside the encoding"
        NoTerminator,    // "has no terminator"
        Empty,           // "is empty"
        BadPadding,      // "has invalid padding (wrong key?)"
    };
    Kind kind;

    // "encoded password {}" with the case's completion.
    std::string to_string() const;
    bool operator==(const PasswordError&) const = default;
};

class Password {
public:
    // Refuses an empty text, one of 30 bytes or more, and bytes outside 0x20..0x7E, in that order.
    static std::expected<Password, PasswordError> create(std::string_view text);

    Password(Password&& other) noexcept;
    Password& operator=(Password&& other) noexcept;
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    ~Password();

    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    // Copies straight into the member: a moved-from string could keep a short password inline.
    explicit Password(std::string_view bytes) : bytes_(bytes) {}
    void wipe();
    std::string bytes_;
};

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe_bytes(std::span<std::uint8_t> bytes);
void wipe_string(std::string& text);

// Decodes the game's scrambled PASS value ("~" and 30 characters) with the session key.
std::expected<Password, PasswordError> decode_password(std::span<const std::uint8_t> key, std::string_view encoded);
