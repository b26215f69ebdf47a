#pragma once
// Who is friends with whom, who has asked whom, and who blocks whom, between user IDs.
//
// Every change is worked out on a copy of the whole relation set and becomes the store's state
// only once the file holding the copy has been written, so a failed write changes nothing, in
// memory or on disk. No user may be linked to more than 100 others (in any relation, either
// way); answering or accepting someone who already asked needs no room.
//
// The friends file holds one relation a line, in the set's order (all friend lines, then
// request lines, then block lines, each by first then second ID):
//   friend {lower ID} {higher ID}
//   request {asker} {asked}
//   block {blocker} {blocked}
//
// MemoryFriends is thread-safe: one mutex over the set, held for each whole operation,
// including the file write.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "user_id.hpp"

// Most users one user can be linked to.
inline constexpr std::size_t kFriendListLimit = 100;

// The order of the kinds is the order of the file.
enum class RelationKind : std::uint8_t { Friend, Request, Block };

struct Relation {
    RelationKind kind = RelationKind::Friend;
    UserId a;  // friend: the lower ID; request: the asker; block: the blocker
    UserId b;

    auto operator<=>(const Relation&) const = default;
};

using RelationSet = std::set<Relation>;

// How I ("me") stand towards another user ("them").
struct Standing {
    bool friends = false;
    bool request_sent = false;      // I asked them
    bool request_received = false;  // they asked me, and I do not block them
    bool blocking = false;          // I block them
    bool blocked_by = false;        // they block me

    bool operator==(const Standing&) const = default;
};

struct LinkedUser {
    UserId user;
    Standing standing;  // from the list's owner towards `user`

    bool operator==(const LinkedUser&) const = default;
};

enum class RequestOutcome {
    Sent,        // a new request from me to them was recorded
    NowFriends,  // they had asked me already; we are friends now
    Withheld,    // they block me; my request is recorded but they must not be told
    Unchanged,   // friends already, my request already pending, or I block them
};

struct FriendError {
    enum class Kind { SameUser, ListFull, Internal };
    Kind kind = Kind::Internal;
    std::string message;  // Internal only: what failed, e.g. "{path}: {error}"

    static FriendError same_user() { return {Kind::SameUser, {}}; }
    static FriendError list_full() { return {Kind::ListFull, {}}; }
    static FriendError internal(std::string message) {
        return {Kind::Internal, std::move(message)};
    }

    // "a player cannot be their own friend", "friends list full (100)",
    // "friends store error: {message}".
    std::string to_string() const;
    bool operator==(const FriendError&) const = default;
};

class FriendStore {
public:
    virtual ~FriendStore() = default;

    // Every user linked to me, in ascending user ID, each with my standing towards them.
    virtual std::vector<LinkedUser> list(UserId me) const = 0;
    virtual Standing standing(UserId me, UserId them) const = 0;
    // SameUser, ListFull (either side has no room) or Internal.
    virtual std::expected<RequestOutcome, FriendError> request(UserId me, UserId them) = 0;
    // Accepts their request: true when we became friends; false when there was none to accept
    // or a block stands between us. Needs no room.
    virtual std::expected<bool, FriendError> accept(UserId me, UserId them) = 0;
    // Ends our friendship and the requests either way (blocks stay): whether anything went.
    virtual std::expected<bool, FriendError> remove(UserId me, UserId them) = 0;
    // Ends our friendship and my request to them, then blocks them. Their request to me
    // stays, hidden from me while I block them. SameUser, ListFull or Internal.
    virtual std::expected<void, FriendError> block(UserId me, UserId them) = 0;
    // Whether there was a block of mine to remove.
    virtual std::expected<bool, FriendError> unblock(UserId me, UserId them) = 0;
};

// The relation-set rules, shared by the store and its tests.
Standing standing_in(const RelationSet& set, UserId me, UserId them);
// ListFull unless each side either is linked to the other already or has room for one more.
std::expected<void, FriendError> check_room(const RelationSet& set, UserId me, UserId them);
// The friends file's text for the set, in file order.
std::string render_relations(const RelationSet& set);
// The set from the friends file's text, or "line {n}: ..." for the first bad line.
std::expected<RelationSet, std::string> parse_relations(std::string_view text);

class MemoryFriends final : public FriendStore {
public:
    // Loads the file (a missing file is an empty store and is written only at the first
    // change). Fails with "{path} is larger than 67108864 bytes", "{path}: {error}" or
    // "{path}: line {n}: ...".
    static std::expected<std::shared_ptr<MemoryFriends>, std::string> open(
        std::filesystem::path path);

    MemoryFriends(std::filesystem::path path, RelationSet relations);
    MemoryFriends(const MemoryFriends&) = delete;
    MemoryFriends& operator=(const MemoryFriends&) = delete;

    std::vector<LinkedUser> list(UserId me) const override;
    Standing standing(UserId me, UserId them) const override;
    std::expected<RequestOutcome, FriendError> request(UserId me, UserId them) override;
    std::expected<bool, FriendError> accept(UserId me, UserId them) override;
    std::expected<bool, FriendError> remove(UserId me, UserId them) override;
    std::expected<void, FriendError> block(UserId me, UserId them) override;
    std::expected<bool, FriendError> unblock(UserId me, UserId them) override;

    // The number of relations.
    std::size_t len() const;
    const std::filesystem::path& path() const { return path_; }
    // Every user any relation names.
    std::set<UserId> users() const;
    // Removes every relation that names the user, either way. Returns the other users who were
    // linked to them (friends, requests and blocks either way), ascending. On failure nothing
    // changes.
    std::expected<std::vector<UserId>, FriendError> remove_user(UserId user);

    // The largest file a change may write; by default the limit open() loads under, so that
    // the store never writes a file it could not open again. A change that would exceed it
    // fails like one on a full disk. Lower only in tests.
    void set_file_limit(std::uint64_t bytes);

private:
    // Runs `step` on a copy of the set under the lock; a changed copy is written and then
    // replaces the set, an unchanged one is dropped without writing.
    template <class T, class Step>
    std::expected<T, FriendError> change(Step step);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    RelationSet relations_;
    std::uint64_t file_limit_;
};

template <>
struct fmt::formatter<FriendError> : fmt::formatter<std::string_view> {
    auto format(const FriendError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
