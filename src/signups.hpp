#pragma once
// Bounds account creation in a sliding window, per client address and in total. An attempt
// reserves a place first and keeps it only once the account exists, so attempts that fail (a
// taken name, a bad password) do not use up anyone's allowance.
//
// Expected use:
//   auto slot = limit->reserve(peer);
//   if (!slot) { /* refuse without trying */ }
//   if (accounts.create(...)) slot->keep();   // otherwise the slot gives its place back
//
// Thread-safe: one mutex over the counts. A slot may be dropped on any thread; it holds the
// limit alive.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "clock.hpp"
#include "net.hpp"

// The server's limits: 3 sign-ups per address and 1000 in total within any 24 hours.
inline constexpr std::size_t kSignupsPerAddress = 3;
inline constexpr std::size_t kSignupsTotal = 1000;
inline constexpr std::chrono::seconds kSignupWindow{86400};

class SignupLimit;

// One reserved place. Destroying it without keep() gives the place back at once.
class SignupSlot {
public:
    SignupSlot(SignupSlot&& other) noexcept;
    SignupSlot& operator=(SignupSlot&& other) noexcept;
    SignupSlot(const SignupSlot&) = delete;
    SignupSlot& operator=(const SignupSlot&) = delete;
    ~SignupSlot();

    // The account was created: the place stays counted until it leaves the window.
    void keep() { kept_ = true; }

    Instant at() const { return at_; }
    const IpAddress& address() const { return address_; }

private:
    friend class SignupLimit;
    SignupSlot(std::shared_ptr<SignupLimit> limit, Instant at, IpAddress address)
        : limit_(std::move(limit)), at_(at), address_(address) {}
    void release();

    std::shared_ptr<SignupLimit> limit_;  // empty once moved from
    Instant at_;
    IpAddress address_;
    bool kept_ = false;
};

// Must live in a std::shared_ptr (slots refer back to it); make it with create().
class SignupLimit : public std::enable_shared_from_this<SignupLimit> {
public:
    static std::shared_ptr<SignupLimit> create(std::size_t per_address, std::size_t total,
                                               Duration window, std::unique_ptr<Clock> clock);

    SignupLimit(const SignupLimit&) = delete;
    SignupLimit& operator=(const SignupLimit&) = delete;

    // A place for one sign-up from the address, or nullopt when the address or everyone
    // together has reached the limit within the window (then nothing changes).
    std::optional<SignupSlot> reserve(const IpAddress& address);

private:
    friend class SignupSlot;
    SignupLimit(std::size_t per_address, std::size_t total, Duration window,
                std::unique_ptr<Clock> clock);
    void release(Instant at, const IpAddress& address);
    void prune(Instant now);  // under the lock

    struct Counts {
        std::deque<Instant> total;                            // oldest first
        std::map<IpAddress, std::deque<Instant>> by_address;  // each oldest first
    };

    std::size_t per_address_;
    std::size_t total_;
    Duration window_;
    std::unique_ptr<Clock> clock_;
    std::mutex mutex_;
    Counts counts_;
};
