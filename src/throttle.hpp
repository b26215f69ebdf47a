#pragma once
// Slows down password guessing: failures are counted per text key, and a key that has failed
// `threshold` times or more is locked out after each further failure, for a time that doubles
// with every failure up to a cap. Nothing expires with time; a record goes only when a success
// clears it or when the table is full and a new key pushes out the one that failed longest ago.
//
// Thread-safe: one mutex over the table, held only for the lookups of one call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.hpp"

struct ThrottleSettings {
    Duration base_lockout;     // the first lockout, at the threshold-th failure
    Duration maximum_lockout;  // upper bound of every lockout
    std::size_t capacity;      // most keys held at once
    std::uint32_t threshold;   // failure count from which lockouts begin
};

// The throttles the server runs with: the login guard's address and pair keys, its account
// keys, and the website's own keys.
inline constexpr ThrottleSettings kAddressThrottle{std::chrono::seconds(1),
                                                   std::chrono::seconds(900), 100000, 5};
inline constexpr ThrottleSettings kAccountThrottle{std::chrono::seconds(60),
                                                   std::chrono::seconds(900), 100000, 30};
inline constexpr ThrottleSettings kWebThrottle{std::chrono::seconds(1), std::chrono::seconds(900),
                                               100000, 10};

class LoginThrottle {
public:
    LoginThrottle(ThrottleSettings settings, std::unique_ptr<Clock> clock);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // One failure for each key, all at one instant read once from the clock. From the
    // threshold on, each failure locks its key for base × 2^(failures − threshold), capped.
    void record_failure(std::span<const std::string_view> keys);
    void record_failure(std::initializer_list<std::string_view> keys);

    // Forgets each key.
    void record_success(std::span<const std::string_view> keys);
    void record_success(std::initializer_list<std::string_view> keys);

    // True when no key is locked now; a key without a record never is.
    bool allowed(std::span<const std::string_view> keys) const;
    bool allowed(std::initializer_list<std::string_view> keys) const;

    // The lockout that the given failure count earns (zero below the threshold).
    Duration lockout_after(std::uint32_t failures) const;

    // Inspection, for tests and diagnostics.
    std::uint32_t failures(std::string_view key) const;
    std::size_t len() const;
    // Lock-outs since the start: failures that locked their key.
    std::uint64_t lockouts() const { return lockouts_.load(std::memory_order_relaxed); }

private:
    struct Record {
        std::uint32_t failures = 0;
        Instant last_failure{};
        std::optional<Instant> locked_until;
    };

    // Lets the table be searched with a string_view without building a string.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            return std::hash<std::string_view>{}(key);
        }
    };

    Record& record_for(std::string_view key);  // under the lock
    void evict_oldest();                       // under the lock

    ThrottleSettings settings_;
    std::unique_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record, KeyHash, std::equal_to<>> records_;
    std::atomic<std::uint64_t> lockouts_{0};
};
