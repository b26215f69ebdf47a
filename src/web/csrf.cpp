/*
 * Derives a token from the key and the visit's binding alone, so no token has to be stored:
 * verify() builds the expected one again through token() and compares.
 */
#include "web/csrf.hpp"

#include <blake2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "login_tokens.hpp"

namespace web {
namespace {

// What the digest is for, so that the key could never stand in for another purpose: 13 ASCII
// bytes and a zero byte before the binding.
constexpr std::string_view kPurpose = "valdrome-csrf";
static_assert(kPurpose.size() == 13);

}  // namespace

std::string keyed_blake2s(std::span<const std::uint8_t, kCsrfKeyBytes> key, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    blake2s(digest.data(), bytes.data(), key.data(), digest.size(), bytes.size(), key.size());
    return hex(digest);
}

CsrfKey::CsrfKey(std::span<const std::uint8_t, kCsrfKeyBytes> key) { std::ranges::copy(key, key_.begin()); }

// A plain memset just before the object ends could be optimised away; OPENSSL_cleanse is not.
CsrfKey::~CsrfKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<CsrfKey, std::string> CsrfKey::draw(Entropy& entropy) {
    std::array<std::uint8_t, kCsrfKeyBytes> bytes{};
    if (auto filled = entropy.fill(bytes); !filled) {
        return std::unexpected(filled.error().text);
    }
    CsrfKey key(bytes);
    // The constructor copied the bytes into the key, so this local array would otherwise leave a
    // second copy on the stack.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::string CsrfKey::token(std::string_view binding) const {
    std::vector<std::uint8_t> input(kPurpose.begin(), kPurpose.end());
    input.push_back(0);
    input.insert(input.end(), binding.begin(), binding.end());
    return keyed_blake2s(key_, input);
}

bool CsrfKey::verify(std::string_view binding, std::string_view token) const {
    const std::string expected = this->token(binding);
    // CRYPTO_memcmp reads 64 bytes from both sides, so a shorter token has to be turned away first
    // or the read would run past its end.
    if (token.size() != expected.size()) {
        return false;
    }
    return CRYPTO_memcmp(expected.data(), token.data(), expected.size()) == 0;
}

}  // namespace web
