/*
 * Keeps friendships, friend requests and blocks between users as one set of relations, held in
 * memory and mirrored in a text file with one relation per line. Opening parses the whole file or
 * fails; after that, queries are answered from memory under the mutex. Changes run on a copy of
 * the set, which is written to the file first and replaces the one in memory only when that
 * succeeds. What one user sees of another is not stored but derived from the set, and a limit on
 * linked users applies to both sides of a new link.
 */
#include "friends.hpp"

#include <algorithm>
#include <optional>

#include "private_file.hpp"

namespace {

// These words are the file format: render_relations writes them and parse_kind compares against
// them, so changing one makes existing files unreadable.
constexpr std::string_view kind_name(RelationKind kind) {
    switch (kind) {
        case RelationKind::Friend: return "friend";
        case RelationKind::Request: return "request";
        case RelationKind::Block: return "block";
    }
    return "";
}

// Compares with kind_name, so reading and writing share one spelling. A new kind must be added to
// this list as well, or its lines are written but rejected on reading.
std::optional<RelationKind> parse_kind(std::string_view text) {
    for (RelationKind kind : {RelationKind::Friend, RelationKind::Request, RelationKind::Block}) {
        if (text == kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

// Decimal, optionally after one "+", from 1 to 2147483647.
std::optional<UserId> parse_stored_id(std::string_view text) {
    // Just one sign is dropped: \"+7\" gives 7, while in \"++7\" the second plus fails the digit
    // check.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit number cannot overflow on long input: it is at
        // most 2147483647 before a step and 21474836479 after it.
        if (number > UserId::kMax) {
            return std::nullopt;
        }
    }
    // Catches \"0\" and \"000\"; leading zeros before another digit are accepted, so \"007\" is 7.
    if (number == 0) {
        return std::nullopt;
    }
    return UserId{static_cast<std::uint32_t>(number)};
}

// The text in double quotes, with quotes, backslashes and control characters escaped, so that
// whatever stands in a bad line shows up readably in one line of the error.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The continue statements belong to the for loop, so an escaped character skips the plain
        // append at the end.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            continue;
        }
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    out += '"';
    return out;
}

// Splits at each single space and keeps empty fields, so a doubled space yields an extra field and
// the line fails the count of three in parse_line. The result has at least one field, and its
// views point into the caller's text.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(space + 1);
    }
}

// Checks run in the order field count, IDs, self-relation, kind, and the first failure is
// reported: a line with both an unknown kind and a bad ID is reported for the ID.
std::expected<Relation, std::string> parse_line(std::string_view line, std::size_t number) {
    const auto fields = split_spaces(line);
    if (fields.size() != 3) {
        return std::unexpected(fmt::format("line {}: expected kind and two user IDs", number));
    }
    const auto first = parse_stored_id(fields[1]);
    const auto second = first ? parse_stored_id(fields[2]) : std::nullopt;
    if (!first || !second) {
        return std::unexpected(fmt::format("line {}: bad user ID", number));
    }
    if (*first == *second) {
        return std::unexpected(fmt::format("line {}: a user related to themselves", number));
    }
    const auto kind = parse_kind(fields[0]);
    if (!kind) {
        return std::unexpected(fmt::format("line {}: unknown kind {}", number, quoted(fields[0])));
    }
    // A friendship has no direction, so the smaller ID goes first, as in friendship(): \"friend 9
    // 4\" is stored as 4 and 9. Without this, lookups would miss it and the reversed line would
    // not count as a duplicate.
    if (*kind == RelationKind::Friend) {
        return Relation{*kind, std::min(*first, *second), std::max(*first, *second)};
    }
    return Relation{*kind, *first, *second};
}

// The one form in which a friendship is looked up, added and erased; the order of the arguments
// does not matter.
Relation friendship(UserId x, UserId y) {
    return {RelationKind::Friend, std::min(x, y), std::max(x, y)};
}
// Requests and blocks have a direction: a is the one who acts and b the one it is aimed at, so
// swapping the arguments names a different relation.
Relation request_from(UserId asker, UserId asked) { return {RelationKind::Request, asker, asked}; }
Relation block_by(UserId blocker, UserId blocked) {
    return {RelationKind::Block, blocker, blocked};
}

// Every user standing in some relation with the user, either way.
std::set<UserId> linked_users(const RelationSet& set, UserId user) {
    // Being a set, it counts a person once even when a request and a block both link the two.
    std::set<UserId> linked;
    for (const Relation& r : set) {
        if (r.a == user) {
            linked.insert(r.b);
        } else if (r.b == user) {
            linked.insert(r.a);
        }
    }
    return linked;
}

// Someone already linked takes no further place, so a new relation with them fits even when the
// list is full; a newcomer needs the count to be below the limit.
bool has_room_for(const RelationSet& set, UserId user, UserId other) {
    const auto linked = linked_users(set, user);
    return linked.contains(other) || linked.size() < kFriendListLimit;
}

}  // namespace

std::string FriendError::to_string() const {
    switch (kind) {
        case Kind::SameUser: return "a player cannot be their own friend";
        case Kind::ListFull: return fmt::format("friends list full ({})", kFriendListLimit);
        case Kind::Internal: return fmt::format("friends store error: {}", message);
    }
    return "";
}

// Derives how me sees them by looking up each possible relation. Swapping the two users gives the
// other side's view, which can differ.
Standing standing_in(const RelationSet& set, UserId me, UserId them) {
    Standing s;
    s.friends = set.contains(friendship(me, them));
    s.request_sent = set.contains(request_from(me, them));
    s.blocking = set.contains(block_by(me, them));
    s.blocked_by = set.contains(block_by(them, me));
    s.request_received = set.contains(request_from(them, me)) && !s.blocking;
    return s;
}

// Both users need room, since a relation between them takes a place in both lists. Links by
// request or block count against the limit just as friendships do.
std::expected<void, FriendError> check_room(const RelationSet& set, UserId me, UserId them) {
    if (!has_room_for(set, me, them) || !has_room_for(set, them, me)) {
        return std::unexpected(FriendError::list_full());
    }
    return {};
}

std::string render_relations(const RelationSet& set) {
    std::string text;
    for (const Relation& r : set) {
        text += fmt::format("{} {} {}\n", kind_name(r.kind), r.a, r.b);
    }
    return text;
}

// Stops at the first bad line and returns no partial set. Lines are numbered from 1 for the
// errors.
std::expected<RelationSet, std::string> parse_relations(std::string_view text) {
    RelationSet set;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        auto relation = parse_line(line, number);
        if (!relation) {
            return std::unexpected(std::move(relation.error()));
        }
        // Friend lines are already in ascending order here, so \"friend 4 9\" followed by \"friend
        // 9 4\" is caught as a duplicate.
        if (!set.insert(*relation).second) {
            return std::unexpected(fmt::format("line {}: duplicate relation", number));
        }
    }
    return set;
}

std::expected<std::shared_ptr<MemoryFriends>, std::string> MemoryFriends::open(
    std::filesystem::path path) {
    auto text = read_store_file(path, kLargeStateFileLimit);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    RelationSet relations;
    // When the read succeeds but gives no text, the store starts out empty instead of failing.
    if (*text) {
        auto parsed = parse_relations(**text);
        if (!parsed) {
            return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
        }
        relations = std::move(*parsed);
    }
    return std::make_shared<MemoryFriends>(std::move(path), std::move(relations));
}

// The write limit starts equal to the limit open reads with, so a file written under it can be
// read back at the next start.
MemoryFriends::MemoryFriends(std::filesystem::path path, RelationSet relations)
    : path_(std::move(path)), relations_(std::move(relations)), file_limit_(kLargeStateFileLimit) {}

void MemoryFriends::set_file_limit(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    file_limit_ = bytes;
}

// Common path of the changing methods. The step edits a copy and reports a result; the lock is
// held from the copy to the swap, so changes cannot interleave or lose each other's work. The step
// must use only the set it is given and not call this object's locking methods.
template <class T, class Step>
std::expected<T, FriendError> MemoryFriends::change(Step step) {
    std::lock_guard lock(mutex_);
    RelationSet copy = relations_;
    std::expected<T, FriendError> result = step(copy);
    // A failed step leaves its half-edited copy to be discarded, and a step that changed nothing
    // skips the file write.
    if (!result || copy == relations_) {
        return result;
    }
    // The file is written before memory changes: if the write fails, the caller gets an internal
    // error and queries still answer from the old set.
    if (auto written = write_private(path_, render_relations(copy), file_limit_); !written) {
        return std::unexpected(FriendError::internal(file_error(path_, written.error())));
    }
    relations_ = std::move(copy);
    return result;
}

// Gives one entry per linked user in ascending ID order, including those linked only by a request
// or a block in either direction.
std::vector<LinkedUser> MemoryFriends::list(UserId me) const {
    std::lock_guard lock(mutex_);
    std::vector<LinkedUser> entries;
    for (UserId them : linked_users(relations_, me)) {
        entries.push_back(LinkedUser{them, standing_in(relations_, me, them)});
    }
    return entries;
}

Standing MemoryFriends::standing(UserId me, UserId them) const {
    std::lock_guard lock(mutex_);
    return standing_in(relations_, me, them);
}

std::expected<RequestOutcome, FriendError> MemoryFriends::request(UserId me, UserId them) {
    if (me == them) {
        return std::unexpected(FriendError::same_user());
    }
    return change<RequestOutcome>(
        [&](RelationSet& set) -> std::expected<RequestOutcome, FriendError> {
            // The cases depend on their order: an existing friendship, request or own block wins,
            // then their block, then a request from them, and only a truly new request is checked
            // for room.
            const Standing s = standing_in(set, me, them);
            if (s.friends || s.request_sent || s.blocking) {
                return RequestOutcome::Unchanged;
            }
            if (s.blocked_by) {
                // Their block links us already, so no room is needed.
                set.insert(request_from(me, them));
                // The request is stored although they block me. Their standing hides it until they
                // unblock, while mine already shows it as sent.
                return RequestOutcome::Withheld;
            }
            // They asked first, so asking back counts as accepting. The two are linked already, so
            // the friendship needs no new place.
            if (s.request_received) {
                set.erase(request_from(them, me));
                set.insert(friendship(me, them));
                return RequestOutcome::NowFriends;
            }
            if (auto room = check_room(set, me, them); !room) {
                return std::unexpected(room.error());
            }
            set.insert(request_from(me, them));
            return RequestOutcome::Sent;
        });
}

std::expected<bool, FriendError> MemoryFriends::accept(UserId me, UserId them) {
    return change<bool>([&](RelationSet& set) -> std::expected<bool, FriendError> {
        // A block in either direction prevents accepting, and the pending request stays in the
        // set.
        if (set.contains(block_by(me, them)) || set.contains(block_by(them, me))) {
            return false;
        }
        // Erasing doubles as the test: zero erased means there was no request to accept.
        if (set.erase(request_from(them, me)) == 0) {
            return false;
        }
        // A stored file may hold requests in both directions; mine must go as well, or it would
        // linger beside the friendship.
        set.erase(request_from(me, them));
        set.insert(friendship(me, them));
        return true;
    });
}

// Ends whatever is there except blocks: a friendship, my request to them or theirs to me. The
// result is false when none existed, and then nothing is written.
std::expected<bool, FriendError> MemoryFriends::remove(UserId me, UserId them) {
    return change<bool>([&](RelationSet& set) -> std::expected<bool, FriendError> {
        const std::size_t removed = set.erase(friendship(me, them)) +
                                    set.erase(request_from(me, them)) +
                                    set.erase(request_from(them, me));
        return removed > 0;
    });
}

std::expected<void, FriendError> MemoryFriends::block(UserId me, UserId them) {
    if (me == them) {
        return std::unexpected(FriendError::same_user());
    }
    return change<void>([&](RelationSet& set) -> std::expected<void, FriendError> {
        // Their request to me is kept on purpose of the set's rules: standing_in hides it during
        // the block and shows it again after unblock.
        set.erase(friendship(me, them));
        set.erase(request_from(me, them));
        // Whoever was linked only through what just went has freed the place the block takes.
        if (auto room = check_room(set, me, them); !room) {
            // The erasures above were made on the copy, so when there is no room the friendship
            // and my request remain as they were.
            return room;
        }
        set.insert(block_by(me, them));
        return {};
    });
}

// Removes only my own block; one they placed on me stays. The result tells whether there was a
// block to lift.
std::expected<bool, FriendError> MemoryFriends::unblock(UserId me, UserId them) {
    return change<bool>([&](RelationSet& set) -> std::expected<bool, FriendError> {
        return set.erase(block_by(me, them)) > 0;
    });
}

// Counts relations, not users: a request and a block between the same two people make two.
std::size_t MemoryFriends::len() const {
    std::lock_guard lock(mutex_);
    return relations_.size();
}

std::set<UserId> MemoryFriends::users() const {
    std::lock_guard lock(mutex_);
    std::set<UserId> users;
    for (const Relation& r : relations_) {
        users.insert(r.a);
        users.insert(r.b);
    }
    return users;
}

// Deletes the user's relations in both directions and returns the others who were linked, in
// ascending order. An unknown user gives an empty list and no file write.
std::expected<std::vector<UserId>, FriendError> MemoryFriends::remove_user(UserId user) {
    return change<std::vector<UserId>>([&](RelationSet& set) -> std::expected<std::vector<UserId>, FriendError> {
        // Collected before the erase, since afterwards nothing in the set tells who was linked.
        const std::set<UserId> linked = linked_users(set, user);
        std::erase_if(set, [&](const Relation& r) { return r.a == user || r.b == user; });
        return std::vector<UserId>(linked.begin(), linked.end());
    });
}
