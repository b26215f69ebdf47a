#pragma once
// What online players last announced about themselves ("fupr") and the game invitations open
// between them. Memory only: a restart clears it. Each operation is atomic by itself; the buddy
// service's combinations of them are not.

#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "user_id.hpp"

struct Presence {
    std::uint16_t presence = 0;
    bool join = false;

    bool operator==(const Presence&) const = default;
};

class FriendActivity {
public:
    FriendActivity() = default;
    FriendActivity(const FriendActivity&) = delete;
    FriendActivity& operator=(const FriendActivity&) = delete;

    // Creates or replaces the user's entry.
    void set_presence(UserId user, Presence presence);
    void set_presence(UserId user, std::uint16_t presence, bool join) { set_presence(user, Presence{presence, join}); }
    // (0, false) for a user without an entry.
    Presence presence(UserId user) const;

    // Opens the invitation from `inviter` to `invitee`; true when it was not open before.
    bool invite(UserId inviter, UserId invitee);
    // Whether the invitation from `inviter` to `invitee` is open; direction matters.
    bool invited(UserId inviter, UserId invitee) const;
    // Removes the invitations (a, b) and (b, a); true when at least one was open.
    bool cancel_invites(UserId a, UserId b);

    // Removes the user's presence and every invitation from or to the user. Returns the other
    // user of each removed invitation, in the order of the pairs (by inviter, then invitee), so
    // a player with invitations both ways appears twice.
    std::vector<UserId> sign_off(UserId user);

private:
    using Pair = std::pair<UserId, UserId>;

    struct State {
        std::unordered_map<UserId, Presence> presences;
        std::set<Pair> invitations;  // (inviter, invitee)
        std::set<Pair> received;     // (invitee, inviter): the same pairs turned round
    };

    mutable std::mutex mutex_;
    State state_;
};
