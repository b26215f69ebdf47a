#pragma once
// The buddy messages: the "fupd" and "fflu" request parsers, the "fget" reply, the "+fup" push,
// and the two list encodings they share (lists of names in requests, lists of name-and-code
// entries in replies and pushes). "fget" and "fupr" requests are parsed by the catalogue
// (lobby/messages.hpp).
//
// Parsers follow the catalogue: the code must be zero, every key one the request allows, then
// the values in a fixed order; the first failing check decides the error. Encoders throw
// std::logic_error only for names that no account can have (a comma, a blank or a double quote);
// that is an internal fault, never an outcome a client can cause.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "lobby/friend_activity.hpp"
#include "lobby/messages.hpp"

// Most names one list of a buddy request may hold.
inline constexpr std::size_t kMaxListedNames = 100;

// The relation flags of an "fget" entry, added together. A friendship adds nothing.
inline constexpr std::uint32_t kFlagRequestReceived = 1;  // they asked me to be friends
inline constexpr std::uint32_t kFlagRequestSent = 2;      // I asked them
inline constexpr std::uint32_t kFlagInvitedThem = 4;      // my game invitation to them is open
inline constexpr std::uint32_t kFlagInvitedMe = 8;        // their game invitation to me is open
inline constexpr std::uint32_t kFlagBlocking = 16;        // I block them

// The names in the first field with the key: none when it is absent or empty; otherwise the
// value split at every comma, each part of 2 bytes or more wrapped in double quotes unwrapped.
// InvalidValue with the key for more than 100 parts, an empty part, or a byte outside
// 0x20..0x7E.
std::expected<std::vector<std::string>, MessageError> names(const Fields& fields, std::string_view key);

// What others see of a player: the presence with bit 3 replaced by the join flag.
std::uint32_t status_code(Presence presence);

// One player in a buddy reply or push: the account's name as stored, and a code (relation
// flags in "fget", a status code in "+fup").
struct FriendEntry {
    std::string name;
    std::uint32_t code = 0;

    bool operator==(const FriendEntry&) const = default;
};

// "Ann,8,Zed,0" for (Ann, 8) and (Zed, 0); the empty text for no entries.
std::string entry_list(std::span<const FriendEntry> entries);

// "fupd": the whole wanted list, or names to add and names to delete.
struct FupdRequest {
    struct Set {
        std::vector<std::string> names;  // SET: friends and asked friends wanted
        bool operator==(const Set&) const = default;
    };
    struct Change {
        std::vector<std::string> add;     // ADD
        std::vector<std::string> remove;  // DELETE
        bool operator==(const Change&) const = default;
    };
    std::variant<Set, Change> form;

    // Keys TAG ADD DELETE SET; TAG must be F; SET excludes ADD and DELETE.
    static std::expected<FupdRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
    bool operator==(const FupdRequest&) const = default;
};

// "fflu": five name lists, carried out in this order.
struct FfluRequest {
    std::vector<std::string> accept;   // ACPT: accept their friend request or game invitation
    std::vector<std::string> invite;   // INV: invite to a game
    std::vector<std::string> cancel;   // CINV: cancel invitations
    std::vector<std::string> block;    // BLCK
    std::vector<std::string> unblock;  // UBLK

    // Keys TAG ACPT INV CINV BLCK UBLK; TAG must be F.
    static std::expected<FfluRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
    bool operator==(const FfluRequest&) const = default;
};

// "fget", code zero: F = the entries with their relation flags.
struct FriendListReply {
    std::vector<FriendEntry> entries;

    Packet to_packet() const;
};

// "+fup", code zero: FLUP ("1" to make the client ask again with "fget", else "0"), then PRES =
// the entries with their status codes.
struct PresencePush {
    std::vector<FriendEntry> entries;
    bool refresh = false;

    // "Your list changed": no entries, FLUP=1.
    static PresencePush refresh_push() { return PresencePush{{}, true}; }
    // "This player's status is now this code": one entry, FLUP=0.
    static PresencePush presence_push(FriendEntry entry) { return PresencePush{{std::move(entry)}, false}; }

    Packet to_packet() const;
};
