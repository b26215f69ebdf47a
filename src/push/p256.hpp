#pragma once
// The P-256 and SHA-256 arithmetic under Web Push: point checks, public keys, ECDH, HMAC and
// ECDSA signatures with the deterministic nonce of RFC 6979 (HMAC-SHA-256), computed here
// because the library signs only with random nonces.
//
// Scalars are 32 bytes big-endian; points are 65-byte uncompressed SEC1 encodings (0x04, x, y).
// Every secret intermediate is wiped before it is dropped. All functions are thread-safe.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "push/secret.hpp"

namespace push {

inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;

using Scalar = Secret<kScalarBytes>;
using PointBytes = std::array<std::uint8_t, kPointBytes>;
using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;  // r then s, each 32 bytes big-endian
using Bytes = std::span<const std::uint8_t>;

Digest sha256(Bytes message);
// HMAC-SHA-256 of the concatenated parts.
Secret<32> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// 65 bytes, first byte 0x04, and a point on the curve.
bool is_valid_point(Bytes encoded);
// Non-zero and below the group order.
bool is_valid_scalar(std::span<const std::uint8_t, kScalarBytes> scalar);

// d·G in uncompressed form; nullopt for an invalid scalar.
std::optional<PointBytes> public_point(const Scalar& secret);

// The x coordinate of secret·peer; nullopt for an invalid point or scalar.
std::optional<Secret<32>> ecdh(const Scalar& secret, Bytes peer);

// The first nonce RFC 6979 (section 3.2, HMAC-SHA-256) derives for the key and message.
std::optional<Scalar> rfc6979_nonce(const Scalar& secret, Bytes message);

// ECDSA P-256 with SHA-256 and the RFC 6979 nonce: the same signature for the same key and
// message every time. nullopt only for an invalid scalar or a library failure.
std::optional<Signature> sign_deterministic(const Scalar& secret, Bytes message);

// Checks an r‖s signature with the library's own verifier (tests and self-checks).
bool verify_signature(Bytes public_key, Bytes message, const Signature& signature);

}  // namespace push
