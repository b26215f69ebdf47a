#pragma once
// The friends feature of the lobby and the website: answers the buddy requests ("fget", "fupd",
// "fflu", "fupr") and tells online players of changes that concern them by "+fup" pushes posted
// to their mailboxes.
//
// The service keeps no state of its own. It combines the friend store (relations), the account
// store (names and user IDs), FriendActivity (presences and game invitations) and Mailboxes, and
// tells an optional PresenceObserver of every sign-in and sign-off. Copies share all of them.
//
// Thread safety: it takes no lock; each call into a store or table is atomic by itself, and
// never made while another one's lock is held. An operation of several steps (an "fflu" with
// several lists) is not atomic as a whole, and pushes of concurrent requests may interleave.
// Pushes that cannot be delivered are dropped; replies never depend on them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "friends.hpp"
#include "lobby/connection.hpp"
#include "lobby/framing.hpp"
#include "lobby/friend_activity.hpp"
#include "lobby/friend_messages.hpp"
#include "lobby/mailboxes.hpp"
#include "user_id.hpp"

// Told of every sign-in and sign-off, on the signing player's thread; must not wait for slow
// work.
class PresenceObserver {
public:
    virtual ~PresenceObserver() = default;

    // `friends`: the user's friends, as far as neither blocks the other, in ascending user ID.
    virtual void signed_in(UserId user, const AccountName& name, const std::vector<UserId>& friends) = 0;
    virtual void signed_off(UserId user) = 0;
};

// The website's view of one linked player.
struct FriendView {
    std::string name;
    Standing standing;  // blocked_by is always false: nobody learns who blocks them
    bool online = false;

    bool operator==(const FriendView&) const = default;
};

// Why a buddy change was refused, and the reply code that says so.
struct Refusal {
    enum class Kind {
        UnknownName,  // "miss": a name is no valid account name or names no account
        NotAllowed,   // "invp": the friend store refused, or the action is not allowed
    };
    Kind kind = Kind::NotAllowed;

    // NotAllowed; an Internal error's bare message is written to standard error first.
    static Refusal from(const FriendError& error);
    Tag code() const;
    bool operator==(const Refusal&) const = default;
};

class FriendService {
public:
    FriendService(std::shared_ptr<AccountStore> accounts, std::shared_ptr<FriendStore> friends,
                  std::shared_ptr<FriendActivity> activity, std::shared_ptr<Mailboxes> mailboxes);

    // A copy that tells `observer` (replacing any observer this one has).
    FriendService with_observer(std::shared_ptr<PresenceObserver> observer) const;

    // Whether the tag is one of the buddy requests that `handle` answers.
    static bool is_buddy_request(Tag tag);

    // The session's entry for "fget", "fupd", "fflu" and "fupr" once a persona is picked: the
    // packets to send in order, or a Rejection with the request's tag and the MessageError text
    // when the request does not parse (and for any other tag).
    std::expected<std::vector<Packet>, Rejection> handle(UserId user, const Packet& request) const;

    // At persona pick: tells the observer, if any. Sets no presence and tells no friend.
    void sign_on(UserId user) const;
    // At the end of a session with a persona: tells the observer, clears the user's presence and
    // invitations (refreshing the other player of each), and shows friends code 0 when the
    // presence was not 0.
    void sign_off(UserId user) const;

    // "fget": the reply, then a "+fup" with the presences of online friends when there are any.
    std::vector<Packet> list(UserId user) const;
    // "fupd": the reply, code zero, "miss" or "invp".
    Packet update(UserId user, const FupdRequest& request) const;
    // "fflu": the reply, code zero, "miss" or "invp".
    Packet flags(UserId user, const FfluRequest& request) const;
    // "fupr": stores and announces a changed presence; always replies with code zero.
    Packet set_presence(UserId user, Presence presence) const;

    // For the website: every listed player, sorted by name with ASCII capitals folded.
    std::vector<FriendView> overview(UserId user) const;
    // A friend request, telling whoever must know of its outcome.
    std::expected<RequestOutcome, FriendError> request_quietly(UserId user, UserId other) const;
    // Accepts their request: whether we are friends now.
    std::expected<bool, FriendError> accept(UserId user, UserId other) const;
    // Ends friendship, requests and invitations between us: whether the store removed anything.
    std::expected<bool, FriendError> remove(UserId user, UserId other) const;
    // Cancels invitations between us and blocks them.
    std::expected<void, FriendError> block(UserId user, UserId other) const;
    // Tells the user's client that its list changed.
    void refresh(UserId user) const;
    // The relations store itself, for the website's unblock, which tells nobody.
    const std::shared_ptr<FriendStore>& store() const { return friends_; }

private:
    std::optional<AccountName> name_of(UserId user) const;
    std::expected<std::vector<UserId>, Refusal> resolve(const std::vector<std::string>& names) const;
    void post(UserId user, const PresencePush& push) const;
    void show_presence(UserId subject, UserId viewer) const;
    void announce(UserId user, Presence presence) const;
    std::expected<void, FriendError> remove_step(UserId user, UserId other) const;
    std::expected<void, Refusal> apply(UserId user, const FupdRequest& request) const;
    std::expected<void, Refusal> apply(UserId user, const FfluRequest& request) const;

    std::shared_ptr<AccountStore> accounts_;
    std::shared_ptr<FriendStore> friends_;
    std::shared_ptr<FriendActivity> activity_;
    std::shared_ptr<Mailboxes> mailboxes_;
    std::shared_ptr<PresenceObserver> observer_;
};
