#pragma once
// CSRF tokens: a keyed BLAKE2s digest of the visit's binding ("s:" and the session token's hex,
// or "a:" and the anonymous id) under a key drawn when the site starts. Tokens carry no time:
// one stays valid as long as its binding and the process live, and a restart draws a new key.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "random.hpp"

namespace web {

inline constexpr std::size_t kCsrfKeyBytes = 32;

// BLAKE2s with a 32-byte output keyed with the 32-byte key, as 64 lower-case hex digits.
std::string keyed_blake2s(std::span<const std::uint8_t, kCsrfKeyBytes> key, std::span<const std::uint8_t> bytes);

class CsrfKey {
public:
    explicit CsrfKey(std::span<const std::uint8_t, kCsrfKeyBytes> key);
    // 32 bytes from the random source, or its error text.
    static std::expected<CsrfKey, std::string> draw(Entropy& entropy);

    CsrfKey(const CsrfKey&) = default;
    CsrfKey& operator=(const CsrfKey&) = default;
    ~CsrfKey();

    // 64 lower-case hex digits.
    std::string token(std::string_view binding) const;
    // Recomputes and compares in constant time over the whole length; another length is false.
    bool verify(std::string_view binding, std::string_view token) const;

private:
    std::array<std::uint8_t, kCsrfKeyBytes> key_{};
};

}  // namespace web
