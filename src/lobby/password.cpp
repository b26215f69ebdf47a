/*
 * Builds passwords that have passed a length and character check, and erases their bytes when they
 * are moved from, overwritten or destroyed. `create` is the public way to make one from text, and
 * its result carries either the password or the rule it broke. The move operations copy and then
 * wipe the source, so the text ends up in one object.
 */
#include "lobby/password.hpp"

#include <openssl/crypto.h>

std::string PasswordError::to_string() const {
    const char* completion = "";
    switch (kind) {
        case Kind::NoTilde: completion = "does not start with '~'"; break;
        case Kind::WrongLength: completion = "has the wrong length"; break;
        case Kind::OutsideEncoding: completion = "has a character outside the encoding"; break;
        case Kind::NoTerminator: completion = "has no terminator"; break;
        case Kind::Empty: completion = "is empty"; break;
        case Kind::BadPadding: completion = "has invalid padding (wrong key?)"; break;
    }
    return std::string("encoded password ") + completion;
}

void wipe_bytes(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

void wipe_string(std::string& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
}

std::expected<Password, PasswordError> Password::create(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(PasswordError{PasswordError::Kind::Empty});
    }
    if (text.size() >= 30) {
        return std::unexpected(PasswordError{PasswordError::Kind::WrongLength});
    }
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c < 0x20 || c > 0x7E) {
            return std::unexpected(PasswordError{PasswordError::Kind::OutsideEncoding});
        }
    }
    // Reserve past the small-string buffer is not needed: 29 bytes may sit inline, and the
    // destructor wipes wherever they live.
    return Password(text);
}

Password::Password(Password&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Password& Password::operator=(Password&& other) noexcept {
    if (this != &other) {
        // Erases the old text first; a shorter one assigned over it could leave its tail in the
        // buffer.
        wipe();
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() {
    // The overwrite covers size() bytes, so it has to come before clear() sets the size to 0.
    wipe_string(bytes_);
    bytes_.clear();
}
