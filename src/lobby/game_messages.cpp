/*
 * Turns lobby request packets about games into checked request values, and builds the game push
 * and the replies sent back. Each parser hands its list of allowed keys to request_fields, then
 * reads the values one at a time through small helpers. A helper gives a value, a default or an
 * error that names the key, and the first error ends the parse, so the order of the checks decides
 * which problem is reported. Creating a game and changing one share the same settings reader.
 * Nothing is kept between calls.
 */
#include "lobby/game_messages.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace {

using Keys = std::span<const std::string_view>;

// Accepts printable ASCII without the space. Bytes above 0x7E fail whether char is signed or not:
// as negative numbers they miss the lower bound, as positive ones the upper.
bool is_visible(char c) {
    return c >= 0x21 && c <= 0x7E;
}

// True for an empty value too, so a caller that needs some text must test for that itself.
bool all_visible(std::string_view value) {
    return std::ranges::all_of(value, is_visible);
}

std::expected<void, MessageError> valid_if(bool ok, std::string_view key) {
    if (!ok) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    return {};
}

// A number that must be present.
std::expected<std::uint32_t, MessageError> required_number(const Fields& fields,
                                                           std::string_view key) {
    auto number = optional_number(fields, key);
    if (!number) {
        return std::unexpected(number.error());
    }
    // The outer result says whether the value is well formed, the inner optional whether the field
    // is there. Here an absent field becomes an error of its own, which is why the return
    // dereferences twice.
    if (!*number) {
        return std::unexpected(MessageError::missing_field(key));
    }
    return **number;
}

std::expected<std::uint8_t, MessageError> game_size(const Fields& fields, std::string_view key) {
    auto number = required_number(fields, key);
    if (!number) {
        return std::unexpected(number.error());
    }
    // Checked before the cast, which would otherwise wrap: 256 would turn into 0.
    if (*number > 255) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    return static_cast<std::uint8_t>(*number);
}

// An absent field counts as 0, but a malformed one is still an error and does not fall back to 0.
std::expected<std::uint32_t, MessageError> number_or_zero(const Fields& fields,
                                                          std::string_view key) {
    auto number = optional_number(fields, key);
    if (!number) {
        return std::unexpected(number.error());
    }
    return number->value_or(0);
}

// Numbers a key by its entry: "OPID" and 2 give "OPID2".
std::string mgm_key(std::string_view prefix, std::size_t entry) {
    return fmt::format("{}{}", prefix, entry);
}

// Writes one participant as a group of keys that share the entry number. The host and the players
// both go through here, so their entries have the same keys in the same order.
void add_entry(Fields& fields, std::size_t entry, UserId user, std::string_view name,
               const IpAddress& address, const IpAddress& local_address, std::string_view params,
               std::uint32_t flags) {
    fields.with(mgm_key("OPID", entry), std::uint64_t{user.value})
        .with(mgm_key("OPPO", entry), name)
        .with(mgm_key("ADDR", entry), address.to_string())
        .with(mgm_key("LADDR", entry), local_address.to_string())
        .with(mgm_key("OPPART", entry), "0")
        .with(mgm_key("OPPARAM", entry), params)
        .with(mgm_key("OPFLAG", entry), std::uint64_t{flags});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field helpers

std::expected<std::optional<std::uint32_t>, MessageError> optional_number(const Fields& fields,
                                                                          std::string_view key) {
    const auto value = fields.get(key);
    if (!value) {
        return std::nullopt;
    }
    // Takes one to ten decimal digits and nothing else, so signs, spaces and an empty value are
    // refused. Ten is the length of the largest 32-bit number. The limit counts leading zeros:
    // "0000000007" is 7, while the same number written with eleven digits is an error.
    if (value->empty() || value->size() > 10 ||
        !std::ranges::all_of(*value, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    // Ten digits reach at most 9999999999, which fits in 64 bits, so the sum cannot overflow
    // before the range check below.
    std::uint64_t number = 0;
    for (char c : *value) {
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967295 passes and 4294967296 is refused.
    if (number > 4294967295u) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    return static_cast<std::uint32_t>(number);
}

// An absent field reads as false. Only the exact texts "0" and "1" are accepted; an empty value or
// "01" is an error.
std::expected<bool, MessageError> flag(const Fields& fields, std::string_view key) {
    const auto value = fields.get(key);
    if (!value || *value == "0") {
        return false;
    }
    if (*value == "1") {
        return true;
    }
    return std::unexpected(MessageError::invalid_value(key));
}

// Reads text of visible ASCII up to max_length bytes, and refuses a longer value instead of
// cutting it. An absent field gives an empty string, so the caller cannot tell it from one sent
// empty.
std::expected<std::string, MessageError> graphic_text(const Fields& fields, std::string_view key,
                                                      std::size_t max_length) {
    const auto value = fields.get(key);
    if (!value) {
        return std::string();
    }
    if (value->size() > max_length || !all_visible(*value)) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    return std::string(*value);
}

// Reads the settings common to creating and changing a game. A parser that calls this must allow
// all ten keys read here. The fixed order of the reads means that, with both NAME and SEED wrong,
// the error names NAME.
std::expected<GameSettings, MessageError> game_settings(const Fields& fields) {
    // FORCE_LEAVE belongs to the player, not the game; only its form is checked here.
    if (auto force_leave = flag(fields, "FORCE_LEAVE"); !force_leave) {
        return std::unexpected(force_leave.error());
    }
    GameSettings settings;
    auto name = graphic_text(fields, "NAME", 35);
    if (!name) {
        return std::unexpected(name.error());
    }
    settings.name = std::move(*name);
    auto params = graphic_text(fields, "PARAMS", 259);
    if (!params) {
        return std::unexpected(params.error());
    }
    settings.params = std::move(*params);
    // MINSIZE and MAXSIZE are the two settings that must be present; the others have a default
    // when absent.
    auto min_size = game_size(fields, "MINSIZE");
    if (!min_size) {
        return std::unexpected(min_size.error());
    }
    settings.min_size = *min_size;
    auto max_size = game_size(fields, "MAXSIZE");
    if (!max_size) {
        return std::unexpected(max_size.error());
    }
    settings.max_size = *max_size;
    // Absent flags and an absent seed are stored as 0, so the result does not show whether they
    // were sent.
    auto custom_flags = number_or_zero(fields, "CUSTFLAGS");
    if (!custom_flags) {
        return std::unexpected(custom_flags.error());
    }
    settings.custom_flags = *custom_flags;
    auto system_flags = number_or_zero(fields, "SYSFLAGS");
    if (!system_flags) {
        return std::unexpected(system_flags.error());
    }
    settings.system_flags = *system_flags;
    auto is_private = flag(fields, "PRIV");
    if (!is_private) {
        return std::unexpected(is_private.error());
    }
    settings.is_private = *is_private;
    auto seed = number_or_zero(fields, "SEED");
    if (!seed) {
        return std::unexpected(seed.error());
    }
    settings.seed = *seed;
    auto password = graphic_text(fields, "PASS", 32);
    if (!password) {
        return std::unexpected(password.error());
    }
    settings.password = std::move(*password);
    return settings;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::expected<GpscRequest, MessageError> GpscRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    // The ten keys that game_settings reads, plus USERPARAMS and USERFLAGS for the player who
    // creates the game. A key added to game_settings belongs both here and in the list of
    // GsetSettings.
    static constexpr std::array<std::string_view, 12> kAllowed{
        "NAME",     "PASS", "PARAMS", "MINSIZE",     "MAXSIZE",    "CUSTFLAGS",
        "SYSFLAGS", "PRIV", "SEED",   "FORCE_LEAVE", "USERPARAMS", "USERFLAGS"};
    auto fields = request_fields(packet, kAllowed, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    GpscRequest request;
    auto settings = game_settings(*fields);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    request.settings = std::move(*settings);
    // Not to be confused with PARAMS: that one describes the game and may have 259 bytes, while
    // this one goes with the player and ends at 128.
    auto params = graphic_text(*fields, "USERPARAMS", 128);
    if (!params) {
        return std::unexpected(params.error());
    }
    request.params = std::move(*params);
    auto flags = number_or_zero(*fields, "USERFLAGS");
    if (!flags) {
        return std::unexpected(flags.error());
    }
    request.flags = *flags;
    return request;
}

std::expected<GqwkRequest, MessageError> GqwkRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    // The position in this array is also the index into request.search, so the value of GS3 lands
    // in search[3].
    static constexpr std::array<std::string_view, 6> kSearchKeys{"GS0", "GS1", "GS2",
                                                                 "GS3", "GS4", "GS5"};
    // Also the order in which every present value is first held to 128 bytes.
    static constexpr std::array<std::string_view, 10> kAllowed{
        "GS0", "GS1", "GS2", "GS3", "GS4", "GS5", "FORCE_LEAVE", "USERPARAMS", "USERFLAGS", "GPS"};
    auto fields = request_fields(packet, kAllowed, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // All lengths are checked before any content. With GS0=abc and a GPS value of 129 bytes, the
    // error names GPS, although GS0 is wrong as well and is read first. Absent fields pass.
    for (std::string_view key : kAllowed) {
        const auto value = fields->get(key);
        if (auto short_enough = valid_if(!value || value->size() <= 128, key); !short_enough) {
            return std::unexpected(short_enough.error());
        }
    }
    GqwkRequest request;
    for (std::size_t i = 0; i < kSearchKeys.size(); ++i) {
        auto number = optional_number(*fields, kSearchKeys[i]);
        if (!number) {
            return std::unexpected(number.error());
        }
        // An absent search key stays an empty optional, which keeps it apart from a search for 0.
        request.search[i] = *number;
    }
    auto params = graphic_text(*fields, "USERPARAMS", 128);
    if (!params) {
        return std::unexpected(params.error());
    }
    request.params = std::move(*params);
    auto flags = number_or_zero(*fields, "USERFLAGS");
    if (!flags) {
        return std::unexpected(flags.error());
    }
    request.flags = *flags;
    // Kept in the request here, whereas game_settings checks the same field and drops it.
    auto force_leave = flag(*fields, "FORCE_LEAVE");
    if (!force_leave) {
        return std::unexpected(force_leave.error());
    }
    request.force_leave = *force_leave;
    auto gps = flag(*fields, "GPS");
    if (!gps) {
        return std::unexpected(gps.error());
    }
    request.gps = *gps;
    return request;
}

std::expected<GsetKick, MessageError> GsetKick::parse(const Packet& packet,
                                                      const FieldLimits& limits) {
    static constexpr std::array<std::string_view, 3> kAllowed{"KICK", "KICK_REASON", "KICK_SET"};
    auto fields = request_fields(packet, kAllowed, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // Read directly and not through graphic_text, which would turn an absent name into an empty
    // one. This way a missing KICK and an empty KICK give different errors.
    const auto name = fields->get("KICK");
    if (!name) {
        return std::unexpected(MessageError::missing_field("KICK"));
    }
    if (name->empty() || name->size() > 35 || !all_visible(*name)) {
        return std::unexpected(MessageError::invalid_value("KICK"));
    }
    // KICK_SET must be a number if it is sent, but its value is not passed on.
    if (auto kick_set = optional_number(*fields, "KICK_SET"); !kick_set) {
        return std::unexpected(kick_set.error());
    }
    // Without a KICK_REASON the reason is 0.
    auto reason = number_or_zero(*fields, "KICK_REASON");
    if (!reason) {
        return std::unexpected(reason.error());
    }
    return GsetKick{std::string(*name), *reason};
}

std::expected<GsetSettings, MessageError> GsetSettings::parse(const Packet& packet,
                                                              const FieldLimits& limits) {
    // The ten settings keys plus ROOM, IDENT and SESS, which are handled in this parser.
    static constexpr std::array<std::string_view, 13> kAllowed{
        "NAME", "PASS",  "PARAMS", "MINSIZE", "MAXSIZE", "CUSTFLAGS",  "SYSFLAGS",
        "ROOM", "IDENT", "SESS",   "PRIV",    "SEED",    "FORCE_LEAVE"};
    auto fields = request_fields(packet, kAllowed, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // IDENT says which game to change and is required. It is read before the settings, so a
    // missing IDENT is reported ahead of any bad setting.
    auto game = required_number(*fields, "IDENT");
    if (!game) {
        return std::unexpected(game.error());
    }
    auto room = optional_number(*fields, "ROOM");
    if (!room) {
        return std::unexpected(room.error());
    }
    // ROOM may be absent or 0; any other number is refused as an invalid value.
    if (auto lobby_room = valid_if(room->value_or(0) == 0, "ROOM"); !lobby_room) {
        return std::unexpected(lobby_room.error());
    }
    // SESS is held to 63 visible bytes and then dropped; the result does not contain it.
    if (auto session = graphic_text(*fields, "SESS", 63); !session) {
        return std::unexpected(session.error());
    }
    auto settings = game_settings(*fields);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    return GsetSettings{std::move(*settings), *game};
}

std::expected<GsetRequest, MessageError> GsetRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    // This first pass over the body serves to choose the form of the request. The chosen parser
    // reads the packet again with its own list of keys, so the fields are held to the rules of
    // that form.
    auto fields = Fields::parse(packet.body, limits);
    if (!fields) {
        return std::unexpected(MessageError::bad_field_list(fields.error()));
    }
    // The presence of the key decides, not its value: an empty KICK still takes this path and is
    // then refused by GsetKick.
    if (fields->get("KICK")) {
        auto kick = GsetKick::parse(packet, limits);
        if (!kick) {
            return std::unexpected(kick.error());
        }
        return GsetRequest{std::move(*kick)};
    }
    auto settings = GsetSettings::parse(packet, limits);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    return GsetRequest{std::move(*settings)};
}

std::expected<GdelRequest, MessageError> GdelRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    static constexpr std::array<std::string_view, 2> kAllowed{"SET", "FORCE"};
    auto fields = request_fields(packet, kAllowed, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // Both fields must be well-formed flags if they are sent, but neither value is kept, so every
    // accepted request gives the same empty result.
    for (std::string_view key : kAllowed) {
        if (auto checked = flag(*fields, key); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return GdelRequest{};
}

// CANCEL must be exactly "1". An absent field fails the same comparison, so it is reported as an
// invalid value and not as a missing field.
std::expected<GseaCancel, MessageError> GseaCancel::parse(const Packet& packet,
                                                          const FieldLimits& limits) {
    static constexpr std::array<std::string_view, 1> kAllowed{"CANCEL"};
    auto fields = request_fields(packet, kAllowed, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // The server keeps no searches, so the only meaningful request is a cancel.
    if (auto cancel = valid_if(fields->get("CANCEL") == "1", "CANCEL"); !cancel) {
        return std::unexpected(cancel.error());
    }
    return GseaCancel{};
}

// ---------------------------------------------------------------------------------------------
// Pushes and replies

Fields GamePush::fields() const {
    const GameSettings& settings = game.settings;
    Fields fields;
    // The server's own host entry is part of the game: COUNT is one more than the number of
    // players, so three players give 4. GPSHOST is the first player, or empty when there is none,
    // which makes the order of game.players matter. With a single part, PARTSIZE0 repeats MAXSIZE.
    fields.with("IDENT", std::uint64_t{game.id})
        .with("NAME", settings.name)
        .with("HOST", fmt::format("@brobot{}", game.id))
        .with("GPSHOST", game.players.empty() ? std::string() : game.players.front().name)
        .with("PARAMS", settings.params)
        .with("ROOM", "0")
        .with("CUSTFLAGS", std::uint64_t{settings.custom_flags})
        .with("SYSFLAGS", std::uint64_t{settings.system_flags})
        .with("COUNT", std::uint64_t{game.players.size() + 1})
        .with("PRIV", settings.is_private ? "1" : "0")
        .with("MINSIZE", std::uint64_t{settings.min_size})
        .with("MAXSIZE", std::uint64_t{settings.max_size})
        .with("NUMPART", "1")
        .with("PARTSIZE0", std::uint64_t{settings.max_size})
        .with("SEED", std::uint64_t{settings.seed});
    // Entry 0 is the host, under the same name as in HOST, so game 7 has "@brobot7" in both
    // places. Its one address fills both address fields.
    add_entry(fields, 0, host.user, fmt::format("@brobot{}", game.id), host.address, host.address,
              "", 0);
    for (std::size_t i = 0; i < game.players.size(); ++i) {
        const Player& player = game.players[i];
        // Players are shifted by one because the host has entry 0: players[0] is written as OPID1,
        // OPPO1 and so on, and the last index is COUNT minus one.
        add_entry(fields, i + 1, player.user, player.name, player.address, player.local_address,
                  player.params, player.flags);
    }
    return fields;
}

Packet GamePush::to_packet() const {
    return Packet{Tag("+mgm"), kZeroCode, fields().encode()};
}

// The outcome lies in the code alone; the body is the encoding of an empty field list.
Packet game_reply(Tag tag, Tag code) {
    return Packet{tag, code, Fields{}.encode()};
}

// Maps a game error to the code for game_reply. Bad settings and not being the host share "invp",
// so the client cannot tell them apart by the code.
Tag game_error_code(GameError error) {
    switch (error) {
        case GameError::AlreadyInGame:
            return Tag("ingm");
        case GameError::BadSettings:
        case GameError::NotHost:
            return Tag("invp");
        case GameError::NoGame:
            return Tag("nfnd");
    }
    // Reached only by a value outside the cases above. As the switch has no default label,
    // compilers can warn when a new GameError is left out of it.
    return Tag("invp");
}
