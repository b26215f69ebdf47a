/*
 * Turns incoming lobby packets into typed requests, and typed replies and pushes back into
 * packets. A parser typically goes through request_fields, which refuses a non-zero code, a
 * malformed body or a key outside the message's allow-list, and then checks the values in a fixed
 * order, returning the first failure as a MessageError. Apart from StatsRequest, the parsers do
 * not look at the packet's tag, so the caller must already have picked the parser by it. Replies
 * build a Fields list and go out through make_packet, except the stored user settings, whose bytes
 * are sent as they are. The functions share constant tables but no mutable state.
 */
#include "lobby/messages.hpp"

#include "accounts.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "lobby/encodings.hpp"

// ---------------------------------------------------------------------------------------------
// MessageError

MessageError MessageError::bad_field_list(FieldError error) {
    // Only the member that belongs to the kind is filled in; to_string relies on this pairing when
    // it picks what to print.
    MessageError e;
    e.kind = Kind::BadFieldList;
    e.field_error = error;
    return e;
}

MessageError MessageError::unexpected_code(Tag code) {
    MessageError e;
    e.kind = Kind::UnexpectedCode;
    e.code = code;
    return e;
}

namespace {

// Shared by the three factories whose error is about one field. The key is copied into a
// std::string because it may be a view into a Fields object that dies before the error is read, as
// happens in request_fields.
MessageError keyed(MessageError::Kind kind, std::string_view key) {
    MessageError e;
    e.kind = kind;
    e.key = std::string(key);
    return e;
}

}  // namespace

MessageError MessageError::unknown_field(std::string_view key) {
    return keyed(Kind::UnknownField, key);
}
MessageError MessageError::missing_field(std::string_view key) {
    return keyed(Kind::MissingField, key);
}
MessageError MessageError::invalid_value(std::string_view key) {
    return keyed(Kind::InvalidValue, key);
}

// Reads just the member that matches the kind: the nested error for a bad field list, the code for
// an unexpected code, and the key for the rest.
std::string MessageError::to_string() const {
    switch (kind) {
        case Kind::BadFieldList:
            return field_error.to_string();
        case Kind::UnexpectedCode:
            return fmt::format("unexpected code {}", code);
        case Kind::UnknownField:
            return fmt::format("unknown field {}", key);
        case Kind::MissingField:
            return fmt::format("missing field {}", key);
        case Kind::InvalidValue:
            return fmt::format("invalid value in field {}", key);
    }
    // Reached only if kind holds a value without a case above; the switch has no default, so a
    // compiler can warn when a new kind is left out.
    return "message error";
}

// ---------------------------------------------------------------------------------------------
// Request helpers

std::expected<Fields, MessageError> request_fields(const Packet& packet,
                                                   std::span<const std::string_view> allowed,
                                                   const FieldLimits& limits) {
    // The code is checked before the body is parsed, so a packet with both a non-zero code and a
    // broken body is reported as an unexpected code.
    if (!packet.code.is_zero()) {
        return std::unexpected(MessageError::unexpected_code(packet.code));
    }
    auto fields = Fields::parse(packet.body, limits);
    if (!fields) {
        return std::unexpected(MessageError::bad_field_list(fields.error()));
    }
    // Unknown keys are refused here, before any parser looks for its required ones, so a packet
    // with a stray key and a missing key reports the stray one. An empty allow-list refuses every
    // field.
    for (const auto& item : fields->items()) {
        if (std::ranges::find(allowed, std::string_view(item.key)) == allowed.end()) {
            return std::unexpected(MessageError::unknown_field(item.key));
        }
    }
    // The move must be explicit: *fields is not a plain local name, so returning it without
    // std::move would copy the list.
    return std::move(*fields);
}

namespace {

// Printable ASCII including the space. Bytes of 0x80 and above fail whether char is signed (they
// are negative) or unsigned (they exceed 0x7E). An empty value passes.
bool is_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

// Copies the value out, so the result does not depend on the lifetime of the fields. An absent key
// is a missing field, while a present but empty value is accepted.
std::expected<std::string, MessageError> text(const Fields& fields, std::string_view key) {
    const auto value = fields.get(key);
    if (!value) {
        return std::unexpected(MessageError::missing_field(key));
    }
    if (!is_text(*value)) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    return std::string(*value);
}

// ---------------------------------------------------------------------------------------------
// Value checks shared by the parsers

namespace {

using Check = std::expected<void, MessageError>;
using Keys = std::span<const std::string_view>;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_capital(char c) {
    return c >= 'A' && c <= 'Z';
}
// Uses the same digit decoder as token_form, so what passes here can be dereferenced there without
// a further check.
bool is_hex(char c) {
    return hex_digit_value(c).has_value();
}
// Like is_text but without the space, so names and mail addresses checked with it cannot contain
// blanks.
bool is_visible(char c) {
    return c >= 0x21 && c <= 0x7E;
}

// True for an empty value, whatever the predicate. Callers that need at least one character must
// add a length check.
template <typename Predicate>
bool all(std::string_view value, Predicate predicate) {
    return std::ranges::all_of(value, predicate);
}

// Both bounds are inclusive.
bool has_length(std::string_view value, std::size_t low, std::size_t high) {
    return value.size() >= low && value.size() <= high;
}

// A decimal number of 1 to `max_digits` digits (no sign) that is at most `max`.
std::optional<std::uint64_t> bounded_decimal(std::string_view value, std::size_t max_digits,
                                             std::uint64_t max) {
    // The length limit is what keeps the sum below from wrapping: up to 19 digits fit in 64 bits,
    // and the callers pass 5 and 10. Leading zeros count towards the limit, so with max_digits 5
    // "00007" is 7 but "000007" is refused.
    if (!has_length(value, 1, max_digits) || !all(value, is_digit)) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (char c : value) {
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > max) {
        return std::nullopt;
    }
    return number;
}

// An optional single "+", then digits, at most 65535. Leading zeros are allowed; the digits are
// bounded as they are read so that no length can overflow.
std::optional<std::uint16_t> port_number(std::string_view value) {
    // One sign at most is removed, so "+80" gives 80, while "++80" fails the digit check and a
    // lone "+" fails the empty check.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
    }
    if (value.empty() || !all(value, is_digit)) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    for (char c : value) {
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so number is at most 65535 before the next step and at most
        // 655359 after it, well within 32 bits. "0000080" still gives 80 and "65536" is refused.
        if (number > 65535) {
            return std::nullopt;
        }
    }
    // The loop has already held number to 65535, so the cast loses nothing.
    return static_cast<std::uint16_t>(number);
}

// The value of a required field.
std::expected<std::string_view, MessageError> required(const Fields& fields, std::string_view key) {
    // The result is a view and not a copy, so the caller has to keep the fields alive while using
    // it. Absence is the one failure; an empty value is returned as present.
    const auto value = fields.get(key);
    if (!value) {
        return std::unexpected(MessageError::missing_field(key));
    }
    return *value;
}

// Turns a yes or no into the error form the parsers pass along.
Check valid_if(bool ok, std::string_view key) {
    if (!ok) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    return {};
}

// A required field whose value must satisfy `ok`.
template <typename Predicate>
Check require(const Fields& fields, std::string_view key, Predicate ok) {
    const auto value = required(fields, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    // The predicate runs only on a value that exists, so predicates never have to deal with
    // absence; a missing key was already reported as missing rather than invalid.
    return valid_if(ok(*value), key);
}

// Each of the keys, in order, when present: text of at most 128 bytes.
Check optional_short_texts(const Fields& fields, Keys keys) {
    for (std::string_view key : keys) {
        const auto value = fields.get(key);
        // An absent key passes, and so does an empty value. 128 bytes are accepted and 129
        // refused. With several bad values, the one listed first in keys is reported, whatever
        // their order in the packet.
        if (value && !(value->size() <= 128 && is_text(*value))) {
            return std::unexpected(MessageError::invalid_value(key));
        }
    }
    return {};
}

// Decodes a percent-encoded field into a SecretBytes. Absence gives a missing field error, and a
// value that does not decode gives an invalid value error.
std::expected<SecretBytes, MessageError> percent_decoded_secret(const Fields& fields,
                                                                std::string_view key) {
    const auto value = required(fields, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    auto decoded = percent_decode(*value);
    if (!decoded) {
        return std::unexpected(MessageError::invalid_value(key));
    }
    // The secret has to be built before the wipe, since it takes its bytes from the decoded
    // string. The wipe then keeps the plain text from staying behind in an ordinary string.
    SecretBytes secret(*decoded);
    wipe_string(*decoded);
    return secret;
}

// The length check comes first because front() and back() need a non-empty value. "a@b" passes;
// "@b", "a@" and "a@b@c" do not.
bool is_mail(std::string_view value) {
    return has_length(value, 1, 64) && all(value, is_visible) &&
           std::ranges::count(value, '@') == 1 && value.front() != '@' && value.back() != '@';
}

// A "$" followed by exactly 12 hex digits, 13 characters in all. The size test must stay first, as
// front() and substr(1) depend on it.
bool is_mac(std::string_view value) {
    return value.size() == 13 && value.front() == '$' && all(value.substr(1), is_hex);
}

bool is_two_capitals(std::string_view v) {
    return v.size() == 2 && all(v, is_capital);
}

// Pairs a key with its check. The check is a plain function pointer, so lambdas used in a table of
// rules must not capture anything.
struct Rule {
    std::string_view key;
    bool (*ok)(std::string_view value);
};

// The sign-up's checks in the order the first failure is chosen by; every key is required. PASS
// comes last and is decoded rather than checked.
constexpr Rule kAcctRules[] = {
    {"MAIL", is_mail},
    {"GEND", [](std::string_view v) { return v == "M" || v == "F"; }},
    {"SPAM",
     [](std::string_view v) {
         // Two letters, each Y or N: "YN" passes, "Y" and "YNY" do not.
         return v.size() == 2 && all(v, [](char c) { return c == 'Y' || c == 'N'; });
     }},
    {"BORN", [](std::string_view v) { return v.size() == 8 && all(v, is_digit); }},
    {"FROM", is_two_capitals},
    {"LANG", is_two_capitals},
    {"ENTL", [](std::string_view v) { return has_length(v, 1, 4) && all(v, is_digit); }},
    {"MAC", is_mac},
    {"LOGD", [](std::string_view v) { return percent_decode(v).has_value(); }},
    {"NAME", [](std::string_view v) { return all(v, is_visible); }},
    {"SKU", is_text},
    {"SLUS", is_text},
    {"SDKVERS", is_text},
    {"BUILDDATE", is_text},
    {"VERS", [](std::string_view) { return true; }},
};

// The code defaults to zero, so replies name one only when they have an outcome to signal.
Packet make_packet(Tag tag, const Fields& fields, Tag code = kZeroCode) {
    return Packet{tag, code, fields.encode()};
}

// A reply without fields still goes through Fields::encode, so its body is whatever that gives for
// an empty list.
Packet empty_packet(Tag tag) {
    return make_packet(tag, Fields{});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

// These lists say which keys a message may carry, and request_fields refuses the rest. A key that
// a parser requires must also stand in its list, or packets carrying it would be refused as having
// an unknown field.
constexpr std::string_view kDirKeys[] = {"VERS", "SKU", "SLUS", "SDKVERS", "BUILDDATE"};
constexpr std::string_view kAddrKeys[] = {"ADDR", "PORT"};
constexpr std::string_view kSkeyKeys[] = {"SKEY"};
constexpr std::string_view kNewsKeys[] = {"NAME"};
// The order matters as well as the content: SeleRequest::parse walks this list, so it sets the
// order of the pairs it collects.
constexpr std::string_view kSeleKeys[] = {"INGAME", "MYGAME",   "GAMES",     "ROOMS",
                                          "USERS",  "MESGS",    "MESGTYPES", "STATS",
                                          "RANKS",  "USERSETS", "ASYNC"};
// Holds every key of kAcctRules plus PASS, so the two tables have to be changed together.
constexpr std::string_view kAcctKeys[] = {"VERS", "SKU",  "SLUS", "SDKVERS", "BUILDDATE", "MAIL",
                                          "GEND", "SPAM", "BORN", "FROM",    "LANG",      "LOGD",
                                          "ENTL", "NAME", "MAC",  "PASS"};
constexpr std::string_view kAuthKeys[] = {"VERS", "SKU",  "SLUS", "SDKVERS", "BUILDDATE", "NAME",
                                          "MAIL", "GEND", "SPAM", "BORN",    "FROM",      "LANG",
                                          "LOGD", "ENTL", "MAC",  "PASS",    "TOKEN"};
// The sign-in keys that are optional and checked only as short text. VERS is left out and its
// value is not looked at, while NAME, PASS and TOKEN get their own handling in AuthRequest::parse.
constexpr std::string_view kAuthTextKeys[] = {"SKU",  "SLUS", "SDKVERS", "BUILDDATE", "MAIL",
                                              "GEND", "SPAM", "BORN",    "FROM",      "LANG",
                                              "LOGD", "ENTL", "MAC"};
constexpr std::string_view kPersKeys[] = {"PERS", "LOGD", "MAC", "CDEV"};
constexpr std::string_view kPersTextKeys[] = {"LOGD", "MAC", "CDEV"};
constexpr std::string_view kSlstKeys[] = {"LOC"};
constexpr std::string_view kFgetKeys[] = {"TAG"};
constexpr std::string_view kFuprKeys[] = {"PRES", "JOIN"};
constexpr std::string_view kPingKeys[] = {"TIME"};
constexpr std::string_view kRrlcKeys[] = {"SKEY", "NUM", "IDX", "SET"};

// Counts hex digits, not bytes: 64 digits make a token of 32 bytes. token_form reads them in
// pairs, so this must stay even.
constexpr std::size_t kTokenDigits = 64;

}  // namespace

std::expected<DirRequest, MessageError> DirRequest::parse(const Packet& packet,
                                                          const FieldLimits& limits) {
    auto fields = request_fields(packet, kDirKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    DirRequest request;
    // VERS has to be present but its characters are not checked, unlike the four values below,
    // which must be printable text.
    const auto vers = required(*fields, "VERS");
    if (!vers) {
        return std::unexpected(vers.error());
    }
    request.vers = std::string(*vers);
    // The targets are written in the order of this list, which is also the order in which a
    // failure is reported. The pairs deduce to const char* and std::string*, so keys of different
    // lengths can share one list.
    for (auto [key, target] :
         {std::pair{"SKU", &request.sku}, std::pair{"SLUS", &request.slus},
          std::pair{"SDKVERS", &request.sdkvers}, std::pair{"BUILDDATE", &request.builddate}}) {
        auto value = text(*fields, key);
        if (!value) {
            return std::unexpected(value.error());
        }
        *target = std::move(*value);
    }
    return request;
}

std::expected<AddrRequest, MessageError> AddrRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kAddrKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // ADDR is fully checked before PORT is looked at, so a bad address is reported even when the
    // port is missing too.
    const auto address_text = text(*fields, "ADDR");
    if (!address_text) {
        return std::unexpected(address_text.error());
    }
    // The text must parse as an IPv4 address; anything else is an invalid ADDR.
    const auto address = IpAddress::parse_v4(*address_text);
    if (!address) {
        return std::unexpected(MessageError::invalid_value("ADDR"));
    }
    const auto port_text = text(*fields, "PORT");
    if (!port_text) {
        return std::unexpected(port_text.error());
    }
    const auto port = port_number(*port_text);
    if (!port) {
        return std::unexpected(MessageError::invalid_value("PORT"));
    }
    return AddrRequest{*address, *port};
}

std::expected<SkeyRequest, MessageError> SkeyRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kSkeyKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    const auto value = required(*fields, "SKEY");
    if (!value) {
        return std::unexpected(value.error());
    }
    // decode_dollar_hex insists on the "$" and an even number of digits after it.
    auto key = decode_dollar_hex(*value);
    // The decoded key must be 1 to 32 bytes, so at most 64 hex digits after the "$". "$0a1b", for
    // example, gives the two bytes 0x0a and 0x1b.
    if (!key || key->empty() || key->size() > 32) {
        return std::unexpected(MessageError::invalid_value("SKEY"));
    }
    return SkeyRequest{std::move(*key)};
}

std::expected<NewsRequest, MessageError> NewsRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kNewsKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    const auto name = required(*fields, "NAME");
    if (!name) {
        return std::unexpected(name.error());
    }
    // This name yields a default-constructed request, which sets it apart from the numbered items
    // below.
    if (*name == "client.cfg") {
        return NewsRequest{};
    }
    // A single digit selects an item, so "8" gives item 8 and "08" is invalid. This keeps parsed
    // items within the 0 to 9 that NewsItemReply::to_packet accepts.
    if (name->size() == 1 && is_digit(name->front())) {
        return NewsRequest{static_cast<std::uint8_t>(name->front() - '0')};
    }
    return std::unexpected(MessageError::invalid_value("NAME"));
}

std::expected<SeleRequest, MessageError> SeleRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kSeleKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    SeleRequest request;
    // Walking the key list rather than the packet gives the pairs a fixed order, and absent keys
    // are simply left out.
    for (std::string_view key : kSeleKeys) {
        const auto value = fields->get(key);
        if (!value) {
            continue;
        }
        // MESGTYPES takes 1 to 10 capital letters. The others must be decimal numbers of at most
        // 10 digits that fit in 32 bits, so 4294967295 passes and 4294967296 does not.
        const bool ok = key == "MESGTYPES" ? has_length(*value, 1, 10) && all(*value, is_capital)
                                           : bounded_decimal(*value, 10, 4294967295U).has_value();
        if (!ok) {
            return std::unexpected(MessageError::invalid_value(key));
        }
        // The number is used only for the check; the original text is kept, so "007" stays "007".
        request.pairs.push_back(Fields::Item{std::string(key), std::string(*value)});
    }
    return request;
}

std::expected<AcctRequest, MessageError> AcctRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto parsed = request_fields(packet, kAcctKeys, limits);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const Fields& fields = *parsed;
    // Runs the rules in table order and stops at the first failure, which makes that order visible
    // to clients that send several bad fields.
    for (const auto& [key, ok] : kAcctRules) {
        if (auto checked = require(fields, key, ok); !checked) {
            return std::unexpected(checked.error());
        }
    }
    // Decoded after the rules have passed, so no secret is made for a request that fails one of
    // them.
    auto password = percent_decoded_secret(fields, "PASS");
    if (!password) {
        return std::unexpected(password.error());
    }
    // NAME can be dereferenced because its rule in the loop above has shown it to be present.
    return AcctRequest{std::string(*fields.get("NAME")), std::move(*password)};
}

namespace {

// The owner's token and player number (and a desired name) after the 64 digits of a TOKEN.
std::optional<CompanionLogin> companion_login(std::string_view value, SecretBytes token) {
    // The value must be at least 64 characters long, or substr throws; token_form checks this
    // before calling.
    const std::string_view rest = value.substr(kTokenDigits);
    // The player number is one digit from 2 to 8 after a dash, so "-2" is accepted and "-1" and
    // "-9" are not.
    if (rest.size() < 2 || rest[0] != '-' || rest[1] < '2' || rest[1] > '8') {
        return std::nullopt;
    }
    CompanionLogin login{std::move(token), static_cast<std::uint8_t>(rest[1] - '0'), std::nullopt};
    if (rest.size() == 2) {
        return login;
    }
    // At least three characters are left here, so substr(3) and rest[2] are in range; for "-3-"
    // the name is empty and AccountName::parse decides. "-3-Bob" gives player 3 with the desired
    // name "Bob".
    const std::string_view name = rest.substr(3);
    if (rest[2] != '-' || !AccountName::parse(name)) {
        return std::nullopt;
    }
    login.desired_name = std::string(name);
    return login;
}

// Reads the two shapes of a TOKEN: exactly 64 hex digits is a TokenLogin, and anything longer must
// have a tail that companion_login accepts. Other values give nullopt.
std::optional<AuthRequest> token_form(std::string_view value) {
    if (value.size() < kTokenDigits || !all(value.substr(0, kTokenDigits), is_hex)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kTokenDigits / 2> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits make one byte, high half first: "4f" becomes 4 * 16 + 15 = 79. Both lookups
        // have a value because all 64 digits passed is_hex above.
        bytes[i] = static_cast<std::uint8_t>(*hex_digit_value(value[2 * i]) << 4 |
                                             *hex_digit_value(value[2 * i + 1]));
    }
    // The secret is made before the array is wiped, so that no plain copy of the token is left in
    // this stack buffer.
    SecretBytes token(bytes);
    wipe_bytes(bytes);
    if (value.size() == kTokenDigits) {
        return AuthRequest{TokenLogin{std::move(token)}};
    }
    auto companion = companion_login(value, std::move(token));
    if (!companion) {
        return std::nullopt;
    }
    return AuthRequest{std::move(*companion)};
}

}  // namespace

std::expected<AuthRequest, MessageError> AuthRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kAuthKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // Runs for both forms of sign-in, so a malformed optional field is refused even when a good
    // TOKEN is present.
    if (auto checked = optional_short_texts(*fields, kAuthTextKeys); !checked) {
        return std::unexpected(checked.error());
    }
    // A non-empty TOKEN decides the form: NAME and PASS are then ignored, and a bad token is an
    // error rather than a reason to try the password. An empty TOKEN counts as absent and falls
    // through to the password form.
    if (const auto token = fields->get("TOKEN"); token && !token->empty()) {
        auto request = token_form(*token);
        if (!request) {
            return std::unexpected(MessageError::invalid_value("TOKEN"));
        }
        return std::move(*request);
    }
    if (auto checked =
            require(*fields, "NAME", [](std::string_view v) { return all(v, is_visible); });
        !checked) {
        return std::unexpected(checked.error());
    }
    auto password = percent_decoded_secret(*fields, "PASS");
    if (!password) {
        return std::unexpected(password.error());
    }
    // The require call above has shown NAME to be present, so it can be dereferenced. It may still
    // be empty, as the visible-character check accepts that.
    return AuthRequest{PasswordLogin{std::string(*fields->get("NAME")), std::move(*password)}};
}

std::expected<PersRequest, MessageError> PersRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kPersKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // The optional texts are checked before PERS, so a bad one is reported first even if PERS is
    // missing.
    if (auto checked = optional_short_texts(*fields, kPersTextKeys); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked =
            require(*fields, "PERS", [](std::string_view v) { return all(v, is_visible); });
        !checked) {
        return std::unexpected(checked.error());
    }
    return PersRequest{std::string(*fields->get("PERS"))};
}

std::expected<SlstRequest, MessageError> SlstRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kSlstKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // LOC is optional and limited to 32 visible characters. It is checked but not kept, as the
    // returned request is empty.
    if (const auto loc = fields->get("LOC"); loc && !(loc->size() <= 32 && all(*loc, is_visible))) {
        return std::unexpected(MessageError::invalid_value("LOC"));
    }
    return SlstRequest{};
}

std::expected<RentRequest, MessageError> RentRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    // The empty allow-list means that any field at all makes the request fail.
    if (auto fields = request_fields(packet, {}, limits); !fields) {
        return std::unexpected(fields.error());
    }
    return RentRequest{};
}

Packet RentRequest::reply() {
    return empty_packet(Tag("rent"));
}

std::expected<HchkRequest, MessageError> HchkRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    if (auto fields = request_fields(packet, {}, limits); !fields) {
        return std::unexpected(fields.error());
    }
    return HchkRequest{};
}

Packet HchkRequest::reply() {
    return empty_packet(Tag("hchk"));
}

std::expected<UserSettings, MessageError> UserSettings::parse(std::span<const std::uint8_t> body,
                                                              const FieldLimits& limits) {
    // The size is checked before parsing, so an oversized body costs no parse. The key "settings"
    // in the error names the body as a whole and is not a field of the packet.
    if (body.size() > kMaxUserSettingsBytes) {
        return std::unexpected(MessageError::invalid_value("settings"));
    }
    // Parsed only to prove that the body is a well-formed field list. The result is dropped and
    // the raw bytes are kept, so UsldReply can send back exactly what was stored.
    if (auto fields = Fields::parse(body, limits); !fields) {
        return std::unexpected(MessageError::bad_field_list(fields.error()));
    }
    return UserSettings(std::vector<std::uint8_t>(body.begin(), body.end()));
}

UserSettings UserSettings::empty() {
    // The braces make a vector with one element of value zero, not a vector of size zero.
    return UserSettings(std::vector<std::uint8_t>{0});
}

std::expected<UserSettings, MessageError> UssvRequest::parse(const Packet& packet,
                                                             const FieldLimits& limits) {
    // Repeats the code check from request_fields, which cannot be used here because settings may
    // hold any keys.
    if (!packet.code.is_zero()) {
        return std::unexpected(MessageError::unexpected_code(packet.code));
    }
    return UserSettings::parse(packet.body, limits);
}

std::expected<FgetRequest, MessageError> FgetRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kFgetKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // TAG must be 1 to 8 capital letters.
    if (auto checked =
            require(*fields, "TAG",
                    [](std::string_view v) { return has_length(v, 1, 8) && all(v, is_capital); });
        !checked) {
        return std::unexpected(checked.error());
    }
    return FgetRequest{std::string(*fields->get("TAG"))};
}

std::expected<FuprRequest, MessageError> FuprRequest::parse(const Packet& packet,
                                                            const FieldLimits& limits) {
    auto fields = request_fields(packet, kFuprKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // Both fields are optional, and one that is absent leaves its member at the default.
    FuprRequest request;
    if (const auto pres = fields->get("PRES")) {
        // The upper limit of 65535 is what makes the cast to 16 bits below lossless.
        const auto presence = bounded_decimal(*pres, 5, 65535);
        if (!presence) {
            return std::unexpected(MessageError::invalid_value("PRES"));
        }
        request.presence = static_cast<std::uint16_t>(*presence);
    }
    if (const auto join = fields->get("JOIN")) {
        if (*join != "0" && *join != "1") {
            return std::unexpected(MessageError::invalid_value("JOIN"));
        }
        request.join = *join == "1";
    }
    return request;
}

std::expected<PingReply, MessageError> PingReply::parse(const Packet& packet,
                                                        const FieldLimits& limits) {
    auto fields = request_fields(packet, kPingKeys, limits);
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // TIME may be absent, and if present must be 1 to 10 digits. Only its form is checked: the
    // number has no upper limit and is not passed on.
    if (const auto time = fields->get("TIME");
        time && !(has_length(*time, 1, 10) && all(*time, is_digit))) {
        return std::unexpected(MessageError::invalid_value("TIME"));
    }
    return PingReply{};
}

std::expected<StatsRequest, MessageError> StatsRequest::parse(const Packet& packet,
                                                              const FieldLimits& limits) {
    static constexpr Tag kOthers[] = {Tag("gelo"), Tag("ocup"), Tag("rrup"), Tag("evup"),
                                      Tag("rvup"), Tag("rrgt"), Tag("pent")};
    // This tag alone has an allow-list. The values of its fields are not checked.
    if (packet.tag == Tag("rrlc")) {
        if (auto fields = request_fields(packet, kRrlcKeys, limits); !fields) {
            return std::unexpected(fields.error());
        }
        return StatsRequest{packet.tag};
    }
    if (std::ranges::find(kOthers, packet.tag) == std::end(kOthers)) {
        // Here the error's code holds the packet's tag, since it is the tag that was not
        // recognised.
        return std::unexpected(MessageError::unexpected_code(packet.tag));
    }
    if (!packet.code.is_zero()) {
        return std::unexpected(MessageError::unexpected_code(packet.code));
    }
    // For the other tags the body only has to be a well-formed field list; any keys are accepted
    // and nothing from it is kept.
    if (auto fields = Fields::parse(packet.body, limits); !fields) {
        return std::unexpected(MessageError::bad_field_list(fields.error()));
    }
    return StatsRequest{packet.tag};
}

Packet StatsRequest::reply() const {
    // Echoes the tag stored by parse, so a single function answers all the accepted tags.
    return empty_packet(tag);
}

// ---------------------------------------------------------------------------------------------
// Replies and pushes

Packet DirReply::to_packet() const {
    return make_packet(Tag("@dir"), Fields{}
                                        .with("ADDR", address.to_string())
                                        .with("PORT", std::uint64_t{port})
                                        .with("SESS", std::uint64_t{session})
                                        .with("MASK", lower_hex(mask)));
}

Packet SkeyReply::to_packet() const {
    return make_packet(Tag("skey"), Fields{}.with("SKEY", encode_dollar_hex(key)));
}

Packet ClientConfigReply::to_packet() const {
    return make_packet(Tag("news"), fields);
}

Packet NewsItemReply::to_packet() const {
    // An item above 9 is a mistake by the caller, hence an exception. Two digits would also make
    // the code below longer than the four characters of the other tags here.
    if (item > 9) {
        throw std::logic_error(fmt::format("news item {} is above 9", unsigned{item}));
    }
    const Tag code = Tag::from(fmt::format("new{}", unsigned{item}));
    // Item 8 alone carries the buddy address and port, and possibly the news link. The other items
    // get a fixed SERVER field, and the code, such as "new3", tells them apart.
    if (item != 8) {
        return make_packet(Tag("news"), Fields{}.with("SERVER", "valdrome-server"), code);
    }
    Fields fields;
    fields.with("BUDDY_SERVER", buddy_address.to_string())
        .with("BUDDY_PORT", std::uint64_t{buddy_port});
    // The link and its date come from the same optional value, so they are sent together or not at
    // all.
    if (news) {
        fields.with("NEWS_URL", fmt::format("http://{}:{}{}", news->address, news->port, "/news"))
            .with("NEWS_DATE", news->date);
    }
    return make_packet(Tag("news"), fields, code);
}

Packet SeleReply::to_packet() const {
    Fields fields;
    for (const auto& pair : pairs) {
        fields.with(pair.key, pair.value);
    }
    // Added after the echoed pairs. MORE is not among the keys SeleRequest::parse accepts, so
    // parsed pairs cannot already contain it.
    fields.with("MORE", "0");
    return make_packet(Tag("sele"), fields);
}

Packet AcctReply::to_packet() const {
    // One overload for each outcome, so std::visit will not compile if a new alternative is added
    // without its own encoding. Only Created has a zero code and a field; the failures are told
    // apart by their code alone.
    struct Encode {
        Packet operator()(const Created& created) const {
            return make_packet(Tag("acct"), Fields{}.with("NAME", created.name));
        }
        Packet operator()(const Duplicate&) const {
            return make_packet(Tag("acct"), Fields{}, Tag("dupl"));
        }
        Packet operator()(const BadName&) const {
            return make_packet(Tag("acct"), Fields{}, Tag("bnam"));
        }
        Packet operator()(const BadPassword&) const {
            return make_packet(Tag("acct"), Fields{}, Tag("bpas"));
        }
    };
    return std::visit(Encode{}, outcome);
}

Packet AuthReply::to_packet() const {
    // A refusal must be handled first, because std::get below throws if the outcome does not hold
    // Accepted.
    if (std::holds_alternative<Refused>(outcome)) {
        return make_packet(Tag("auth"), Fields{}, Tag("pass"));
    }
    const auto& accepted = std::get<Accepted>(outcome);
    Fields fields;
    fields.with("NAME", accepted.name);
    if (accepted.address) {
        fields.with("ADDR", accepted.address->to_string());
    }
    // Sent even when there are no personas, with an empty value; two personas "a" and "b" give
    // "a,b". ADDR and TOKEN, in contrast, are left out when not set.
    fields.with("PERSONAS", fmt::format("{}", fmt::join(accepted.personas, ",")));
    if (accepted.token) {
        fields.with("TOKEN", lower_hex(*accepted.token));
    }
    return make_packet(Tag("auth"), fields);
}

Packet PersReply::to_packet() const {
    // LAST is raised to at least 2, so 0 and 1 are sent as 2 while 7 stays 7. The explicit
    // template argument lets std::max compare the field with a literal of another type.
    return make_packet(Tag("pers"), Fields{}
                                        .with("PERS", persona)
                                        .with("LKEY", lower_hex(lkey))
                                        .with("RELAY", lower_hex(relay))
                                        .with("LAST", std::max<std::uint64_t>(last, 2)));
}

Packet WhoPush::to_packet() const {
    Fields fields;
    fields.with("I", std::uint64_t{user.value}).with("N", persona);
    // G is present only while a game is set, so its absence is how the push says there is none.
    if (game) {
        fields.with("G", std::uint64_t{*game});
    }
    return make_packet(Tag("+who"), fields);
}

Packet SlstReply::to_packet() const {
    Fields fields;
    // COUNT comes from the same list as the numbered views: two views give COUNT 2 with VIEW0 and
    // VIEW1.
    fields.with("COUNT", std::uint64_t{views.size()});
    for (std::size_t i = 0; i < views.size(); ++i) {
        const auto& view = views[i];
        // The parts are joined with commas and no escaping, so a comma inside one would shift the
        // parts after it for the reader. The exception treats that as an error in the caller's
        // data.
        if (std::ranges::any_of(view, [](const std::string& part) { return part.contains(','); })) {
            throw std::logic_error(fmt::format("slst view {} has a part with a comma", i));
        }
        fields.with(fmt::format("VIEW{}", i), fmt::format("{},{},{}", view[0], view[1], view[2]));
    }
    return make_packet(Tag("slst"), fields);
}

Packet UsldReply::to_packet() const {
    // Built directly rather than with make_packet, because the settings are already an encoded
    // body and re-encoding could change the stored bytes.
    return Packet{Tag("usld"), kZeroCode,
                  std::vector<std::uint8_t>(settings.bytes().begin(), settings.bytes().end())};
}

Packet ussv_reply() {
    return empty_packet(Tag("ussv"));
}

Packet keepalive_ping() {
    return empty_packet(Tag("~png"));
}
