#pragma once
// The game requests of the lobby protocol ("gpsc" create, "gqwk" quick match, "gset" change
// settings or kick, "gdel"/"glea" leave, "gsea" cancel a search), the "+mgm" push that describes
// a game to its players, and the reply packets of the game handlers.
//
// Parsers follow the conventions of lobby/messages.hpp: the code must be zero, the body a field
// list whose keys the request allows, then the values in a fixed order; the first failing check
// decides the MessageError.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "games.hpp"
#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "lobby/messages.hpp"
#include "net.hpp"
#include "user_id.hpp"

// ---------------------------------------------------------------------------------------------
// Field helpers: each looks at the first field with the key.

// Absent: none. Present: 1 to 10 decimal digits, at most 4294967295; else InvalidValue.
std::expected<std::optional<std::uint32_t>, MessageError> optional_number(const Fields& fields,
                                                                          std::string_view key);

// Absent or "0": false; "1": true; anything else InvalidValue.
std::expected<bool, MessageError> flag(const Fields& fields, std::string_view key);

// Absent: the empty string. Present: at most `max_length` bytes, each 0x21 to 0x7E; else
// InvalidValue.
std::expected<std::string, MessageError> graphic_text(const Fields& fields, std::string_view key,
                                                      std::size_t max_length);

// The game settings of "gpsc" and "gset", in the order FORCE_LEAVE (checked, not kept), NAME,
// PARAMS, MINSIZE and MAXSIZE (required, below 256), CUSTFLAGS, SYSFLAGS, PRIV, SEED, PASS.
// Whether the sizes make sense is the directory's call.
std::expected<GameSettings, MessageError> game_settings(const Fields& fields);

// ---------------------------------------------------------------------------------------------
// Requests

// "gpsc": create a game and host it.
struct GpscRequest {
    GameSettings settings;
    std::string params;       // USERPARAMS, up to 128 visible bytes
    std::uint32_t flags = 0;  // USERFLAGS

    static std::expected<GpscRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "gqwk": join the first open game with room.
struct GqwkRequest {
    std::string params;                                    // USERPARAMS
    std::uint32_t flags = 0;                               // USERFLAGS
    std::array<std::optional<std::uint32_t>, 6> search{};  // GS0 to GS5: checked, not used
    bool force_leave = false;                              // leave the current game first
    bool gps = false;                                      // checked, not used

    static std::expected<GqwkRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "gset" with KICK: the host removes a player.
struct GsetKick {
    std::string name;          // 1 to 35 visible bytes
    std::uint32_t reason = 0;  // KICK_REASON

    static std::expected<GsetKick, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "gset" without KICK: the host replaces the settings of the game IDENT names.
struct GsetSettings {
    GameSettings settings;
    GameId game = 0;  // IDENT

    static std::expected<GsetSettings, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "gset": a kick when any field is KICK, otherwise new settings.
struct GsetRequest {
    std::variant<GsetKick, GsetSettings> change;

    static std::expected<GsetRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "gdel" and "glea": leave the game. SET and FORCE are checked, not kept.
struct GdelRequest {
    static std::expected<GdelRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "gsea": cancel a search; CANCEL must be "1".
struct GseaCancel {
    static std::expected<GseaCancel, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// ---------------------------------------------------------------------------------------------
// Pushes and replies

// The user ID of the entry that stands for the server in every game push: 0x7FFF0000.
inline constexpr std::uint32_t kGameHostUserId = 2147418112;

// The entry that stands for the server in every game push, before the real players: named
// "@brobot" and the game ID, with the server's public address as both addresses.
struct GameHost {
    UserId user{kGameHostUserId};
    IpAddress address;  // IPv4

    bool operator==(const GameHost&) const = default;
};

// "+mgm": the game's description, then seven fields per entry (the host entry as 0, the players
// in join order from 1): OPID, OPPO, ADDR, LADDR, OPPART, OPPARAM, OPFLAG.
struct GamePush {
    GameView game;  // at least one player
    GameHost host;

    Fields fields() const;
    Packet to_packet() const;
};

// A game reply: the tag and code, an empty body (one NUL).
Packet game_reply(Tag tag, Tag code = kZeroCode);

// The reply code of a directory refusal: "ingm", "invp" (bad settings, not the host), "nfnd".
Tag game_error_code(GameError error);
