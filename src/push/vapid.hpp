#pragma once
// The server's VAPID key (RFC 8292): a P-256 signing key kept in a private file, and the
// Authorization header a push request carries, a JWT signed with ES256.
//
// Key file: one line, the base64url (no padding) of the 32-byte private scalar, then LF. It is
// written once, when missing, and never overwritten. Signatures use the deterministic nonce of
// RFC 6979, so the same claims always give the same token. A VapidKey is read-only once made and
// may be shared between threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "push/endpoint.hpp"
#include "push/p256.hpp"
#include "random.hpp"

namespace push {

// How long a token stays valid (RFC 8292 allows at most 24 hours).
inline constexpr std::uint64_t kTokenLifetimeSeconds = 43200;

class VapidKey {
public:
    // The key in the file, or a new one written there when the file is missing. Errors:
    // "{path}: {error}", "{path}: not base64url", "{path}: not a P-256 private key", or
    // generate's texts.
    static std::expected<VapidKey, std::string> load_or_create(const std::filesystem::path& path, Entropy& entropy);
    // Up to 16 draws of 32 bytes until one is a valid scalar: the random source's error text,
    // or "no valid key from the random source".
    static std::expected<VapidKey, std::string> generate(Entropy& entropy);
    // 32 bytes big-endian, non-zero and below the group order; else "not a P-256 private key".
    static std::expected<VapidKey, std::string> from_private_bytes(std::span<const std::uint8_t> bytes);

    // The public key as base64url of its 65-byte uncompressed point (87 characters): the
    // application server key browsers subscribe with.
    const std::string& public_key() const { return public_text_; }
    const PointBytes& public_point() const { return public_point_; }
    // The private scalar's file text (without the line end).
    std::string private_text() const;

    // "vapid t={token}, k={public key}" for a request to the endpoint, valid for 12 hours
    // after `now`, naming `subject` (the website's origin).
    std::expected<std::string, std::string> authorization(const Endpoint& endpoint, std::uint64_t now,
                                                           std::string_view subject) const;
    // The same for an endpoint text: "endpoint has no scheme" or "endpoint has no host" when
    // it does not parse.
    std::expected<std::string, std::string> authorization(std::string_view endpoint, std::uint64_t now,
                                                           std::string_view subject) const;

private:
    VapidKey() = default;

    Scalar private_;
    PointBytes public_point_{};
    std::string public_text_;
};

}  // namespace push
