#pragma once
// The P-256 and SHA-256 arithmetic under Web Push: point checks, public keys, ECDH, HMAC and
// ECDSA signatures with the deterministic nonce of RFC 6979 (HMAC-SHA-256), computed here
// because the library signs only with random nonces. All big-number arithmetic is the
// library's; the inversion of the nonce is its constant-time exponentiation.
//
// Every failure of a library call is an error (CryptoError::Library): nothing is ever computed
// on from a buffer that a failed call left as it was, and a retry later on the same thread
// starts afresh. Each call goes through library_fault() so that tests can make any one fail.
//
// Scalars are 32 bytes big-endian; points are 65-byte uncompressed SEC1 encodings (0x04, x, y).
// Every secret intermediate is wiped before it is dropped. All functions are thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "push/secret.hpp"

namespace push {

inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;

using Scalar = Secret<kScalarBytes>;
using PointBytes = std::array<std::uint8_t, kPointBytes>;
using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;  // r then s, each 32 bytes big-endian
using Bytes = std::span<const std::uint8_t>;

enum class CryptoError {
    Library,        // "a cryptography library call failed"
    InvalidScalar,  // "not a P-256 private key"
    InvalidPoint,   // "not a P-256 point"
    NoNonce,        // "no nonce below the group order"
};

std::string_view crypto_error_text(CryptoError error);

// The most candidates a signature draws from RFC 6979's generator before it gives up; each is
// refused with odds of about 2^-32, so this bound is never reached by chance.
inline constexpr int kMaxNonceDraws = 16;

std::expected<Digest, CryptoError> sha256(Bytes message);
// HMAC-SHA-256 of the concatenated parts.
std::expected<Secret<32>, CryptoError> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// 65 bytes, first byte 0x04, and a point on the curve (false also when the library fails).
bool is_valid_point(Bytes encoded);
// Non-zero and below the group order.
bool is_valid_scalar(std::span<const std::uint8_t, kScalarBytes> scalar);

// d·G in uncompressed form.
std::expected<PointBytes, CryptoError> public_point(const Scalar& secret);

// The x coordinate of secret·peer; InvalidPoint for a peer that is no point on the curve.
std::expected<Secret<32>, CryptoError> ecdh(const Scalar& secret, Bytes peer);

// The first nonce RFC 6979 (section 3.2, HMAC-SHA-256) derives for the key and message.
std::expected<Scalar, CryptoError> rfc6979_nonce(const Scalar& secret, Bytes message);

// k⁻¹ mod n for 0 < k < n (n the group order), by the library's constant-time exponentiation
// k^(n−2) mod n; InvalidScalar for any other k.
std::expected<Scalar, CryptoError> inverse_mod_order(const Scalar& k);

// ECDSA P-256 with SHA-256 and the RFC 6979 nonce: the same signature for the same key and
// message every time.
std::expected<Signature, CryptoError> sign_deterministic(const Scalar& secret, Bytes message);

// Checks an r‖s signature with the library's own verifier (tests and self-checks).
bool verify_signature(Bytes public_key, Bytes message, const Signature& signature);

}  // namespace push

template <>
struct fmt::formatter<push::CryptoError> : fmt::formatter<std::string_view> {
    auto format(push::CryptoError e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(push::crypto_error_text(e), ctx);
    }
};
