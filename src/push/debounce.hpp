#pragma once
// Which sign-ins are worth telling friends about: a player is announced at most once per
// window (300 seconds), never for a second simultaneous session, and not again when they come
// back within the window after signing off.
//
// Not thread-safe by itself; the friend notifier keeps it behind its own mutex. Entries live
// while a user has a session and for up to one window afterwards.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>

#include "clock.hpp"
#include "user_id.hpp"

namespace push {

inline constexpr std::chrono::seconds kSignInWindow{300};

class SignInDebounce {
public:
    explicit SignInDebounce(Duration window = kSignInWindow) : window_(window) {}

    // Counts the session in; true when this sign-in should notify the user's friends.
    bool signed_in(UserId user, Instant now);
    // Counts a session out and forgets the users nothing is remembered for any longer.
    void signed_off(UserId user, Instant now);

    // The number of users with an entry (tests).
    std::size_t len() const { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t sessions = 0;
        std::optional<Instant> signed_off_at;
        std::optional<Instant> notified_at;
    };
    bool within_window(const std::optional<Instant>& at, Instant now) const { return at && now - *at < window_; }
    void prune(Instant now);

    Duration window_;
    std::map<UserId, Entry> entries_;
};

}  // namespace push
