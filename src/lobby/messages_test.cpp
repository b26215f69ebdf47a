/*
 * Checks the lobby protocol's request parsers and reply encoders byte for byte. Packets are built
 * from plain text by request(), and outcome() turns a parse result into "ok" or the error's text,
 * so one table can hold requests of different types. A catalogue runs the shared rules (code, then
 * field list, then allowed keys, then values) over the request tags, and separate tests cover
 * value ranges and the order of checks. The encoder half keeps its packets in one table, which is
 * compared with exact bodies and then parsed back as field lists.
 */
#include "lobby/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "lobby/encodings.hpp"
#include "lobby/password.hpp"

namespace {

// Not printable, so error texts show it escaped as \x00\x00\x00\x01. That also covers the escaping
// of codes, which a code such as "nope" would not.
constexpr Tag kOddCode{std::array<std::uint8_t, 4>{0, 0, 0, 1}};

// Adds the closing NUL itself, so callers pass text without one; an empty text becomes the single
// NUL byte that stands for the empty field list. Bodies that must lack the NUL, or that already
// carry it, are put into a Packet directly.
Packet request(Tag tag, std::string_view text, Tag code = kZeroCode) {
    Packet packet{tag, code, {text.begin(), text.end()}};
    packet.body.push_back(0);
    return packet;
}

// The body as text, its final NUL included.
std::string body_of(const Packet& packet) {
    return std::string(packet.body_text());
}

// A string literal passed as std::string stops at its first NUL, so the terminator has to be
// pushed on afterwards.
std::string nul_terminated(std::string text) {
    text.push_back('\0');
    return text;
}

// Drops the parsed value and keeps the verdict, which gives parsers with different result types
// one comparable form. Tests that care about the value read the result themselves.
template <typename T>
std::string outcome(const std::expected<T, MessageError>& result) {
    return result ? "ok" : result.error().to_string();
}

using Parse = std::function<std::string(const Packet&)>;

// Wraps a static parse function so that rows of one table can hold different parsers. The limits
// are passed explicitly because default arguments are not part of a function pointer's type. The
// pointer is captured by value, so the returned Parse can outlive this call.
template <typename Parser>
Parse erased(Parser parse) {
    return [parse](const Packet& packet) { return outcome(parse(packet, kLobbyFieldLimits)); };
}

const std::string kToken(64, 'a');
const std::string kTokenBytes(32, '\xaa');

// The game's published text for "hunter22" with the key 00 01 ... 0f, as it travels in a field.
const std::string kHunter22Field = "~3+~L}~.FNje7dBUV+:I'<.4<K3'Qt}";

// A sign-up that passes each check, used as the base that other cases alter one field at a time.
// It has to stay below kHunter22Field, since globals in one source file are initialised in the
// order they are defined and this one copies that string.
const std::string kAcct =
    "MAIL=someone@example.com GEND=M SPAM=YN BORN=19800101 FROM=US LANG=EN ENTL=1 "
    "MAC=$0123456789aB LOGD=%41b NAME=Player1 SKU=SKU-1 SLUS=SLUS-20000 SDKVERS=3.0 "
    "BUILDDATE=\"Mar 1 2004\" VERS=\"PS2 1.0\" PASS=" +
    kHunter22Field;

// The full sign-up with one field's value replaced, or the field removed when `value` is empty.
std::string acct_with(std::string_view key, std::optional<std::string_view> value) {
    // Parsing the text and encoding it again, instead of editing the string, leaves any quoting to
    // the encoder: a replacement such as "a b" still arrives as one value.
    Fields fields = *Fields::parse(nul_terminated(kAcct), kLobbyFieldLimits);
    Fields changed;
    for (const auto& item : fields.items()) {
        if (item.key != key) {
            changed.with(item.key, item.value);
        } else if (value) {
            // An absent value drops the field, while an empty string keeps it: acct_with("MAIL",
            // "") sends MAIL= and tests the value, acct_with("MAIL", std::nullopt) tests the
            // missing key.
            changed.with(item.key, *value);
        }
    }
    const auto bytes = changed.encode();
    // request() adds its own NUL, and the catalogue appends " ZZZ=1" to such bodies, so both
    // closing bytes have to go. The cut relies on at least one field being left, because an empty
    // list encodes to the NUL alone.
    return std::string(bytes.begin(), bytes.end() - 2);  // without the final line feed and NUL
}

// GEND=m first, then the sign-up with MAIL=a@b@c: MAIL is checked before GEND.
std::string acct_mail_and_gend_bad() {
    // GEND is taken out before the bad one is put in front; a second GEND would fail as a repeated
    // key before any value was looked at.
    std::string body = "GEND=m " + acct_with("GEND", std::nullopt);
    const std::string good_mail = "MAIL=someone@example.com";
    // The searched text must match the MAIL field in kAcct exactly. If the two drift apart, find
    // returns npos and replace throws std::out_of_range.
    return body.replace(body.find(good_mail), good_mail.size(), "MAIL=a@b@c");
}

// One row per request tag: an accepted body, a body without a required field, and a body with
// two bad values whose first in the documented order must be the one reported.
struct RequestCase {
    const char* name;
    Tag tag;
    Parse parse;
    std::string accepted;
    std::string missing;  // empty: the request has no required field
    // This text, not `missing`, switches the check on, because an empty body can be the real test
    // input: "skey", "news" and "fget" send no field at all and expect the missing key to be
    // named.
    std::string missing_error;
    std::string bad;  // empty: the request checks no value
    std::string bad_error;
    // False for "ussv", which stores whatever keys it gets, and for "gelo", which ignores them.
    bool whitelist = true;  // whether unknown keys are refused
};

std::vector<RequestCase> request_cases() {
    // The bad bodies list their faults against the checking order, so a parser that went by body
    // order would fail: "PORT=x ADDR=1.2.3" must name ADDR. The bad "ussv" body is 2 + 1000 + 1 +
    // 2 + 996 bytes plus the NUL, 2002 in total and one over the limit. "usld" has no parser of
    // its own and shares the one for "rent".
    return {
        {"dir", Tag("@dir"), erased(&DirRequest::parse),
         "VERS=\"PS2 \xe9\" SKU=PS2 SLUS=SLUS-20001 SDKVERS=3.0.1 BUILDDATE=\"Feb 2 2004\"",
         "VERS=1 SLUS=a SDKVERS=b BUILDDATE=c", "missing field SKU",
         "VERS=1 BUILDDATE=\xe9 SDKVERS=x SLUS=\xe9 SKU=a", "invalid value in field SLUS"},
        {"addr", Tag("addr"), erased(&AddrRequest::parse), "ADDR=192.168.1.2 PORT=10901", "PORT=1",
         "missing field ADDR", "PORT=x ADDR=1.2.3", "invalid value in field ADDR"},
        {"skey", Tag("skey"), erased(&SkeyRequest::parse), "SKEY=$00", "", "missing field SKEY",
         "SKEY=$0", "invalid value in field SKEY"},
        {"news", Tag("news"), erased(&NewsRequest::parse), "NAME=client.cfg", "",
         "missing field NAME", "NAME=10", "invalid value in field NAME"},
        {"sele", Tag("sele"), erased(&SeleRequest::parse), "GAMES=1 MESGTYPES=AB", "", "",
         "ASYNC=x GAMES=y", "invalid value in field GAMES"},
        {"acct", Tag("acct"), erased(&AcctRequest::parse), kAcct, acct_with("GEND", std::nullopt),
         "missing field GEND", acct_mail_and_gend_bad(), "invalid value in field MAIL"},
        {"auth", Tag("auth"), erased(&AuthRequest::parse), "NAME=Player1 PASS=" + kHunter22Field,
         "PASS=x", "missing field NAME", "MAIL=\xe9 SKU=\xe9 TOKEN=zz",
         "invalid value in field SKU"},
        {"pers", Tag("pers"), erased(&PersRequest::parse), "PERS=Player1", "LOGD=x",
         "missing field PERS", "PERS=\xe9 CDEV=\xe9 LOGD=\xe9", "invalid value in field LOGD"},
        {"slst", Tag("slst"), erased(&SlstRequest::parse), "LOC=enUS", "", "", "LOC=a\xe9",
         "invalid value in field LOC"},
        {"hchk", Tag("hchk"), erased(&HchkRequest::parse), "", "", "", "", ""},
        {"rent", Tag("rent"), erased(&RentRequest::parse), "", "", "", "", ""},
        {"usld", Tag("usld"), erased(&RentRequest::parse), "", "", "", "", ""},
        {"ussv", Tag("ussv"), erased(&UssvRequest::parse), "ANY=1 KEYS=2", "", "",
         "A=" + std::string(1000, 'x') + "\nB=" + std::string(996, 'y'),
         "invalid value in field settings", false},
        {"fget", Tag("fget"), erased(&FgetRequest::parse), "TAG=BUDDY", "", "missing field TAG",
         "TAG=buddy", "invalid value in field TAG"},
        {"fupr", Tag("fupr"), erased(&FuprRequest::parse), "PRES=1 JOIN=1", "", "", "JOIN=2 PRES=x",
         "invalid value in field PRES"},
        {"~png", Tag("~png"), erased(&PingReply::parse), "TIME=123", "", "", "TIME=abc",
         "invalid value in field TIME"},
        {"rrlc", Tag("rrlc"), erased(&StatsRequest::parse), "SKEY=x NUM=1 IDX=2 SET=3", "", "", "",
         ""},
        {"gelo", Tag("gelo"), erased(&StatsRequest::parse), "ANY=\"thing at all\"", "", "", "", "",
         false},
    };
}

TEST(MessageError, Texts) {
    // The number in a FieldError is printed as it stands, so positions in these messages count
    // from 1.
    EXPECT_EQ(MessageError::bad_field_list(FieldError{FieldError::Kind::NoEquals, 2}).to_string(),
              "field 2 has no '='");
    EXPECT_EQ(MessageError::unexpected_code(Tag("new8")).to_string(), "unexpected code new8");
    EXPECT_EQ(MessageError::unexpected_code(kOddCode).to_string(),
              "unexpected code \\x00\\x00\\x00\\x01");
    EXPECT_EQ(MessageError::unknown_field("ZZZ").to_string(), "unknown field ZZZ");
    EXPECT_EQ(MessageError::missing_field("NAME").to_string(), "missing field NAME");
    EXPECT_EQ(MessageError::invalid_value("PASS").to_string(), "invalid value in field PASS");
    EXPECT_EQ(fmt::format("{}", MessageError::missing_field("TAG")), "missing field TAG");
}

TEST(RequestFields, CodeThenFieldListThenWhitelist) {
    constexpr std::string_view allowed[] = {"NAME", "PASS"};
    // Flattens the result to text; the lambda takes the key list as a span so that the same helper
    // also accepts {} for no allowed keys.
    const auto fields_of = [&](const Packet& packet, std::span<const std::string_view> keys) {
        return outcome(request_fields(packet, keys, kLobbyFieldLimits));
    };
    EXPECT_EQ(fields_of(request(Tag("auth"), "NAME=a PASS=b"), allowed), "ok");
    // Two unknown keys are sent, and the one that comes first in the body is reported.
    EXPECT_EQ(fields_of(request(Tag("auth"), "NAME=a OTHER=1 MORE=2"), allowed),
              "unknown field OTHER");
    // A lower-case key already breaks the field-list rules, so the message gives its position
    // rather than calling it an unknown field.
    EXPECT_EQ(fields_of(request(Tag("auth"), "NAME=a a=1"), allowed), "field 2 has an invalid key");
    // Carries two faults at once, an odd code and a body without its NUL. The code is reported
    // first; clearing it below brings out the body's fault.
    Packet unterminated{Tag("auth"), kOddCode, {'A'}};
    EXPECT_EQ(fields_of(unterminated, allowed), "unexpected code \\x00\\x00\\x00\\x01");
    unterminated.code = kZeroCode;
    EXPECT_EQ(fields_of(unterminated, allowed), "body is not NUL-terminated");
    // No allowed keys admit only the empty list.
    EXPECT_EQ(fields_of(request(Tag("hchk"), ""), {}), "ok");
    // An empty allowed list means that no key is accepted, not that the key check is skipped.
    EXPECT_EQ(fields_of(request(Tag("hchk"), "A=1"), {}), "unknown field A");
    // The field-list limits are the caller's.
    const FieldLimits tight{1, 32, 1024};
    // The limit of one field is passed by two valid, allowed keys, which shows that the argument
    // is used and not the default limits.
    EXPECT_EQ(outcome(request_fields(request(Tag("auth"), "NAME=a PASS=b"), allowed, tight)),
              "too many fields");
}

TEST(Text, PrintableBytesOnly) {
    // The quoted value holds both ends of the permitted range, space (0x20) and "~" (0x7E); 0xE9
    // lies above it.
    const Fields fields = *Fields::parse(nul_terminated("A=\"a b~\" B=\xe9 C="), kLobbyFieldLimits);
    EXPECT_EQ(text(fields, "A"), "a b~");
    // A present but empty field is valid text. Parsers that need at least one character have to
    // check that themselves, as "fget" does for TAG.
    EXPECT_EQ(text(fields, "C"), "");
    EXPECT_EQ(outcome(text(fields, "B")), "invalid value in field B");
    EXPECT_EQ(outcome(text(fields, "D")), "missing field D");
}

TEST(Requests, CatalogueOfEveryTag) {
    const auto cases = request_cases();
    for (const auto& c : cases) {
        // Adds the row's name to any failure below, since the assertions are the same lines for
        // each tag.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parse(request(c.tag, c.accepted)), "ok");
        // A non-zero code is refused before the body is looked at, even a broken one.
        EXPECT_EQ(c.parse(Packet{c.tag, kOddCode, {'x'}}), "unexpected code \\x00\\x00\\x00\\x01");
        // A is not an allowed key for most tags, yet the repeat is what gets reported: the body
        // must be a proper field list before its keys are compared with the allowed ones.
        EXPECT_EQ(c.parse(request(c.tag, "A=1 A=2")), "field 2 repeats an earlier key");
        if (c.whitelist) {
            // Without this, tags whose accepted body is empty would be sent a body that starts
            // with a blank.
            const std::string separator = c.accepted.empty() ? "" : " ";
            EXPECT_EQ(c.parse(request(c.tag, c.accepted + separator + "ZZZ=1")),
                      "unknown field ZZZ");
            if (!c.bad.empty()) {
                // The unknown key is refused before any value is checked.
                EXPECT_EQ(c.parse(request(c.tag, c.bad + " ZZZ=1")), "unknown field ZZZ");
            }
        }
        if (!c.missing_error.empty()) {
            EXPECT_EQ(c.parse(request(c.tag, c.missing)), c.missing_error);
        }
        if (!c.bad.empty()) {
            EXPECT_EQ(c.parse(request(c.tag, c.bad)), c.bad_error);
        }
    }
}

TEST(DirRequest, KeepsVersAsBytesAndChecksTheRestAsText) {
    auto dir = DirRequest::parse(
        request(Tag("@dir"), "VERS=\"PS2 \xe9\" SKU=a SLUS=b SDKVERS=c BUILDDATE=\"d e\""));
    ASSERT_TRUE(dir);
    // The quotes that carried the blank are gone, but the 0xE9 byte is kept, because VERS is not
    // run through the printable-text check.
    EXPECT_EQ(dir->vers, "PS2 \xe9");
    EXPECT_EQ(dir->sku, "a");
    EXPECT_EQ(dir->slus, "b");
    EXPECT_EQ(dir->sdkvers, "c");
    EXPECT_EQ(dir->builddate, "d e");
    EXPECT_EQ(
        outcome(DirRequest::parse(request(Tag("@dir"), "SKU=a SLUS=b SDKVERS=c BUILDDATE=d"))),
        "missing field VERS");
    // An empty VERS counts as present, and with the other fields good the error moves on to
    // BUILDDATE, the last value to be checked.
    EXPECT_EQ(outcome(DirRequest::parse(
                  request(Tag("@dir"), "VERS= SKU=a SLUS=b SDKVERS=c BUILDDATE=\xe9"))),
              "invalid value in field BUILDDATE");
}

TEST(AddrRequest, AddressAndPort) {
    struct Case {
        std::string body;
        std::string result;  // "a.b.c.d:port" or the error
    };
    // PORT accepts one leading "+" and any of the zero padding shown, so the range is judged on
    // the number and not on its length: a long run of zeros before 65535 passes and 65536 does
    // not. 99999999999999999999 is larger than 64 bits can hold and must be refused rather than
    // wrap to a small port. ADDR is stricter: four decimal parts, no padding such as "01", no
    // blanks and no IPv6.
    const Case cases[] = {
        {"ADDR=192.168.1.2 PORT=10901", "192.168.1.2:10901"},
        {"ADDR=0.0.0.0 PORT=0", "0.0.0.0:0"},
        {"ADDR=1.2.3.4 PORT=+80", "1.2.3.4:80"},
        {"ADDR=1.2.3.4 PORT=0080", "1.2.3.4:80"},
        {"ADDR=1.2.3.4 PORT=000000000000000000065535", "1.2.3.4:65535"},
        {"ADDR=10.0.0.01 PORT=1", "invalid value in field ADDR"},
        {"ADDR=256.1.1.1 PORT=1", "invalid value in field ADDR"},
        {"ADDR=1.2.3 PORT=1", "invalid value in field ADDR"},
        {"ADDR=1.2.3.4.5 PORT=1", "invalid value in field ADDR"},
        {"ADDR=\" 1.2.3.4\" PORT=1", "invalid value in field ADDR"},
        {"ADDR=::1 PORT=1", "invalid value in field ADDR"},
        {"ADDR=1.2.3.4 PORT=65536", "invalid value in field PORT"},
        {"ADDR=1.2.3.4 PORT=99999999999999999999", "invalid value in field PORT"},
        {"ADDR=1.2.3.4 PORT=+", "invalid value in field PORT"},
        {"ADDR=1.2.3.4 PORT=-", "invalid value in field PORT"},
        {"ADDR=1.2.3.4 PORT=-1", "invalid value in field PORT"},
        {"ADDR=1.2.3.4 PORT=++1", "invalid value in field PORT"},
        {"ADDR=1.2.3.4 PORT=", "invalid value in field PORT"},
        {"ADDR=1.2.3.4", "missing field PORT"},
        {"ADDR=\xe9 PORT=1", "invalid value in field ADDR"},
    };
    for (const auto& c : cases) {
        auto addr = AddrRequest::parse(request(Tag("addr"), c.body));
        // Formatting the address and port back to text shows that padding and sign are gone, and
        // lets errors share the same column.
        const std::string result =
            addr ? fmt::format("{}:{}", addr->address, addr->port) : addr.error().to_string();
        EXPECT_EQ(result, c.result) << c.body;
    }
}

TEST(SkeyRequest, OneToThirtyTwoBytesInDollarHex) {
    EXPECT_EQ(SkeyRequest::parse(request(Tag("skey"), "SKEY=$00"))->key,
              std::vector<std::uint8_t>{0});
    // Sixty-four digits make 32 bytes, the longest key allowed. Upper-case digits are accepted
    // here.
    EXPECT_EQ(SkeyRequest::parse(request(Tag("skey"), "SKEY=$" + std::string(64, 'F')))->key.size(),
              32u);
    // The refused values cover zero bytes ("$"), an odd digit count ("$000"), no "$" prefix, 33
    // bytes (66 digits), digits that are not hex, an empty value and a trailing blank.
    for (const std::string& value : std::vector<std::string>{
             "$", "$000", "00", "$" + std::string(66, 'a'), "$zz", "", "$0 "}) {
        // The quotes keep the blank of "$0 " inside the value; unquoted it would be taken as a
        // separator.
        EXPECT_EQ(outcome(SkeyRequest::parse(request(Tag("skey"), "SKEY=\"" + value + "\""))),
                  "invalid value in field SKEY")
            << value;
    }
}

TEST(NewsRequest, ConfigurationOrItem) {
    auto config = NewsRequest::parse(request(Tag("news"), "NAME=client.cfg"));
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->is_configuration());
    auto item = NewsRequest::parse(request(Tag("news"), "NAME=7"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->item, 7);
    // Item 0 must stay distinct from an empty optional, which means the configuration request, so
    // callers should test has_value() or is_configuration() and not the number.
    EXPECT_EQ(NewsRequest::parse(request(Tag("news"), "NAME=0"))->item, 0);
    // The configuration name has to match exactly, case included, and an item is a single digit,
    // so "10" is refused instead of being read as item 1.
    for (const char* value : {"10", "Client.cfg", "", "client.cfg2", "a"}) {
        EXPECT_EQ(outcome(NewsRequest::parse(request(Tag("news"), std::string("NAME=") + value))),
                  "invalid value in field NAME")
            << value;
    }
    EXPECT_EQ(outcome(NewsRequest::parse(request(Tag("news"), ""))), "missing field NAME");
}

// Runs a request through the parser and straight into the reply, so the expected text covers both
// the reordering and the echo. A refusal gives the error text instead.
std::string sele(std::string_view body) {
    auto parsed = SeleRequest::parse(request(Tag("sele"), body));
    if (!parsed) {
        return parsed.error().to_string();
    }
    return body_of(SeleReply{parsed->pairs}.to_packet());
}

TEST(SeleRequest, EchoedInTheFixedOrderThenMore) {
    // Counts are echoed as text, not as numbers: "0000000001" comes back with its zeros. Ten
    // digits is the limit, so "00000000001" is refused although its value is 1, and 4294967296 is
    // one past the 32-bit range. A sign is refused too, unlike in the PORT of "addr". MORE belongs
    // to the reply and is an unknown field in a request.
    const std::pair<std::string, std::string> cases[] = {
        {"", nul_terminated("MORE=0\n")},
        {"GAMES=4294967295", nul_terminated("GAMES=4294967295\nMORE=0\n")},
        {"ASYNC=1 GAMES=5", nul_terminated("GAMES=5\nASYNC=1\nMORE=0\n")},
        {"MESGTYPES=AB", nul_terminated("MESGTYPES=AB\nMORE=0\n")},
        {"USERSETS=0 RANKS=0 STATS=0 MESGTYPES=Z MESGS=0 USERS=0 ROOMS=0 GAMES=0 MYGAME=0 INGAME=0 "
         "ASYNC=0",
         nul_terminated(
             "INGAME=0\nMYGAME=0\nGAMES=0\nROOMS=0\nUSERS=0\nMESGS=0\nMESGTYPES=Z\nSTATS=0\n"
             "RANKS=0\nUSERSETS=0\nASYNC=0\nMORE=0\n")},
        {"GAMES=0000000001", nul_terminated("GAMES=0000000001\nMORE=0\n")},
        {"GAMES=4294967296", "invalid value in field GAMES"},
        {"GAMES=", "invalid value in field GAMES"},
        {"GAMES=00000000001", "invalid value in field GAMES"},
        {"GAMES=+1", "invalid value in field GAMES"},
        {"MESGTYPES=ab", "invalid value in field MESGTYPES"},
        {"MESGTYPES=", "invalid value in field MESGTYPES"},
        {"MESGTYPES=ABCDEFGHIJK", "invalid value in field MESGTYPES"},
        {"MESGTYPES=1", "invalid value in field MESGTYPES"},
        {"MORE=0", "unknown field MORE"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(sele(body), expected) << body;
    }
}

TEST(AcctRequest, KeepsNameAndDecodedPassword) {
    auto acct = AcctRequest::parse(request(Tag("acct"), kAcct));
    // The streamed text is evaluated only when the assertion fails, which matters because error()
    // may not be called on a result that holds a value.
    ASSERT_TRUE(acct) << acct.error().to_string();
    EXPECT_EQ(acct->name, "Player1");
    // The sample password contains no "%", so percent-decoding must leave it unchanged.
    EXPECT_EQ(acct->encoded_password.text(), kHunter22Field);

    // A percent-escaped PASS is decoded, and is then what the session key unscrambles.
    std::string escaped;
    for (char c : kHunter22Field) {
        // Escapes every character, so "~" travels as %7E. The cast gives the formatter a value
        // from 0 to 255 even where char is signed.
        escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    auto escaped_acct = AcctRequest::parse(request(Tag("acct"), acct_with("PASS", escaped)));
    ASSERT_TRUE(escaped_acct);
    std::vector<std::uint8_t> key(16);
    // The bytes 0 to 15 are the session key that kHunter22Field was scrambled with; another key
    // would not give back the password.
    std::iota(key.begin(), key.end(), 0);
    // The parser undoes only the percent-escapes. Unscrambling with the session key is a separate
    // step that the caller takes afterwards.
    auto password = decode_password(key, escaped_acct->encoded_password.text());
    ASSERT_TRUE(password);
    EXPECT_EQ(password->view(), "hunter22");
}

TEST(AcctRequest, ValueChecks) {
    struct Case {
        const char* key;
        std::string value;
        bool ok;
    };
    // MAIL may be 64 bytes long: 62 + 2 passes and 63 + 2 does not. It needs exactly one "@" with
    // something on both sides. MAC is "$" and twelve hex digits, so thirteen are refused. An empty
    // NAME passes, because the parser looks only at form and leaves the account-name rules to
    // later code. VERS takes any byte, while LOGD and PASS must have complete percent-escapes.
    const Case cases[] = {
        {"MAIL", "a@b", true},
        {"MAIL", std::string(62, 'x') + "@y", true},
        {"MAIL", std::string(63, 'x') + "@y", false},
        {"MAIL", "a@b@c", false},
        {"MAIL", "@ab", false},
        {"MAIL", "ab@", false},
        {"MAIL", "ab", false},
        {"MAIL", "a b@c", false},
        {"MAIL", "", false},
        {"MAIL", "\xe9@b", false},
        {"GEND", "F", true},
        {"GEND", "m", false},
        {"GEND", "MF", false},
        {"SPAM", "NN", true},
        {"SPAM", "Y", false},
        {"SPAM", "YX", false},
        {"SPAM", "yn", false},
        {"BORN", "2004030", false},
        {"BORN", "200403011", false},
        {"BORN", "2004030a", false},
        {"FROM", "us", false},
        {"FROM", "USA", false},
        {"LANG", "E1", false},
        {"ENTL", "1234", true},
        {"ENTL", "12345", false},
        {"ENTL", "", false},
        {"ENTL", "-1", false},
        {"MAC", "$ABCDEF012345", true},
        {"MAC", "$0123456789aG", false},
        {"MAC", "0123456789abc", false},
        {"MAC", "$0123456789abc", false},
        {"LOGD", "", true},
        {"LOGD", "%zz", false},
        {"LOGD", "50%", false},
        {"NAME", "", true},
        {"NAME", "a b", false},
        {"NAME", "caf\xe9", false},
        {"SKU", "\xe9", false},
        {"BUILDDATE", "\xe9", false},
        {"VERS", "\xe9", true},
        {"PASS", "%7E", true},
        {"PASS", "%7", false},
    };
    for (const auto& c : cases) {
        const std::string result =
            outcome(AcctRequest::parse(request(Tag("acct"), acct_with(c.key, c.value))));
        EXPECT_EQ(result, c.ok ? "ok" : fmt::format("invalid value in field {}", c.key))
            << c.key << "=" << c.value;
    }
    // A sample of keys from the start, middle and end of the checking order. LOGD and NAME may be
    // empty, yet they must be present.
    for (const char* key : {"MAIL", "ENTL", "LOGD", "NAME", "SDKVERS", "VERS", "PASS"}) {
        EXPECT_EQ(outcome(AcctRequest::parse(request(Tag("acct"), acct_with(key, std::nullopt)))),
                  fmt::format("missing field {}", key));
    }
}

TEST(AcctRequest, ChecksInTheirDocumentedOrder) {
    // Each key's fault outranks the faults of every later key, whatever the request's order.
    const std::pair<const char*, const char*> order[] = {
        {"MAIL", "@"},       {"GEND", "x"},         {"SPAM", "x"},   {"BORN", "x"},
        {"FROM", "x"},       {"LANG", "x"},         {"ENTL", "x"},   {"MAC", "x"},
        {"LOGD", "%"},       {"NAME", "a b"},       {"SKU", "\xe9"}, {"SLUS", "\xe9"},
        {"SDKVERS", "\xe9"}, {"BUILDDATE", "\xe9"},
    };
    // Each round makes the keys from `first` onwards faulty and the ones before it good, so the
    // key at `first` is the one that must be reported.
    for (std::size_t first = 0; first < std::size(order); ++first) {
        Fields fields;
        // Later faults first in the body.
        for (std::size_t k = std::size(order); k-- > first;) {
            // The loop tests k before lowering it, so k runs from the last row down to `first` and
            // the unsigned index is not used after passing zero. The body therefore lists the
            // faults in the reverse of the checking order.
            fields.with(order[k].first, order[k].second);
        }
        // PASS is faulty in every round, so the last row, BUILDDATE, still has a later fault to
        // outrank. VERS cannot be given a bad value, which is why it is not in the table.
        fields.with("VERS", "v").with("PASS", "%");
        for (std::size_t k = 0; k < first; ++k) {
            const Fields good = *Fields::parse(nul_terminated(kAcct), kLobbyFieldLimits);
            // Good values are copied from the sample sign-up; leaving these keys out would report
            // a missing field instead.
            fields.with(order[k].first, *good.get(order[k].first));
        }
        const auto bytes = fields.encode();
        // encode() already ends the body with a NUL, so the packet is built directly and not
        // through request(), which would add a second one.
        Packet packet{Tag("acct"), kZeroCode, bytes};
        EXPECT_EQ(outcome(AcctRequest::parse(packet)),
                  fmt::format("invalid value in field {}", order[first].first));
    }
}

// Describes which of the three forms the parser chose, along with its contents, so that a wrong
// choice shows up as a text difference.
std::string auth(std::string_view body) {
    auto parsed = AuthRequest::parse(request(Tag("auth"), body));
    if (!parsed) {
        return parsed.error().to_string();
    }
    // Has one overload for each form; std::visit stops compiling if the variant gains a form that
    // is not handled here.
    struct Describe {
        std::string operator()(const PasswordLogin& login) const {
            return fmt::format("password {} {}", login.name, login.encoded_password.text());
        }
        std::string operator()(const TokenLogin& login) const {
            return fmt::format("token {}", lower_hex(login.token.bytes()));
        }
        std::string operator()(const CompanionLogin& login) const {
            // A companion without a wished-for name prints "-", which keeps an absent name apart
            // from a given one.
            return fmt::format("companion {} {} {}", lower_hex(login.token.bytes()), login.player,
                               login.desired_name.value_or("-"));
        }
    };
    return std::visit(Describe{}, parsed->form);
}

TEST(AuthRequest, ThreeForms) {
    // Sixty-four digits in mixed case, which the parser must accept; `bytes` is the same token in
    // the lower case that lower_hex prints.
    const std::string hex = std::string(32, 'a') + std::string(32, 'B');
    const std::string bytes = std::string(16 * 2, 'a') + std::string(16 * 2, 'b');
    // An empty TOKEN counts as absent, so the password form applies and NAME is then required.
    // With a token, NAME is not even checked. A suffix "-2" to "-8" selects the player and may be
    // followed by "-" and a name. The name rows show 3 and 16 characters passing while 2 and 17
    // fail, along with a leading digit, a dot and "Admin". The optional texts are limited to 128
    // bytes, and VERS is ignored.
    const std::pair<std::string, std::string> cases[] = {
        {"NAME=Player1 PASS=~pw", "password Player1 ~pw"},
        {"NAME=Player1 PASS=%7Epw%20", "password Player1 ~pw "},
        {"TOKEN= NAME=Player1 PASS=x", "password Player1 x"},
        {"TOKEN=" + hex, "token " + bytes},
        {"TOKEN=" + hex + " NAME=\xe9", "token " + bytes},
        {"TOKEN=" + hex + "-2", "companion " + bytes + " 2 -"},
        {"TOKEN=" + hex + "-8-Sidekick", "companion " + bytes + " 8 Sidekick"},
        {"TOKEN=" + hex + "-3-abc", "companion " + bytes + " 3 abc"},
        {"TOKEN=" + hex + "-3-" + std::string(16, 'z'),
         "companion " + bytes + " 3 " + std::string(16, 'z')},
        {"TOKEN=" + hex + "-9", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-1", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3-", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "a", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3x", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3xabc", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3-ab", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3-" + std::string(17, 'z'), "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3-1abc", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3-Admin", "invalid value in field TOKEN"},
        {"TOKEN=" + hex + "-3-a.bc", "invalid value in field TOKEN"},
        {"TOKEN=" + hex.substr(1), "invalid value in field TOKEN"},
        {"TOKEN=" + hex.substr(1) + "g", "invalid value in field TOKEN"},
        {"TOKEN=", "missing field NAME"},
        {"TOKEN= NAME=x", "missing field PASS"},
        {"NAME=a\xe9 PASS=x", "invalid value in field NAME"},
        {"NAME=\"a b\" PASS=x", "invalid value in field NAME"},
        {"NAME=a PASS=%zz", "invalid value in field PASS"},
        {"NAME=a PASS=x VERS=\xe9", "password a x"},
        {"NAME=a PASS=x MAIL=" + std::string(128, 'm'), "password a x"},
        {"NAME=a PASS=x MAIL=" + std::string(129, 'm'), "invalid value in field MAIL"},
        {"TOKEN=" + hex + " MAC=\xe9", "invalid value in field MAC"},
        {"ENTL=\xe9 LOGD=\xe9 TOKEN=" + hex, "invalid value in field LOGD"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(auth(body), expected) << body;
    }
}

TEST(AuthRequest, ShortTextChecksInTheirOrder) {
    // Not the order used by "acct": here SKU comes before MAIL, and LOGD before ENTL.
    constexpr const char* order[] = {"SKU",  "SLUS", "SDKVERS", "BUILDDATE", "MAIL", "GEND", "SPAM",
                                     "BORN", "FROM", "LANG",    "LOGD",      "ENTL", "MAC"};
    for (std::size_t first = 0; first < std::size(order); ++first) {
        Fields fields;
        for (std::size_t k = std::size(order); k-- > first;) {
            // Neither TOKEN nor NAME is ever added. These texts must therefore be checked before
            // the form is chosen, or the error would be the missing NAME.
            fields.with(order[k], "\xe9");
        }
        Packet packet{Tag("auth"), kZeroCode, fields.encode()};
        EXPECT_EQ(outcome(AuthRequest::parse(packet)),
                  fmt::format("invalid value in field {}", order[first]));
    }
}

TEST(PersRequest, ChecksAndResult) {
    // The optional fields are checked before PERS: a bad MAC is reported even when PERS is
    // missing. CDEV may be 128 bytes long and fails at 129. Upper and lower case in the persona
    // are kept as sent.
    const std::pair<std::string, std::string> cases[] = {
        {"PERS=Player1", "Player1"},
        {"PERS=player1 LOGD=\"a b\" MAC=$00 CDEV=" + std::string(128, 'c'), "player1"},
        {"PERS=Player1 CDEV=" + std::string(129, 'c'), "invalid value in field CDEV"},
        {"PERS=Player1 MAC=\xe9", "invalid value in field MAC"},
        {"PERS=\"a b\"", "invalid value in field PERS"},
        {"PERS=\xe9", "invalid value in field PERS"},
        {"MAC=\xe9", "invalid value in field MAC"},
        {"", "missing field PERS"},
    };
    for (const auto& [body, expected] : cases) {
        auto pers = PersRequest::parse(request(Tag("pers"), body));
        EXPECT_EQ(pers ? pers->persona : pers.error().to_string(), expected) << body;
    }
}

TEST(SmallRequests, ValueChecks) {
    struct Case {
        Tag tag;
        Parse parse;
        std::string body;
        std::string result;
    };
    // Written out instead of using erased(), which would reduce the result to "ok" and hide the
    // parsed tag. The next parser does the same to show that absent fields give 0 and false.
    const Parse fget = [](const Packet& p) {
        auto r = FgetRequest::parse(p);
        return r ? "tag " + r->tag : r.error().to_string();
    };
    const Parse fupr = [](const Packet& p) {
        auto r = FuprRequest::parse(p);
        return r ? fmt::format("presence {} join {}", r->presence, r->join) : r.error().to_string();
    };
    // PRES is limited to five digits as well as to 65535, so "00001" passes and "000001" does not.
    // LOC may be empty or up to 32 bytes without blanks. For "rent", a lone line feed is not an
    // empty list: it counts as a first field that has no "=".
    const Case cases[] = {
        {Tag("slst"), erased(&SlstRequest::parse), "", "ok"},
        {Tag("slst"), erased(&SlstRequest::parse), "LOC=", "ok"},
        {Tag("slst"), erased(&SlstRequest::parse), "LOC=" + std::string(32, 'l'), "ok"},
        {Tag("slst"), erased(&SlstRequest::parse), "LOC=" + std::string(33, 'l'),
         "invalid value in field LOC"},
        {Tag("slst"), erased(&SlstRequest::parse), "LOC=\"a b\"", "invalid value in field LOC"},
        {Tag("fget"), fget, "TAG=A", "tag A"},
        {Tag("fget"), fget, "TAG=ABCDEFGH", "tag ABCDEFGH"},
        {Tag("fget"), fget, "TAG=ABCDEFGHI", "invalid value in field TAG"},
        {Tag("fget"), fget, "TAG=", "invalid value in field TAG"},
        {Tag("fget"), fget, "TAG=BUDDY1", "invalid value in field TAG"},
        {Tag("fupr"), fupr, "", "presence 0 join false"},
        {Tag("fupr"), fupr, "PRES=65535 JOIN=1", "presence 65535 join true"},
        {Tag("fupr"), fupr, "PRES=00001 JOIN=0", "presence 1 join false"},
        {Tag("fupr"), fupr, "JOIN=2", "invalid value in field JOIN"},
        {Tag("fupr"), fupr, "JOIN=", "invalid value in field JOIN"},
        {Tag("fupr"), fupr, "PRES=65536", "invalid value in field PRES"},
        {Tag("fupr"), fupr, "PRES=000001", "invalid value in field PRES"},
        {Tag("fupr"), fupr, "PRES=", "invalid value in field PRES"},
        {Tag("fupr"), fupr, "PRES=+1", "invalid value in field PRES"},
        {Tag("~png"), erased(&PingReply::parse), "", "ok"},
        {Tag("~png"), erased(&PingReply::parse), "TIME=4294967295", "ok"},
        {Tag("~png"), erased(&PingReply::parse), "TIME=99999999999", "invalid value in field TIME"},
        {Tag("~png"), erased(&PingReply::parse), "TIME=", "invalid value in field TIME"},
        {Tag("hchk"), erased(&HchkRequest::parse), "A=1", "unknown field A"},
        {Tag("rent"), erased(&RentRequest::parse), "\n", "field 1 has no '='"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parse(request(c.tag, c.body)), c.result) << c.tag.to_string() << " " << c.body;
    }
}

TEST(UserSettings, SizeLimitAndFieldList) {
    // The total is 2 + 1000 + 1 + 2 + b_length + 1 for the NUL, which is 1006 + b_length: 995
    // gives exactly 2001 bytes and 996 gives 2002.
    const auto settings_body = [](std::size_t b_length) {
        return nul_terminated("A=" + std::string(1000, 'x') + "\nB=" + std::string(b_length, 'y'));
    };
    const std::string at_limit = settings_body(995);
    // Guards the arithmetic of the helper, so that the test keeps probing the exact limit if the
    // body's layout is changed.
    ASSERT_EQ(at_limit.size(), 2001u);
    const std::vector<std::uint8_t> bytes(at_limit.begin(), at_limit.end());
    auto settings = UserSettings::parse(bytes);
    ASSERT_TRUE(settings);
    // std::span has no operator==, so the contents are compared element by element.
    EXPECT_TRUE(std::ranges::equal(settings->bytes(), bytes));

    const std::string over = settings_body(996);
    EXPECT_EQ(outcome(UserSettings::parse(std::vector<std::uint8_t>(over.begin(), over.end()))),
              "invalid value in field settings");
    // Size is checked before the field list.
    EXPECT_EQ(outcome(UserSettings::parse(std::vector<std::uint8_t>(3000, 'x'))),
              "invalid value in field settings");
    EXPECT_EQ(outcome(UserSettings::parse(std::vector<std::uint8_t>{'x'})),
              "body is not NUL-terminated");
    // A body of no bytes is not the empty list; that takes one NUL, as UserSettings::empty() shows
    // below.
    EXPECT_EQ(outcome(UserSettings::parse(std::vector<std::uint8_t>{})),
              "body is not NUL-terminated");

    // The bytes are kept as sent, separators and quotes included.
    const std::string raw = nul_terminated("Z=\"a b\" A=1 ");
    auto kept = UssvRequest::parse(request(Tag("ussv"), "Z=\"a b\" A=1 "));
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->bytes().begin(), kept->bytes().end()), raw);
    EXPECT_EQ(outcome(UssvRequest::parse(request(Tag("ussv"), "", Tag("code")))),
              "unexpected code code");

    EXPECT_TRUE(std::ranges::equal(UserSettings::empty().bytes(), std::vector<std::uint8_t>{0}));
}

TEST(StatsRequest, TagsAndCodes) {
    for (Tag tag : {Tag("rrlc"), Tag("gelo"), Tag("ocup"), Tag("rrup"), Tag("evup"), Tag("rvup"),
                    Tag("rrgt"), Tag("pent")}) {
        auto stats = StatsRequest::parse(request(tag, ""));
        ASSERT_TRUE(stats) << tag.to_string();
        const Packet reply = stats->reply();
        EXPECT_EQ(reply.tag, tag);
        EXPECT_EQ(reply.code, kZeroCode);
        EXPECT_EQ(body_of(reply), std::string(1, '\0'));
        // For a listed tag the error carries the packet's code. For an unlisted one, further down,
        // the same error carries the tag instead.
        EXPECT_EQ(outcome(StatsRequest::parse(request(tag, "", Tag("nope")))),
                  "unexpected code nope");
    }
    // IDX is allowed for "rrlc", so the first key that is not allowed is OTHER.
    EXPECT_EQ(outcome(StatsRequest::parse(request(Tag("rrlc"), "IDX=1 OTHER=2"))),
              "unknown field OTHER");
    EXPECT_EQ(outcome(StatsRequest::parse(request(Tag("pent"), "OTHER=2 ANY=3"))), "ok");
    // Free choice of keys does not lift the field-list rules: the body must still parse.
    EXPECT_EQ(outcome(StatsRequest::parse(request(Tag("pent"), "bad"))), "field 1 has no '='");
    // A tag outside the list is refused whatever the code and body.
    EXPECT_EQ(outcome(StatsRequest::parse(request(Tag("rrlx"), "", Tag("nope")))),
              "unexpected code rrlx");
}

// ---------------------------------------------------------------------------------------------
// Encoders

std::array<std::uint8_t, 16> counting16(std::uint8_t first) {
    std::array<std::uint8_t, 16> bytes{};
    // Distinct bytes show up any swap or reversal in the hex output. The highest start in use,
    // 0xF0, ends at 0xFF, so nothing wraps.
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Differs from kNewsAddress in each part, so a reply that mixed up the buddy server and the news
// server would not match.
const IpAddress kAddress = IpAddress::v4(std::array<std::uint8_t, 4>{1, 2, 3, 4});
const IpAddress kNewsAddress = IpAddress::v4(std::array<std::uint8_t, 4>{5, 6, 7, 8});

// Tag and code are listed apart from the packet, because some replies differ only by code: the
// three "acct" refusals all have empty bodies.
struct EncoderCase {
    const char* name;
    Packet packet;
    Tag tag;
    Tag code;
    std::string body;  // without its NUL
};

std::vector<EncoderCase> encoder_cases() {
    std::array<std::uint8_t, 32> token{};
    // Thirty-two steps from 0xE0 end at 0xFF, so the values fit in a byte.
    std::iota(token.begin(), token.end(), 0xE0);
    const std::string token_hex = lower_hex(token);
    // The records are filled in member order, which is often not the order on the wire: WhoPush
    // takes persona, game and user but sends I, N and G. Values with a blank go out in quotes, and
    // an empty view part still leaves its commas, as in "d e,,f". Absent optionals drop their
    // whole field. News item 0 is given published news on purpose, to show that only item 8 sends
    // it. The session 4294967295 must print unsigned.
    return {
        {"dir", DirReply{counting16(0), kAddress, 4294967295U, 10901}.to_packet(), Tag("@dir"),
         kZeroCode,
         "ADDR=1.2.3.4\nPORT=10901\nSESS=4294967295\nMASK=000102030405060708090a0b0c0d0e0f\n"},
        {"skey", SkeyReply{counting16(0xF0)}.to_packet(), Tag("skey"), kZeroCode,
         "SKEY=$f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"},
        {"client config", ClientConfigReply{}.to_packet(), Tag("news"), kZeroCode, ""},
        {"client config with fields",
         ClientConfigReply{Fields{}.with("B", "1").with("A", "x y")}.to_packet(), Tag("news"),
         kZeroCode, "B=1\nA=\"x y\"\n"},
        {"news item 8 unpublished", NewsItemReply{8, kAddress, 13505, std::nullopt}.to_packet(),
         Tag("news"), Tag("new8"), "BUDDY_SERVER=1.2.3.4\nBUDDY_PORT=13505\n"},
        {"news item 8 published",
         NewsItemReply{8, kAddress, 13505, PublishedNews{1700000000, kNewsAddress, 17552}}
             .to_packet(),
         Tag("news"), Tag("new8"),
         "BUDDY_SERVER=1.2.3.4\nBUDDY_PORT=13505\nNEWS_URL=http://5.6.7.8:17552/"
         "news\nNEWS_DATE=1700000000\n"},
        {"news item 0",
         NewsItemReply{0, kAddress, 13505, PublishedNews{1, kNewsAddress, 1}}.to_packet(),
         Tag("news"), Tag("new0"), "SERVER=valdrome-server\n"},
        {"news item 9", NewsItemReply{9, kAddress, 13505, std::nullopt}.to_packet(), Tag("news"),
         Tag("new9"), "SERVER=valdrome-server\n"},
        {"sele", SeleReply{{{"GAMES", "5"}, {"ASYNC", "1"}}}.to_packet(), Tag("sele"), kZeroCode,
         "GAMES=5\nASYNC=1\nMORE=0\n"},
        {"acct created", AcctReply{AcctReply::Created{"Player1"}}.to_packet(), Tag("acct"),
         kZeroCode, "NAME=Player1\n"},
        {"acct duplicate", AcctReply{AcctReply::Duplicate{}}.to_packet(), Tag("acct"), Tag("dupl"),
         ""},
        {"acct bad name", AcctReply{AcctReply::BadName{}}.to_packet(), Tag("acct"), Tag("bnam"),
         ""},
        {"acct bad password", AcctReply{AcctReply::BadPassword{}}.to_packet(), Tag("acct"),
         Tag("bpas"), ""},
        {"auth accepted in full",
         AuthReply{AuthReply::Accepted{"Player1", {"Player1", "Other"}, kAddress, token}}
             .to_packet(),
         Tag("auth"), kZeroCode,
         "NAME=Player1\nADDR=1.2.3.4\nPERSONAS=Player1,Other\nTOKEN=" + token_hex + "\n"},
        {"auth accepted bare",
         AuthReply{AuthReply::Accepted{"Player1", {"Player1"}, std::nullopt, std::nullopt}}
             .to_packet(),
         Tag("auth"), kZeroCode, "NAME=Player1\nPERSONAS=Player1\n"},
        {"auth refused", AuthReply{AuthReply::Refused{}}.to_packet(), Tag("auth"), Tag("pass"), ""},
        {"pers last 0", PersReply{"Player1", 0, counting16(0), counting16(0x10)}.to_packet(),
         Tag("pers"), kZeroCode,
         "PERS=Player1\nLKEY=000102030405060708090a0b0c0d0e0f\nRELAY="
         "101112131415161718191a1b1c1d1e1f\nLAST=2\n"},
        {"who in a game", WhoPush{"Player1", 42, UserId{7}}.to_packet(), Tag("+who"), kZeroCode,
         "I=7\nN=Player1\nG=42\n"},
        {"who in no game", WhoPush{"Player1", std::nullopt, UserId{2147483647}}.to_packet(),
         Tag("+who"), kZeroCode, "I=2147483647\nN=Player1\n"},
        {"slst empty", SlstReply{}.to_packet(), Tag("slst"), kZeroCode, "COUNT=0\n"},
        {"slst views", SlstReply{{{"a", "b", "c"}, {"d e", "", "f"}}}.to_packet(), Tag("slst"),
         kZeroCode, "COUNT=2\nVIEW0=a,b,c\nVIEW1=\"d e,,f\"\n"},
        {"hchk", HchkRequest::reply(), Tag("hchk"), kZeroCode, ""},
        {"rent", RentRequest::reply(), Tag("rent"), kZeroCode, ""},
        {"ussv", ussv_reply(), Tag("ussv"), kZeroCode, ""},
        {"keepalive", keepalive_ping(), Tag("~png"), kZeroCode, ""},
        {"usld empty", UsldReply{}.to_packet(), Tag("usld"), kZeroCode, ""},
    };
}

TEST(Encoders, FieldsInOrderWithTheirCodes) {
    // The table is returned by value, and the range-for keeps that temporary alive until the loop
    // ends.
    for (const auto& c : encoder_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.packet.tag, c.tag);
        // Compared as text so that a failure prints the two codes in readable form.
        EXPECT_EQ(c.packet.code.to_string(), c.code.to_string());
        // The comparison covers the whole body, so an extra field, a changed order or a missing
        // line feed fails as well.
        EXPECT_EQ(body_of(c.packet), nul_terminated(c.body));
    }
}

TEST(Encoders, PersSendsLastOfAtLeastTwo) {
    // Covers both sides of the lower bound, 1 and 3, and the largest 64-bit value, which would
    // print as negative if it passed through a signed type.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "2"},
        {1, "2"},
        {2, "2"},
        {3, "3"},
        {1700000000, "1700000000"},
        {18446744073709551615U, "18446744073709551615"},
    };
    for (const auto& [last, sent] : cases) {
        const Packet packet = PersReply{"P", last, {}, {}}.to_packet();
        // Reading the field back through the parser keeps this test independent of the persona and
        // key fields around it.
        auto fields = Fields::parse(packet.body, kLobbyFieldLimits);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->get("LAST"), sent) << last;
    }
}

TEST(Encoders, UsldSendsTheStoredBytesThemselves) {
    // Deliberately not in the encoder's own layout: encoding these fields would put line feeds
    // where this has a blank, so equality shows that the body was copied and not rebuilt.
    const std::string raw = nul_terminated("B=2 A=\"x y\"");
    auto settings = UserSettings::parse(std::vector<std::uint8_t>(raw.begin(), raw.end()));
    ASSERT_TRUE(settings);
    EXPECT_EQ(body_of(UsldReply{*settings}.to_packet()), raw);
}

TEST(Encoders, InternalFaultsThrow) {
    // The code is "new" and one digit, and 10 does not fit. The records in this test are built
    // outside EXPECT_THROW, so the exception has to come from to_packet().
    const NewsItemReply item_ten{10, kAddress, 1, std::nullopt};
    EXPECT_THROW((void)item_ten.to_packet(), std::logic_error);
    // The comma separates the parts of a view, so the client would read this view as four parts
    // instead of three.
    const SlstReply comma{{{"a,b", "c", "d"}}};
    EXPECT_THROW((void)comma.to_packet(), std::logic_error);
    // A double quote cannot stand in a field value, where it serves as the quoting mark.
    const AcctReply quote{AcctReply::Created{"bad\"name"}};
    EXPECT_THROW((void)quote.to_packet(), std::logic_error);
}

TEST(Encoders, RepliesParseBackAsFieldLists) {
    for (const auto& c : encoder_cases()) {
        // Uses the same limits as for requests. This also covers the replies without fields, whose
        // body is the single NUL of the empty list.
        EXPECT_TRUE(Fields::parse(c.packet.body, kLobbyFieldLimits)) << c.name;
    }
}

}  // namespace
