#pragma once
// Inversion modulo n, the order of the P-256 group, by the binary extended Euclidean algorithm on
// four 64-bit words: several times faster than the library's general-purpose BN_mod_inverse,
// which was the largest single cost of a VAPID signature.
//
// Variable time: how long it runs depends on the value. Only ever give it a value that reveals
// nothing by itself, such as a secret nonce multiplied by a fresh random blind, as the signer does.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace push {

using OrderScalar = std::array<std::uint8_t, 32>;  // big-endian

// a⁻¹ mod n for 0 < a < n; nullopt for zero or a value at or above n.
std::optional<OrderScalar> inverse_mod_order(std::span<const std::uint8_t, 32> a);

}  // namespace push
