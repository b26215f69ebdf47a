#pragma once
// The lobby protocol's vocabulary, for the redirector, the lobby session and the QoS service.
//
// Requests: each type has `parse`, which takes the request packet and the field-list limits and
// returns a small typed record or a MessageError. Parsing only checks form: the code must be zero,
// the body a field list, every key one the request allows, then the values in a fixed order; the
// first failing check decides the error. What a request means and whether it is allowed in the
// session's state is the caller's business.
//
// Replies and pushes: each type is a record with `to_packet`, which writes its fields in the
// protocol's order with the protocol's code. Encoders throw std::logic_error only for values that
// no client can cause (a news item above 9, a comma inside a view part, a value that cannot stand
// in a field); those are internal faults.
//
// Secrets taken from requests (encoded passwords, login tokens) are held as SecretBytes, which
// zero themselves when dropped.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "lobby/secret_bytes.hpp"
#include "net.hpp"
#include "user_id.hpp"

// Why a request was refused; its text is what the refusal carries to the client and the log.
struct MessageError {
    enum class Kind {
        BadFieldList,    // the FieldError's own text
        UnexpectedCode,  // "unexpected code {}" (the code, or for statistics the tag, as a Tag)
        UnknownField,    // "unknown field {}"
        MissingField,    // "missing field {}"
        InvalidValue,    // "invalid value in field {}"
    };
    Kind kind = Kind::BadFieldList;
    FieldError field_error{};  // BadFieldList only
    Tag code{};                // UnexpectedCode only
    std::string key;           // UnknownField, MissingField, InvalidValue

    static MessageError bad_field_list(FieldError error);
    static MessageError unexpected_code(Tag code);
    static MessageError unknown_field(std::string_view key);
    static MessageError missing_field(std::string_view key);
    static MessageError invalid_value(std::string_view key);

    std::string to_string() const;
    bool operator==(const MessageError&) const = default;
};

// The field list of a request: refuses a non-zero code, then a body that is not a field list under
// the limits, then the first key that is not in `allowed` (exact, case-sensitive). An empty
// `allowed` admits only the empty list.
std::expected<Fields, MessageError> request_fields(const Packet& packet,
                                                   std::span<const std::string_view> allowed,
                                                   const FieldLimits& limits);

// The value of the field as text: missing gives MissingField, any byte outside 0x20..0x7E gives
// InvalidValue, both naming the key.
std::expected<std::string, MessageError> text(const Fields& fields, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Requests

// "@dir", the redirector's one request. Everything is checked, nothing is used.
struct DirRequest {
    std::string vers;  // raw bytes, unchecked
    std::string sku;
    std::string slus;
    std::string sdkvers;
    std::string builddate;

    static std::expected<DirRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "addr": the address the client believes it has.
struct AddrRequest {
    IpAddress address;  // IPv4
    std::uint16_t port = 0;

    static std::expected<AddrRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "skey": the client's own key, 1 to 32 bytes; the server answers with a key of its own.
struct SkeyRequest {
    std::vector<std::uint8_t> key;

    static std::expected<SkeyRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "news": NAME=client.cfg asks for the client configuration, NAME=0 to NAME=9 for a news item.
struct NewsRequest {
    std::optional<std::uint8_t> item;  // none: the configuration request

    bool is_configuration() const { return !item.has_value(); }

    static std::expected<NewsRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "sele": the counts the client asks for, echoed back by SeleReply.
struct SeleRequest {
    // In the fixed order INGAME MYGAME GAMES ROOMS USERS MESGS MESGTYPES STATS RANKS USERSETS
    // ASYNC, whatever the request's order; absent keys are left out.
    std::vector<Fields::Item> pairs;

    static std::expected<SeleRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "acct": a sign-up. Every other field is checked and dropped.
struct AcctRequest {
    std::string name;              // the NAME bytes as given (visible ASCII)
    SecretBytes encoded_password;  // PASS percent-decoded: still scrambled with the session key

    static std::expected<AcctRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

struct PasswordLogin {
    std::string name;              // the NAME bytes as given (visible ASCII)
    SecretBytes encoded_password;  // PASS percent-decoded: still scrambled with the session key
};

struct TokenLogin {
    SecretBytes token;  // 32 bytes
};

struct CompanionLogin {
    SecretBytes token;                        // the owner's login token, 32 bytes
    std::uint8_t player = 0;                  // 2 to 8
    std::optional<std::string> desired_name;  // passes the account-name rules when present
};

// "auth": a log-in by password, by login token, or as an extra player under another account.
struct AuthRequest {
    std::variant<PasswordLogin, TokenLogin, CompanionLogin> form;

    static std::expected<AuthRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "pers": the persona the client picks.
struct PersRequest {
    std::string persona;  // visible ASCII, as given

    static std::expected<PersRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "slst": LOC is checked, nothing is kept.
struct SlstRequest {
    static std::expected<SlstRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "rent", and the same no-field rule for "usld": an empty field list with code zero.
struct RentRequest {
    static std::expected<RentRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
    // "rent", empty.
    static Packet reply();
};

// "hchk": an empty field list with code zero.
struct HchkRequest {
    static std::expected<HchkRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
    // "hchk", empty.
    static Packet reply();
};

// The per-user settings, opaque to the server: the raw body of a "ussv" request, NUL included.
class UserSettings {
  public:
    // At most 2001 bytes ("invalid value in field settings"), and a field list under the limits
    // with any keys (BadFieldList otherwise). The bytes are kept unchanged.
    static std::expected<UserSettings, MessageError> parse(
        std::span<const std::uint8_t> body, const FieldLimits& limits = kLobbyFieldLimits);
    // The empty field list: one NUL byte.
    static UserSettings empty();

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    bool operator==(const UserSettings&) const = default;

  private:
    explicit UserSettings(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
};

inline constexpr std::size_t kMaxUserSettingsBytes = 2001;

// "ussv": the whole body is the settings; the code must be zero.
struct UssvRequest {
    static std::expected<UserSettings, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "fget": which buddy list the client wants.
struct FgetRequest {
    std::string tag;  // 1 to 8 capital letters

    static std::expected<FgetRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "fupr": the client's own presence.
struct FuprRequest {
    std::uint16_t presence = 0;  // PRES, 0 when absent
    bool join = false;           // JOIN, false when absent

    static std::expected<FuprRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// "~png" from the client: its answer to a keepalive. Checked, never answered.
struct PingReply {
    static std::expected<PingReply, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
};

// The statistics requests "rrlc", "gelo", "ocup", "rrup", "evup", "rvup", "rrgt" and "pent": form
// checked, values ignored, answered by an empty packet with the same tag.
struct StatsRequest {
    Tag tag;

    // Another tag is UnexpectedCode carrying the tag. "rrlc" allows SKEY NUM IDX SET; the others
    // any keys.
    static std::expected<StatsRequest, MessageError> parse(
        const Packet& packet, const FieldLimits& limits = kLobbyFieldLimits);
    Packet reply() const;
};

// ---------------------------------------------------------------------------------------------
// Replies and pushes

// "@dir": ADDR, PORT, SESS, MASK (as hex).
struct DirReply {
    std::array<std::uint8_t, 16> mask{};
    IpAddress address;  // IPv4
    std::uint32_t session = 0;
    std::uint16_t port = 0;

    Packet to_packet() const;
};

// "skey": SKEY as "$" and 32 lower-case hex digits.
struct SkeyReply {
    std::array<std::uint8_t, 16> key{};

    Packet to_packet() const;
};

// "news" with code zero: the client configuration, the given fields in order.
struct ClientConfigReply {
    Fields fields;

    Packet to_packet() const;
};

// Where and since when the news page is served.
struct PublishedNews {
    std::uint64_t date = 0;  // Unix seconds
    IpAddress address;       // IPv4
    std::uint16_t port = 0;
};

// "news" with code "new0" to "new9". Item 8: BUDDY_SERVER, BUDDY_PORT, then with published news
// NEWS_URL ("http://{address}:{port}/news") and NEWS_DATE. Any other item: SERVER=valdrome-server.
struct NewsItemReply {
    std::uint8_t item = 0;  // at most 9
    IpAddress buddy_address;
    std::uint16_t buddy_port = 0;
    std::optional<PublishedNews> news;

    Packet to_packet() const;
};

// "sele": the parsed pairs in order, then MORE=0.
struct SeleReply {
    std::vector<Fields::Item> pairs;

    Packet to_packet() const;
};

// "acct": NAME for a created account; no fields and the code "dupl", "bnam" or "bpas" otherwise.
struct AcctReply {
    struct Created {
        std::string name;
    };
    struct Duplicate {};
    struct BadName {};
    struct BadPassword {};
    std::variant<Created, Duplicate, BadName, BadPassword> outcome;

    Packet to_packet() const;
};

// "auth": NAME, ADDR (when known), PERSONAS (joined by ","), TOKEN (64 hex digits, when issued);
// a refusal has no fields and the code "pass".
struct AuthReply {
    struct Accepted {
        std::string name;
        std::vector<std::string> personas;
        std::optional<IpAddress> address;  // IPv4
        std::optional<std::array<std::uint8_t, 32>> token;
    };
    struct Refused {};
    std::variant<Accepted, Refused> outcome;

    Packet to_packet() const;
};

// "pers": PERS, LKEY (hex), RELAY (hex), LAST (the larger of `last` and 2: 0 and 1 go out as 2).
struct PersReply {
    std::string persona;
    std::uint64_t last = 0;
    std::array<std::uint8_t, 16> lkey{};
    std::array<std::uint8_t, 16> relay{};

    Packet to_packet() const;
};

// "+who": I (user ID), N (persona), G (game ID, only when in a game).
struct WhoPush {
    std::string persona;
    std::optional<std::uint32_t> game;
    UserId user;

    Packet to_packet() const;
};

// "slst": COUNT, then VIEW0, VIEW1, ... each the view's three parts joined by ",".
struct SlstReply {
    std::vector<std::array<std::string, 3>> views;  // parts never hold ","

    Packet to_packet() const;
};

// "usld": the body is the stored settings bytes themselves.
struct UsldReply {
    UserSettings settings = UserSettings::empty();

    Packet to_packet() const;
};

// "ussv", empty: the settings were saved.
Packet ussv_reply();

// "~png", empty: the server's keepalive.
Packet keepalive_ping();

template <>
struct fmt::formatter<MessageError> : fmt::formatter<std::string_view> {
    auto format(const MessageError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
