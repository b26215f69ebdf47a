/*
 * Answers a player's buddy requests by changing relations in friends_ and invitations or presences
 * in activity_, then posting pushes to the players concerned. A request is parsed, its names
 * become user IDs before the first change, and a Refusal from any step becomes the code of an
 * otherwise empty reply. The website calls single changes directly, without packets. Pushes follow
 * the change they tell of, so a client that asks for its list again finds the new state.
 */
#include "lobby/friend_service.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "console.hpp"

namespace {

// The code carries the whole answer; the body is what Fields encodes to with no field in it.
Packet empty_reply(Tag tag, Tag code) { return Packet{tag, code, Fields().encode()}; }

// Who appears on a player's buddy list: a player who only blocks them does not.
bool is_listed(const Standing& s) { return s.friends || s.request_sent || s.request_received || s.blocking; }

// Who hears a player's presence: friends, as long as no block stands between them.
bool hears_presence(const Standing& s) { return s.friends && !s.blocking && !s.blocked_by; }

std::uint32_t relation_flags(const Standing& s, bool invited_them, bool invited_me) {
    std::uint32_t flags = 0;
    if (s.request_received) flags += kFlagRequestReceived;
    if (s.request_sent) flags += kFlagRequestSent;
    if (invited_them) flags += kFlagInvitedThem;
    if (invited_me) flags += kFlagInvitedMe;
    if (s.blocking) flags += kFlagBlocking;
    return flags;
}

Rejection rejection(const Packet& request, const MessageError& error) {
    return Rejection::create(request.tag, error);
}

}  // namespace

// The client sees the same "invp" for an internal fault as for an ordinary refusal; only standard
// error tells them apart.
Refusal Refusal::from(const FriendError& error) {
    if (error.kind == FriendError::Kind::Internal) {
        write_stderr(fmt::format("{}\n", error.message));
    }
    return Refusal{Kind::NotAllowed};
}

// Every kind but UnknownName gives "invp", so a kind added later does too until it gets a case
// here.
Tag Refusal::code() const { return kind == Kind::UnknownName ? Tag("miss") : Tag("invp"); }

FriendService::FriendService(std::shared_ptr<AccountStore> accounts, std::shared_ptr<FriendStore> friends,
                             std::shared_ptr<FriendActivity> activity, std::shared_ptr<Mailboxes> mailboxes)
    : accounts_(std::move(accounts)), friends_(std::move(friends)), activity_(std::move(activity)),
      mailboxes_(std::move(mailboxes)) {}

// This service keeps its own observer; only the copy reports to the new one, while both work on
// the same stores, activity and mailboxes.
FriendService FriendService::with_observer(std::shared_ptr<PresenceObserver> observer) const {
    FriendService copy = *this;
    copy.observer_ = std::move(observer);
    return copy;
}

// Keep this in step with the branches of handle: a tag accepted here without a branch there ends
// in its final Rejection.
bool FriendService::is_buddy_request(Tag tag) {
    return tag == Tag("fget") || tag == Tag("fupd") || tag == Tag("fflu") || tag == Tag("fupr");
}

// Two kinds of failure leave here differently. A request that does not parse is a Rejection and
// changes nothing, while a well-formed one that is refused still yields a normal reply packet with
// "miss" or "invp" as its code.
std::expected<std::vector<Packet>, Rejection> FriendService::handle(UserId user, const Packet& request) const {
    if (request.tag == Tag("fget")) {
        // The list's TAG is checked by the parser; there is only the one list.
        if (auto parsed = FgetRequest::parse(request); !parsed) {
            return std::unexpected(rejection(request, parsed.error()));
        }
        return list(user);
    }
    if (request.tag == Tag("fupd")) {
        auto parsed = FupdRequest::parse(request);
        if (!parsed) {
            return std::unexpected(rejection(request, parsed.error()));
        }
        return std::vector<Packet>{update(user, *parsed)};
    }
    if (request.tag == Tag("fflu")) {
        auto parsed = FfluRequest::parse(request);
        if (!parsed) {
            return std::unexpected(rejection(request, parsed.error()));
        }
        return std::vector<Packet>{flags(user, *parsed)};
    }
    if (request.tag == Tag("fupr")) {
        auto parsed = FuprRequest::parse(request);
        if (!parsed) {
            return std::unexpected(rejection(request, parsed.error()));
        }
        return std::vector<Packet>{set_presence(user, Presence{parsed->presence, parsed->join})};
    }
    return std::unexpected(Rejection(request.tag, "not a buddy request"));
}

// ---------------------------------------------------------------------------------------------
// Sessions

void FriendService::sign_on(UserId user) const {
    // Without an observer nobody needs the friend list, so the store is not asked for it.
    if (!observer_) {
        return;
    }
    const auto name = name_of(user);
    if (!name) {
        return;
    }
    std::vector<UserId> friends;
    for (const auto& linked : friends_->list(user)) {
        if (hears_presence(linked.standing)) {
            // The IDs keep the order in which the store lists them; the ascending order promised
            // to the observer rests on that, as nothing sorts them here.
            friends.push_back(linked.user);
        }
    }
    observer_->signed_in(user, *name, friends);
}

void FriendService::sign_off(UserId user) const {
    if (observer_) {
        observer_->signed_off(user);
    }
    // Read before activity_->sign_off clears it; afterwards there would be no telling whether
    // friends must be shown the change.
    const Presence was = activity_->presence(user);
    for (const UserId other : activity_->sign_off(user)) {
        refresh(other);
    }
    if (was.presence != 0) {
        announce(user, Presence{});
    }
}

// ---------------------------------------------------------------------------------------------
// Buddy requests

std::vector<Packet> FriendService::list(UserId user) const {
    FriendListReply reply;
    // refresh stays false, so this push says FLUP=0. With FLUP=1 the client would answer its own
    // "fget" with another one, without end.
    PresencePush online;
    for (const auto& linked : friends_->list(user)) {
        const Standing& s = linked.standing;
        if (!is_listed(s)) {
            continue;
        }
        const auto name = name_of(linked.user);
        // An entry needs a name, so a linked player whose account is not found is left out of the
        // list.
        if (!name) {
            continue;
        }
        // The first argument is the player who invites and the second the one invited, hence the
        // swap on the next line.
        const bool invited_them = activity_->invited(user, linked.user);
        const bool invited_me = activity_->invited(linked.user, user);
        reply.entries.push_back(FriendEntry{name->text(), relation_flags(s, invited_them, invited_me)});
        if (s.friends && !s.blocking) {
            const Presence presence = activity_->presence(linked.user);
            // The presence number alone decides; an entry with presence 0 and the join flag set
            // stays out, although its status code would be 8.
            if (presence.presence != 0) {
                online.entries.push_back(FriendEntry{name->text(), status_code(presence)});
            }
        }
    }
    // The reply goes first because the packets are sent in this order and the client gets its list
    // before the presences that refer to it.
    std::vector<Packet> packets{reply.to_packet()};
    if (!online.entries.empty()) {
        packets.push_back(online.to_packet());
    }
    return packets;
}

Packet FriendService::update(UserId user, const FupdRequest& request) const {
    if (auto applied = apply(user, request); !applied) {
        return empty_reply(Tag("fupd"), applied.error().code());
    }
    // One push after all steps covers the user's own list, however many names were added or
    // removed; remove_step leaves the user out for this reason.
    refresh(user);
    return empty_reply(Tag("fupd"), kZeroCode);
}

std::expected<void, Refusal> FriendService::apply(UserId user, const FupdRequest& request) const {
    if (const auto* set = std::get_if<FupdRequest::Set>(&request.form)) {
        auto wanted_ids = resolve(set->names);
        if (!wanted_ids) {
            return std::unexpected(wanted_ids.error());
        }
        // As a set, a name listed twice counts once. With current friends 2 and 3 and wanted 3 and
        // 5, player 5 is asked, 3 is left alone and 2 is removed. An empty wanted set removes
        // everyone in current.
        const std::set<UserId> wanted(wanted_ids->begin(), wanted_ids->end());
        std::set<UserId> current;
        for (const auto& linked : friends_->list(user)) {
            // Requests received and mere blocks are not part of current, so leaving such a player
            // out of SET neither declines the request nor lifts the block.
            if (linked.standing.friends || linked.standing.request_sent) {
                current.insert(linked.user);
            }
        }
        for (const UserId other : wanted) {
            if (current.contains(other)) {
                continue;
            }
            if (auto asked = request_quietly(user, other); !asked) {
                // The first refusal ends the work; steps already done for earlier names stay done.
                return std::unexpected(Refusal::from(asked.error()));
            }
        }
        for (const UserId other : current) {
            if (wanted.contains(other)) {
                continue;
            }
            if (auto removed = remove_step(user, other); !removed) {
                return std::unexpected(Refusal::from(removed.error()));
            }
        }
        return {};
    }
    const auto& change = std::get<FupdRequest::Change>(request.form);
    auto added = resolve(change.add);
    if (!added) {
        return std::unexpected(added.error());
    }
    // Both lists are resolved before either is carried out, so an unknown name in DELETE also
    // keeps the names in ADD from being asked.
    auto removed = resolve(change.remove);
    if (!removed) {
        return std::unexpected(removed.error());
    }
    for (const UserId other : *added) {
        if (auto asked = request_quietly(user, other); !asked) {
            return std::unexpected(Refusal::from(asked.error()));
        }
    }
    // Removals come last, so a name in both lists is asked first and then removed.
    for (const UserId other : *removed) {
        if (auto gone = remove_step(user, other); !gone) {
            return std::unexpected(Refusal::from(gone.error()));
        }
    }
    return {};
}

Packet FriendService::flags(UserId user, const FfluRequest& request) const {
    if (auto applied = apply(user, request); !applied) {
        return empty_reply(Tag("fflu"), applied.error().code());
    }
    refresh(user);
    return empty_reply(Tag("fflu"), kZeroCode);
}

std::expected<void, Refusal> FriendService::apply(UserId user, const FfluRequest& request) const {
    // Every name is resolved before the first change, so an unknown one changes nothing.
    std::vector<std::vector<UserId>> lists;
    // This order fixes the indexes used below: lists[0] is accept and lists[4] is unblock. A list
    // inserted here shifts them. Pointers are used because a braced list of the vectors themselves
    // would copy them.
    for (const auto* names : {&request.accept, &request.invite, &request.cancel, &request.block, &request.unblock}) {
        auto ids = resolve(*names);
        if (!ids) {
            return std::unexpected(ids.error());
        }
        lists.push_back(std::move(*ids));
    }
    const auto& accepted = lists[0];
    const auto& invited = lists[1];
    const auto& cancelled = lists[2];
    const auto& blocked = lists[3];
    const auto& unblocked = lists[4];
    const Refusal not_allowed{Refusal::Kind::NotAllowed};

    for (const UserId other : accepted) {
        auto now_friends = friends_->accept(user, other);
        if (!now_friends) {
            return std::unexpected(Refusal::from(now_friends.error()));
        }
        // A player may have both asked for friendship and sent a game invitation. The friendship
        // is taken first, and the invitation then stays open, since the other branch is skipped.
        if (*now_friends) {
            refresh(user);
            refresh(other);
            show_presence(user, other);
            show_presence(other, user);
        } else if (activity_->invited(other, user)) {
            // Accepting a player who invited us to a game takes up the invitation.
            activity_->cancel_invites(user, other);
            refresh(other);
        }
    }
    for (const UserId other : invited) {
        // Checked after the accept loop, so one request can accept a player's friendship and
        // invite that player too.
        if (!friends_->standing(user, other).friends) {
            return std::unexpected(not_allowed);
        }
        // The other player is told only when the call reports true; otherwise their list has
        // nothing new to show.
        if (activity_->invite(user, other)) {
            refresh(other);
        }
    }
    for (const UserId other : cancelled) {
        // Covers invitations in both directions, so the same list withdraws the user's own and
        // declines theirs.
        if (activity_->cancel_invites(user, other)) {
            refresh(other);
        }
    }
    for (const UserId other : blocked) {
        if (other == user) {
            return std::unexpected(not_allowed);
        }
        // Invitations live in activity_, which the friend store does not reach, so they must be
        // cancelled here or they would outlast the block.
        activity_->cancel_invites(user, other);
        if (auto done = friends_->block(user, other); !done) {
            return std::unexpected(Refusal::from(done.error()));
        }
        refresh(other);
    }
    // Nobody but the user, through the refresh in flags, is told of an unblock.
    for (const UserId other : unblocked) {
        if (auto done = friends_->unblock(user, other); !done) {
            return std::unexpected(Refusal::from(done.error()));
        }
    }
    return {};
}

Packet FriendService::set_presence(UserId user, Presence presence) const {
    // Both the presence and the join flag are compared, so a client that repeats its state causes
    // no pushes, while a changed join flag alone is announced.
    if (activity_->presence(user) != presence) {
        activity_->set_presence(user, presence);
        announce(user, presence);
    }
    return empty_reply(Tag("fupr"), kZeroCode);
}

// ---------------------------------------------------------------------------------------------
// Single changes, shared with the website

std::vector<FriendView> FriendService::overview(UserId user) const {
    // Pairs each view with its sorting key, which FriendView itself does not hold and the caller
    // does not get.
    struct Keyed {
        std::string key;
        FriendView view;
    };
    std::vector<Keyed> listed;
    for (const auto& linked : friends_->list(user)) {
        const Standing& s = linked.standing;
        if (!is_listed(s)) {
            continue;
        }
        const auto name = name_of(linked.user);
        if (!name) {
            continue;
        }
        // The change is made on a copy, and blocked_by is cleared there so the page cannot reveal
        // who blocks the user.
        Standing shown = s;
        shown.blocked_by = false;
        const bool online = s.friends && !s.blocking && activity_->presence(linked.user).presence != 0;
        listed.push_back(Keyed{name->key(), FriendView{name->text(), shown, online}});
    }
    // Comparing the displayed text would put "Zed" before "ann", as capitals have lower byte
    // values; the folded keys put ann first.
    std::stable_sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<FriendView> views;
    views.reserve(listed.size());
    for (auto& entry : listed) {
        views.push_back(std::move(entry.view));
    }
    return views;
}

// Pushes depend on what the store made of the request. The outcome is also returned, and after
// Sent the user's own list is left for the caller to refresh.
std::expected<RequestOutcome, FriendError> FriendService::request_quietly(UserId user, UserId other) const {
    auto outcome = friends_->request(user, other);
    if (!outcome) {
        return outcome;
    }
    switch (*outcome) {
        case RequestOutcome::Sent:
            refresh(other);
            break;
        case RequestOutcome::NowFriends:
            // A new friendship changes both lists, and neither client knows the other's status
            // yet, so each gets a refresh followed by the other's presence.
            refresh(user);
            refresh(other);
            show_presence(user, other);
            show_presence(other, user);
            break;
        case RequestOutcome::Withheld:  // they block the user and must not learn of the request
        case RequestOutcome::Unchanged:
            break;
    }
    return outcome;
}

// Deals with the friend request only; unlike ACPT in "fflu", it does not take up a game invitation
// when there is no request.
std::expected<bool, FriendError> FriendService::accept(UserId user, UserId other) const {
    auto now_friends = friends_->accept(user, other);
    if (!now_friends) {
        return now_friends;
    }
    if (*now_friends) {
        refresh(user);
        refresh(other);
        show_presence(user, other);
        show_presence(other, user);
    }
    refresh(user);
    return now_friends;
}

// Unlike remove_step it refreshes the user as well, since no enclosing request does so afterwards.
std::expected<bool, FriendError> FriendService::remove(UserId user, UserId other) const {
    const bool cancelled = activity_->cancel_invites(user, other);
    auto removed = friends_->remove(user, other);
    if (!removed) {
        return removed;
    }
    // A cancelled invitation alone is reason enough to refresh the other player, yet the returned
    // value speaks only of what the store removed.
    if (*removed || cancelled) {
        refresh(other);
    }
    refresh(user);
    return removed;
}

std::expected<void, FriendError> FriendService::block(UserId user, UserId other) const {
    activity_->cancel_invites(user, other);
    auto done = friends_->block(user, other);
    if (!done) {
        return done;
    }
    // Reached only once the store has accepted the block; both lists may have changed, so both
    // players reload.
    refresh(other);
    refresh(user);
    return done;
}

void FriendService::refresh(UserId user) const { post(user, PresencePush::refresh_push()); }

// ---------------------------------------------------------------------------------------------
// Steps

std::optional<AccountName> FriendService::name_of(UserId user) const {
    auto account = accounts_->find(user);
    if (!account) {
        return std::nullopt;
    }
    return std::move(account->name);
}

// The IDs match the names one for one, in order and with duplicates kept; no names give no IDs.
// The first bad name ends the search, and a malformed name and one without an account give the
// same "miss".
std::expected<std::vector<UserId>, Refusal> FriendService::resolve(const std::vector<std::string>& names) const {
    std::vector<UserId> ids;
    ids.reserve(names.size());
    for (const auto& text : names) {
        const auto name = AccountName::parse(text);
        if (!name) {
            return std::unexpected(Refusal{Refusal::Kind::UnknownName});
        }
        const auto account = accounts_->find_by_name(*name);
        if (!account) {
            return std::unexpected(Refusal{Refusal::Kind::UnknownName});
        }
        ids.push_back(account->id);
    }
    return ids;
}

// Every push that goes to a mailbox passes through here; the one that list makes is returned with
// its reply instead.
void FriendService::post(UserId user, const PresencePush& push) const {
    // A player who is not online, or whose mailbox is full, simply misses the push.
    (void)mailboxes_->post(user, push.to_packet());
}

// Works in one direction only, so a new friendship needs two calls with the players swapped.
void FriendService::show_presence(UserId subject, UserId viewer) const {
    const Presence presence = activity_->presence(subject);
    const auto name = name_of(subject);
    if (!name) {
        return;
    }
    // Sent even for code 0, so the viewer's client knows where the new friend stands.
    post(viewer, PresencePush::presence_push(FriendEntry{name->text(), status_code(presence)}));
}

// The presence comes as an argument rather than from activity_, so sign_off can announce an empty
// one after clearing the entry. One push is built and reused for every friend who may hear it.
void FriendService::announce(UserId user, Presence presence) const {
    const auto name = name_of(user);
    if (!name) {
        return;
    }
    const PresencePush push = PresencePush::presence_push(FriendEntry{name->text(), status_code(presence)});
    for (const auto& linked : friends_->list(user)) {
        if (hears_presence(linked.standing)) {
            post(linked.user, push);
        }
    }
}

// The removal step for "fupd": the other player is refreshed if a relation or an invitation went
// away, and a pair with neither passes without a push.
std::expected<void, FriendError> FriendService::remove_step(UserId user, UserId other) const {
    const bool cancelled = activity_->cancel_invites(user, other);
    auto removed = friends_->remove(user, other);
    if (!removed) {
        return std::unexpected(removed.error());
    }
    if (*removed || cancelled) {
        refresh(other);
    }
    return {};
}
