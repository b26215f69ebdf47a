/*
 * Keeps presences and open invitations in memory behind one mutex that every public operation
 * locks for its whole duration. Each invitation is stored twice, once by inviter and once turned
 * round by invitee, so that sign_off() can find both directions without scanning the rest. Any
 * change to one set must be matched in the other under the same lock.
 */
#include "lobby/friend_activity.hpp"

#include <algorithm>
#include <limits>

void FriendActivity::set_presence(UserId user, Presence presence) {
    std::lock_guard guard(mutex_);
    state_.presences.insert_or_assign(user, presence);
}

Presence FriendActivity::presence(UserId user) const {
    std::lock_guard guard(mutex_);
    // A lookup with find() adds no entry for an unknown user.
    auto found = state_.presences.find(user);
    return found == state_.presences.end() ? Presence{} : found->second;
}

bool FriendActivity::invite(UserId inviter, UserId invitee) {
    std::lock_guard guard(mutex_);
    // A repeated invitation stops here; its mirrored pair was stored when it was first opened.
    if (!state_.invitations.emplace(inviter, invitee).second) {
        return false;
    }
    state_.received.emplace(invitee, inviter);
    return true;
}

bool FriendActivity::invited(UserId inviter, UserId invitee) const {
    std::lock_guard guard(mutex_);
    return state_.invitations.contains({inviter, invitee});
}

bool FriendActivity::cancel_invites(UserId a, UserId b) {
    std::lock_guard guard(mutex_);
    // Both erasures run before the results are combined. Joined directly with ||, the second would
    // be skipped whenever the first succeeded.
    const bool from_a = state_.invitations.erase({a, b}) > 0;
    const bool from_b = state_.invitations.erase({b, a}) > 0;
    state_.received.erase({b, a});
    state_.received.erase({a, b});
    return from_a || from_b;
}

namespace {

// The pairs whose first user is `user`, removed from the set.
std::vector<std::pair<UserId, UserId>> extract_first(std::set<std::pair<UserId, UserId>>& pairs, UserId user) {
    // The pairs sort by their first user, so the range from (user, 0) to (user, largest id) covers
    // exactly that user's pairs.
    const auto begin = pairs.lower_bound({user, UserId{0}});
    const auto end = pairs.upper_bound({user, UserId{std::numeric_limits<std::uint32_t>::max()}});
    std::vector<std::pair<UserId, UserId>> taken(begin, end);
    pairs.erase(begin, end);
    return taken;
}

}  // namespace

std::vector<UserId> FriendActivity::sign_off(UserId user) {
    std::lock_guard guard(mutex_);
    state_.presences.erase(user);

    // Both directions are found through their own index rather than a walk over every open
    // invitation of the server; the result is then put back into the order of the pairs.
    std::vector<std::pair<UserId, UserId>> removed = extract_first(state_.invitations, user);
    for (const auto& [self, invitee] : removed) {
        state_.received.erase({invitee, self});
    }
    // An invitation from the user to themselves is not listed twice, since the loop above has
    // already erased its mirror from `received`.
    for (const auto& [self, inviter] : extract_first(state_.received, user)) {
        state_.invitations.erase({inviter, self});
        // Turned back to (inviter, invitee), so that the sort compares pairs of the same form.
        removed.emplace_back(inviter, self);
    }
    std::ranges::sort(removed);

    std::vector<UserId> others;
    others.reserve(removed.size());
    for (const auto& [inviter, invitee] : removed) {
        // For user 4 the sorted pairs (2,4), (4,3), (4,7), (5,4) give 2, 3, 7, 5.
        others.push_back(inviter == user ? invitee : inviter);
    }
    return others;
}
