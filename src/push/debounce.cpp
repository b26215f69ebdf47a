/*
 * Keeps a session count and two times for each user. Signing in decides from the old values before
 * it updates them; signing off updates first and then prunes all users. Both use the same test, no
 * session and both times at least a window old, so as long as time does not run backwards,
 * forgetting an entry leaves later answers unchanged.
 */
#include "push/debounce.hpp"

#include <limits>

namespace push {

bool SignInDebounce::signed_in(UserId user, Instant now) {
    const auto found = entries_.find(user);
    bool notify = true;
    if (found != entries_.end()) {
        const Entry& entry = found->second;
        notify = entry.sessions == 0 && !within_window(entry.signed_off_at, now) &&
                 !within_window(entry.notified_at, now);
    }
    Entry& entry = entries_[user];
    // Stops at the maximum, since wrapping to 0 would look like no session.
    if (entry.sessions < std::numeric_limits<std::uint32_t>::max()) {
        ++entry.sessions;
    }
    if (notify) {
        entry.notified_at = now;
    }
    return notify;
}

void SignInDebounce::signed_off(UserId user, Instant now) {
    if (const auto found = entries_.find(user); found != entries_.end()) {
        if (found->second.sessions > 0) {
            --found->second.sessions;
        }
        found->second.signed_off_at = now;
    }
    prune(now);
}

void SignInDebounce::prune(Instant now) {
    std::erase_if(entries_, [&](const auto& item) {
        const Entry& entry = item.second;
        return entry.sessions == 0 && !within_window(entry.signed_off_at, now) &&
               !within_window(entry.notified_at, now);
    });
}

}  // namespace push
