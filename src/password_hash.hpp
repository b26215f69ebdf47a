#pragma once
// Argon2id password hashes in the PHC string format, computed by libargon2 with its working
// memory drawn from a small process-wide cache of mapped blocks.
//
// Every hash and every check runs through one process-wide WorkGate with a few slots (one per
// hardware thread, at most four), so however many connections ask at once the process holds at
// most that many working blocks; the others wait their turn.
//
// Why the cache: each hash needs about 19 MiB. Left to malloc, every thread that ever hashed keeps
// its own arena holding that much after the hash is done, so a burst of logins on many
// connection threads leaves gigabytes resident. Blocks mapped here go back to the system when
// the cache is full, and the few kept warm spare the page faults of fresh memory.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "work_gate.hpp"

// The Argon2id cost of new hashes. Verification uses the cost written in each stored hash.
struct Argon2Cost {
    std::uint32_t memory_kib = 19456;
    std::uint32_t passes = 2;
    std::uint32_t lanes = 1;
};

inline constexpr std::size_t kPasswordHashBytes = 32;

// "$argon2id$v=19$m=…,t=…,p=…$<salt>$<hash>" with B64 (standard alphabet, no padding); or the
// library's error text.
std::expected<std::string, std::string> argon2id_hash(std::string_view password,
                                                      std::span<const std::uint8_t> salt, const Argon2Cost& cost);

// Whether the password matches the stored PHC string; any string that is not a readable
// Argon2id hash matches nothing. The outputs are compared in constant time.
bool argon2id_matches(std::string_view encoded, std::string_view password);

// The slots of the password gate on a machine with `cores` hardware threads: 1 to 4.
inline constexpr std::size_t kMostPasswordWork = 4;
std::size_t password_work_slots(unsigned cores);

// The gate that argon2id_hash and argon2id_matches run through, made on first use with
// password_work_slots(std::thread::hardware_concurrency()) slots. Callers with a time limit of
// their own may wait for their turn in front of it; they never need to enter it themselves.
WorkGate& password_work_gate();

// How many mapped blocks the cache holds right now (for tests).
std::size_t argon2_cached_blocks();

// PHC's B64: the standard base64 alphabet without padding.
std::string phc_b64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::string, std::string> phc_b64_decode(std::string_view text);
