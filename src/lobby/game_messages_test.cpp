/*
 * Pins down how lobby game requests are read and how game pushes and replies are written, in
 * GoogleTest cases. Request bodies are built as text with a NUL added, then go through a parser,
 * and the outcome is reduced to "ok" or the error's text, so that tables can compare plain
 * strings. Many table rows carry two faults at once: the error that comes back shows which check
 * runs first, so reordering checks in a parser breaks these tests even when the same inputs are
 * still refused. The push tests go the other way, from a game view to an exact field list and back
 * through the field parser.
 */
#include "lobby/game_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds a packet as a client would send it: the text's bytes followed by the one NUL that ends a
// field list. An empty text therefore gives a one-byte body, which is a valid empty list. Tests of
// a missing NUL have to build the Packet themselves.
Packet request(Tag tag, std::string_view fields, Tag code = kZeroCode) {
    std::vector<std::uint8_t> body(fields.begin(), fields.end());
    body.push_back(0);
    return Packet{tag, code, std::move(body)};
}

// Turns text into fields for the helpers that take an already parsed list. The tag is arbitrary,
// since only the body is used. The text must be a well-formed list within the lobby limits:
// value() throws on a failed parse, which ends the test before the helper under test is reached.
Fields fields_of(std::string_view text) {
    return Fields::parse(request(Tag("test"), text).body, kLobbyFieldLimits).value();
}

// The error text of a failed parse, or "ok".
template <typename Result>
std::string outcome(const Result& result) {
    return result ? std::string("ok") : result.error().to_string();
}

using Parser = std::function<std::string(const Packet&)>;

// Hides the request type behind one std::function signature, so that a single table can hold
// parsers whose results have different types. The limits argument is left out, so each parser runs
// with its default limits.
template <typename Request>
Parser parser_of() {
    return [](const Packet& packet) { return outcome(Request::parse(packet)); };
}

// ---------------------------------------------------------------------------------------------
// Field helpers

TEST(GameFieldHelpers, OptionalNumber) {
    // The number column is compared only when valid is true. An absent key is valid and gives
    // nullopt, which is a different result from "N=0".
    struct Case {
        std::string_view body;
        std::optional<std::uint32_t> number;
        bool valid;
    };
    // The rows sit on both limits. Ten digits pass even with leading zeros, so "0000000001" is 1,
    // but eleven digits fail. 4294967295 is the largest 32-bit value, and 4294967296 fails
    // although it also has ten digits. Signs, letters and an empty value are refused too.
    const Case cases[] = {
        {"", std::nullopt, true},
        {"N=0", 0, true},
        {"N=4294967295", 4294967295u, true},
        {"N=0000000001", 1, true},
        {"N=4294967296", std::nullopt, false},
        {"N=12345678901", std::nullopt, false},
        {"N=", std::nullopt, false},
        {"N=-1", std::nullopt, false},
        {"N=+1", std::nullopt, false},
        {"N=1a", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto result = optional_number(fields_of(c.body), "N");
        ASSERT_EQ(result.has_value(), c.valid) << c.body;
        if (c.valid) {
            // Dereferencing the expected gives an optional, so this comparison covers both whether
            // a number is there and what it is.
            EXPECT_EQ(*result, c.number) << c.body;
        } else {
            EXPECT_EQ(result.error(), MessageError::invalid_value("N")) << c.body;
        }
    }
}

TEST(GameFieldHelpers, Flag) {
    // Comparing an expected with a plain bool is true only when it holds a value and that value
    // matches, so each of these lines also proves that the call succeeded.
    EXPECT_EQ(flag(fields_of(""), "F"), false);
    EXPECT_EQ(flag(fields_of("F=0"), "F"), false);
    EXPECT_EQ(flag(fields_of("F=1"), "F"), true);
    // The text must match exactly, not just in numeric value: "01" is refused although it would
    // read as 1. An empty value is an error as well, unlike an absent key.
    for (std::string_view bad : {"F=", "F=2", "F=01", "F=true"}) {
        EXPECT_EQ(flag(fields_of(bad), "F"), std::unexpected(MessageError::invalid_value("F")))
            << bad;
    }
}

TEST(GameFieldHelpers, GraphicText) {
    EXPECT_EQ(graphic_text(fields_of(""), "T", 3), "");
    EXPECT_EQ(graphic_text(fields_of("T="), "T", 3), "");
    // Touches three limits at once: the length is exactly 3, '~' is 0x7E, the highest byte
    // allowed, and '!' is 0x21, the lowest.
    EXPECT_EQ(graphic_text(fields_of("T=a~!"), "T", 3), "a~!");
    EXPECT_EQ(graphic_text(fields_of("T=abcd"), "T", 3),
              std::unexpected(MessageError::invalid_value("T")));
    // The quotes let the value carry a space, which is 0x20 and so just below the allowed range.
    EXPECT_EQ(graphic_text(fields_of("T=\"a b\""), "T", 3),
              std::unexpected(MessageError::invalid_value("T")));
    // One accented letter in UTF-8 is two bytes, 0xC3 and 0xA9. That fits the length of 3, so the
    // refusal comes from the bytes being above 0x7E.
    EXPECT_EQ(graphic_text(fields_of("T=\xC3\xA9"), "T", 3),
              std::unexpected(MessageError::invalid_value("T")));
}

TEST(GameFieldHelpers, GameSettingsReadsEveryField) {
    // The fields are given in another order than they are checked in, which must not matter for
    // valid input. FORCE_LEAVE is accepted but has no counterpart in the expected settings.
    const auto settings =
        game_settings(fields_of("NAME=Race PARAMS=p1 MINSIZE=2 MAXSIZE=4 CUSTFLAGS=7 SYSFLAGS=9 "
                                "PRIV=1 SEED=42 PASS=pw FORCE_LEAVE=1"));
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    const GameSettings expected{.name = "Race",
                                .params = "p1",
                                .password = "pw",
                                .custom_flags = 7,
                                .system_flags = 9,
                                .seed = 42,
                                .is_private = true,
                                .min_size = 2,
                                .max_size = 4};
    EXPECT_EQ(*settings, expected);
}

TEST(GameFieldHelpers, GameSettingsDefaultsAndSizesAreNotJudged) {
    // 0 and 255 are the ends of what a size field can carry. Both pass here, even though a game
    // for 0 players makes no sense, because this step checks only the range.
    const auto settings = game_settings(fields_of("MINSIZE=0 MAXSIZE=255"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->min_size, 0);
    EXPECT_EQ(settings->max_size, 255);
    EXPECT_EQ(settings->name, "");
    EXPECT_EQ(settings->password, "");
    EXPECT_FALSE(settings->is_private);
    EXPECT_EQ(settings->seed, 0u);
}

TEST(GameFieldHelpers, GameSettingsChecksInOrder) {
    // One byte over the longest name, which is 35. The 260 bytes below are likewise one over the
    // 259 that PARAMS may have; the rows with 35 and 259 bytes show that the limits themselves
    // pass.
    const std::string name36(36, 'n');
    const std::string params260(260, 'p');
    struct Case {
        std::string body;
        std::string error;
    };
    // Where a row has two faults, the expected error names the field checked first, whatever its
    // place in the text. For example, PARAMS with 259 bytes passes, and then the absent MINSIZE is
    // reported before the malformed MAXSIZE is looked at.
    const std::vector<Case> cases = {
        {"FORCE_LEAVE=2 NAME=" + name36, "invalid value in field FORCE_LEAVE"},
        {"NAME=" + name36 + " PARAMS=" + params260, "invalid value in field NAME"},
        {"NAME=" + std::string(35, 'n') + " PARAMS=" + params260, "invalid value in field PARAMS"},
        {"PARAMS=" + std::string(259, 'p') + " MAXSIZE=x", "missing field MINSIZE"},
        {"MINSIZE=256 MAXSIZE=4", "invalid value in field MINSIZE"},
        {"MINSIZE=2", "missing field MAXSIZE"},
        {"MINSIZE=2 MAXSIZE=256", "invalid value in field MAXSIZE"},
        {"MINSIZE=2 MAXSIZE=4 CUSTFLAGS=x SYSFLAGS=x", "invalid value in field CUSTFLAGS"},
        {"MINSIZE=2 MAXSIZE=4 SYSFLAGS=x PRIV=x", "invalid value in field SYSFLAGS"},
        {"MINSIZE=2 MAXSIZE=4 PRIV=x SEED=x", "invalid value in field PRIV"},
        {"MINSIZE=2 MAXSIZE=4 SEED=x PASS=" + std::string(33, 'w'), "invalid value in field SEED"},
        {"MINSIZE=2 MAXSIZE=4 PASS=" + std::string(33, 'w'), "invalid value in field PASS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(game_settings(fields_of(c.body))), c.error) << c.body;
    }
}

// ---------------------------------------------------------------------------------------------
// Parsers: the common refusals

TEST(GameMessageParsers, RefuseUnknownKeysCodesAndMalformedLists) {
    // One row per request form, with the smallest body that form accepts. The "gset" tag has two
    // rows because a kick and a settings change allow different keys: IDENT is required in one and
    // unknown in the other.
    struct Case {
        const char* name;
        Parser parse;
        Tag tag;
        std::string_view valid_body;
        std::string_view foreign_key;  // a key another game request allows
    };
    const Case cases[] = {
        {"gpsc", parser_of<GpscRequest>(), Tag("gpsc"), "MINSIZE=2 MAXSIZE=4", "IDENT"},
        {"gqwk", parser_of<GqwkRequest>(), Tag("gqwk"), "", "MINSIZE"},
        {"gset", parser_of<GsetRequest>(), Tag("gset"), "IDENT=1 MINSIZE=2 MAXSIZE=4",
         "USERPARAMS"},
        {"gset kick", parser_of<GsetRequest>(), Tag("gset"), "KICK=Bob", "IDENT"},
        {"gdel", parser_of<GdelRequest>(), Tag("gdel"), "", "CANCEL"},
        {"gsea", parser_of<GseaCancel>(), Tag("gsea"), "CANCEL=1", "SET"},
    };
    // Runs four checks on each form: the valid body passes, and then an extra key, a nonzero code
    // and a missing NUL are each tried alone, so the expected error has just one possible cause.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parse(request(c.tag, c.valid_body)), "ok");
        std::string with_foreign(c.valid_body);
        // The separating space is added only after existing fields: "CANCEL=1" becomes "CANCEL=1
        // SET=1", while an empty body becomes "MINSIZE=1" with no leading space.
        with_foreign +=
            std::string(with_foreign.empty() ? "" : " ") + std::string(c.foreign_key) + "=1";
        EXPECT_EQ(c.parse(request(c.tag, with_foreign)),
                  fmt::format("unknown field {}", c.foreign_key));
        EXPECT_EQ(c.parse(request(c.tag, c.valid_body, Tag("abcd"))), "unexpected code abcd");
        EXPECT_EQ(c.parse(Packet{c.tag, kZeroCode, {'A', '=', '1'}}), "body is not NUL-terminated");
    }
}

// Keys are checked over the whole list before any value is read. In each body the bad value stands
// first and the foreign key second, yet the key is what gets reported.
TEST(GameMessageParsers, UnknownFieldComesBeforeAnyValueCheck) {
    EXPECT_EQ(outcome(GpscRequest::parse(request(Tag("gpsc"), "MINSIZE=x ROOM=0"))),
              "unknown field ROOM");
    EXPECT_EQ(outcome(GqwkRequest::parse(request(Tag("gqwk"), "GS0=x NAME=a"))),
              "unknown field NAME");
    EXPECT_EQ(outcome(GsetRequest::parse(request(Tag("gset"), "KICK= GS0=1"))),
              "unknown field GS0");
    EXPECT_EQ(outcome(GsetRequest::parse(request(Tag("gset"), "IDENT=x USERFLAGS=1"))),
              "unknown field USERFLAGS");
}

// ---------------------------------------------------------------------------------------------
// "gpsc"

TEST(GpscRequest, ReadsSettingsAndThePlayer) {
    // Only the first '=' of a field separates key and value, so USERPARAMS=car=3 must come out as
    // "car=3".
    const auto parsed = GpscRequest::parse(
        request(Tag("gpsc"), "NAME=Cup MINSIZE=2 MAXSIZE=4 USERPARAMS=car=3 USERFLAGS=5"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->settings.name, "Cup");
    EXPECT_EQ(parsed->settings.min_size, 2);
    EXPECT_EQ(parsed->settings.max_size, 4);
    EXPECT_EQ(parsed->params, "car=3");
    EXPECT_EQ(parsed->flags, 5u);
}

TEST(GpscRequest, Refusals) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The settings come first, then USERPARAMS, then USERFLAGS. The third row breaks both player
    // fields, and the 129-byte USERPARAMS wins over the malformed USERFLAGS.
    const std::vector<Case> cases = {
        {"MAXSIZE=4", "missing field MINSIZE"},
        {"MINSIZE=2", "missing field MAXSIZE"},
        {"MINSIZE=2 MAXSIZE=4 USERPARAMS=" + std::string(129, 'u') + " USERFLAGS=x",
         "invalid value in field USERPARAMS"},
        {"MINSIZE=2 MAXSIZE=4 USERFLAGS=x", "invalid value in field USERFLAGS"},
        // The settings are checked before the player's fields.
        {"MINSIZE=x MAXSIZE=4 USERFLAGS=x", "invalid value in field MINSIZE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(GpscRequest::parse(request(Tag("gpsc"), c.body))), c.error) << c.body;
    }
    // The longest USERPARAMS that is accepted, 128 bytes, against the 129 refused in the table.
    EXPECT_EQ(outcome(GpscRequest::parse(
                  request(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4 USERPARAMS=" + std::string(128, 'u')))),
              "ok");
}

// ---------------------------------------------------------------------------------------------
// "gqwk"

TEST(GqwkRequest, ReadsEveryField) {
    // Sets the first and last search slots and leaves the ones between absent, which shows that
    // each GS key lands at its own index and that an absent one stays nullopt instead of becoming
    // 0.
    const auto parsed = GqwkRequest::parse(
        request(Tag("gqwk"), "GS0=1 GS5=4294967295 FORCE_LEAVE=1 USERPARAMS=x USERFLAGS=3 GPS=1"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->search[0], 1u);
    EXPECT_EQ(parsed->search[1], std::nullopt);
    EXPECT_EQ(parsed->search[5], 4294967295u);
    EXPECT_TRUE(parsed->force_leave);
    EXPECT_TRUE(parsed->gps);
    EXPECT_EQ(parsed->params, "x");
    EXPECT_EQ(parsed->flags, 3u);

    // No field of this request is required, so an empty list parses and leaves the defaults in
    // place.
    const auto plain = GqwkRequest::parse(request(Tag("gqwk"), ""));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->force_leave);
    EXPECT_EQ(plain->flags, 0u);
}

TEST(GqwkRequest, LengthsFirstThenValuesInOrder) {
    // Made of digits so that the bytes themselves are acceptable and the length of 129 is what
    // breaks the rule.
    const std::string long_value(129, '1');
    struct Case {
        std::string body;
        std::string error;
    };
    // The two passes use different orders. In the length pass FORCE_LEAVE comes before USERPARAMS,
    // as the third row shows. In the value pass USERPARAMS comes before USERFLAGS, and USERFLAGS
    // before FORCE_LEAVE. Merging the passes into one loop would change which field is named.
    // Within each pass the position in the body does not count: GS1 is reported although GS3 is
    // written first.
    const std::vector<Case> cases = {
        // Every length is checked before any value: a bad GS0 loses to a long GPS.
        {"GS0=x GPS=" + long_value, "invalid value in field GPS"},
        {"GS3=" + long_value + " GS1=" + long_value, "invalid value in field GS1"},
        {"USERPARAMS=" + long_value + " FORCE_LEAVE=" + long_value,
         "invalid value in field FORCE_LEAVE"},
        {"GS4=4294967296 USERFLAGS=x", "invalid value in field GS4"},
        {"USERPARAMS=\xC3\xA9 USERFLAGS=x", "invalid value in field USERPARAMS"},
        {"USERFLAGS=x FORCE_LEAVE=x", "invalid value in field USERFLAGS"},
        {"FORCE_LEAVE=2 GPS=2", "invalid value in field FORCE_LEAVE"},
        {"GPS=2", "invalid value in field GPS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(GqwkRequest::parse(request(Tag("gqwk"), c.body))), c.error) << c.body;
    }
}

// ---------------------------------------------------------------------------------------------
// "gset"

TEST(GsetRequest, KickWhenAnyFieldIsKick) {
    // KICK stands in the middle of the list, so the choice of form cannot depend on the first key.
    // KICK_SET is accepted, but the kick has no member for it.
    const auto parsed =
        GsetRequest::parse(request(Tag("gset"), "KICK_REASON=3 KICK=Bob KICK_SET=1"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    // get_if gives null when the variant holds the other form. The assertion after it ends the
    // test in that case, before the pointer is used.
    const auto* kick = std::get_if<GsetKick>(&parsed->change);
    ASSERT_NE(kick, nullptr);
    EXPECT_EQ(kick->name, "Bob");
    EXPECT_EQ(kick->reason, 3u);
}

TEST(GsetRequest, SettingsOtherwise) {
    // ROOM and SESS are allowed here and checked, but the result does not carry them.
    const auto parsed = GsetRequest::parse(
        request(Tag("gset"), "IDENT=7 ROOM=0 SESS=abc MINSIZE=2 MAXSIZE=6 PRIV=1"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    const auto* change = std::get_if<GsetSettings>(&parsed->change);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->game, 7u);
    EXPECT_EQ(change->settings.max_size, 6);
    EXPECT_TRUE(change->settings.is_private);
}

TEST(GsetRequest, Refusals) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Kick rows check KICK, then KICK_SET, then KICK_REASON; settings rows check IDENT, ROOM and
    // SESS before the game settings. ROOM=1 is refused although it is a number, while ROOM=0
    // passes in the test above. SESS may have 63 bytes but not 64. KICK_REASON without KICK
    // selects the settings form, where it is an unknown key. A repeated KICK fails already in the
    // list parser, which counts fields from 1.
    const std::vector<Case> cases = {
        {"KICK=", "invalid value in field KICK"},
        {"KICK=" + std::string(36, 'k'), "invalid value in field KICK"},
        {"KICK=" + std::string(35, 'k') + " KICK_SET=x KICK_REASON=x",
         "invalid value in field KICK_SET"},
        {"KICK=Bob KICK_REASON=4294967296", "invalid value in field KICK_REASON"},
        {"KICK=Bob MINSIZE=2", "unknown field MINSIZE"},
        {"MINSIZE=2 MAXSIZE=4", "missing field IDENT"},
        {"IDENT=x ROOM=1", "invalid value in field IDENT"},
        {"IDENT=1 ROOM=1 SESS=" + std::string(64, 's'), "invalid value in field ROOM"},
        {"IDENT=1 ROOM=x", "invalid value in field ROOM"},
        {"IDENT=1 SESS=" + std::string(64, 's') + " MINSIZE=x", "invalid value in field SESS"},
        {"IDENT=1 SESS=" + std::string(63, 's') + " MAXSIZE=4", "missing field MINSIZE"},
        {"IDENT=1 MINSIZE=2 MAXSIZE=4 FORCE_LEAVE=x", "invalid value in field FORCE_LEAVE"},
        {"IDENT=1 KICK_REASON=1", "unknown field KICK_REASON"},
        {"KICK=a KICK=b", "field 2 repeats an earlier key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(GsetRequest::parse(request(Tag("gset"), c.body))), c.error) << c.body;
    }
}

// Reachable only by calling the kick parser directly: GsetRequest would take a body without KICK
// as a settings change and report KICK_REASON as unknown.
TEST(GsetKick, MissingKickWhenParsedDirectly) {
    EXPECT_EQ(outcome(GsetKick::parse(request(Tag("gset"), "KICK_REASON=1"))),
              "missing field KICK");
}

TEST(GsetRequest, MalformedBodyIsAFieldListErrorWhateverTheCode) {
    // The list decides between the two forms, so it is read before the code is looked at.
    EXPECT_EQ(outcome(GsetRequest::parse(Packet{Tag("gset"), Tag("abcd"), {'K'}})),
              "body is not NUL-terminated");
    // This list is readable, so parsing gets as far as the code and reports that instead.
    EXPECT_EQ(outcome(GsetRequest::parse(request(Tag("gset"), "KICK=Bob", Tag("abcd")))),
              "unexpected code abcd");
}

// ---------------------------------------------------------------------------------------------
// "gdel", "glea", "gsea"

TEST(GdelRequest, SetAndForceAreFlags) {
    // Both flags may be absent, and either value of each is accepted, since the request comes out
    // the same.
    for (std::string_view good : {"", "SET=0", "SET=1 FORCE=1", "FORCE=0"}) {
        // Uses "glea" here and "gdel" below: one parser serves both tags.
        EXPECT_EQ(outcome(GdelRequest::parse(request(Tag("glea"), good))), "ok") << good;
    }
    // Both values are bad, and SET is the one reported, so it is checked before FORCE.
    EXPECT_EQ(outcome(GdelRequest::parse(request(Tag("gdel"), "SET=2 FORCE=2"))),
              "invalid value in field SET");
    EXPECT_EQ(outcome(GdelRequest::parse(request(Tag("gdel"), "FORCE=yes"))),
              "invalid value in field FORCE");
}

TEST(GseaCancel, OnlyCancelOne) {
    EXPECT_EQ(outcome(GseaCancel::parse(request(Tag("gsea"), "CANCEL=1"))), "ok");
    // An absent CANCEL counts as an invalid value, not as a missing field, so the empty body gives
    // the same error as "CANCEL=0".
    for (std::string_view bad : {"", "CANCEL=0", "CANCEL=", "CANCEL=11"}) {
        EXPECT_EQ(outcome(GseaCancel::parse(request(Tag("gsea"), bad))),
                  "invalid value in field CANCEL")
            << bad;
    }
}

// ---------------------------------------------------------------------------------------------
// "+mgm" and replies

Player player(std::string name, std::uint32_t user, std::string params = "",
              std::uint32_t flags = 0) {
    // Both addresses are derived from the user ID, so a test can predict them: user 1 gets
    // 100.64.0.1.
    return Player{.name = std::move(name),
                  .params = std::move(params),
                  .user = UserId{user},
                  .address = virtual_address(UserId{user}),
                  .local_address = virtual_address(UserId{user}),
                  .flags = flags};
}

TEST(GamePush, FieldsInOrderWithTheHostEntryFirst) {
    GameView game;
    game.id = 7;
    game.settings = GameSettings{.name = "Cup",
                                 .params = "track=2",
                                 .password = "secret",
                                 .custom_flags = 5,
                                 .system_flags = 6,
                                 .seed = 99,
                                 .is_private = true,
                                 .min_size = 2,
                                 .max_size = 4};
    game.players = {player("Ann", 1, "car=1", 3), player("Bob", 0x400005)};
    const GamePush push{game, GameHost{UserId{kGameHostUserId}, IpAddress::v4({192, 0, 2, 7})}};

    // clang-format off
    const std::vector<Fields::Item> expected = {
        {"IDENT", "7"}, {"NAME", "Cup"}, {"HOST", "@brobot7"}, {"GPSHOST", "Ann"},
        {"PARAMS", "track=2"}, {"ROOM", "0"}, {"CUSTFLAGS", "5"}, {"SYSFLAGS", "6"},
        {"COUNT", "3"}, {"PRIV", "1"}, {"MINSIZE", "2"}, {"MAXSIZE", "4"},
        {"NUMPART", "1"}, {"PARTSIZE0", "4"}, {"SEED", "99"},
        // The host entry, then the players in join order.
        {"OPID0", "2147418112"}, {"OPPO0", "@brobot7"}, {"ADDR0", "192.0.2.7"}, {"LADDR0", "192.0.2.7"},
        {"OPPART0", "0"}, {"OPPARAM0", ""}, {"OPFLAG0", "0"},
        {"OPID1", "1"}, {"OPPO1", "Ann"}, {"ADDR1", "100.64.0.1"}, {"LADDR1", "100.64.0.1"},
        {"OPPART1", "0"}, {"OPPARAM1", "car=1"}, {"OPFLAG1", "3"},
        {"OPID2", "4194309"}, {"OPPO2", "Bob"}, {"ADDR2", "100.64.0.5"}, {"LADDR2", "100.64.0.5"},
        {"OPPART2", "0"}, {"OPPARAM2", ""}, {"OPFLAG2", "0"},
    };
    // clang-format on
    EXPECT_EQ(push.fields().items(), expected);

    const Packet packet = push.to_packet();
    EXPECT_EQ(packet.tag, Tag("+mgm"));
    EXPECT_TRUE(packet.code.is_zero());
    // The password of the game never goes out.
    EXPECT_EQ(packet.body_text().find("secret"), std::string_view::npos);
    // Reads the encoded body back, with limits given here instead of the lobby's, and must get the
    // same fields in the same order. This covers empty values too, such as OPPARAM0.
    EXPECT_EQ(Fields::parse(packet.body, FieldLimits{100, 32, 1024}).value(), push.fields());
}

TEST(GamePush, AFullGameStillEncodes) {
    GameView game;
    game.id = 1;
    game.settings.min_size = 1;
    game.settings.max_size = 9;
    // Fills the game to its max_size of 9. With the host entry that makes ten entries, one more
    // than the setting allows for players.
    for (std::uint32_t user = 1; user <= 9; ++user) {
        game.players.push_back(player(fmt::format("p{}", user), user));
    }
    const auto fields =
        GamePush{game, GameHost{UserId{kGameHostUserId}, IpAddress::v4({127, 0, 0, 1})}}.fields();
    // Fifteen fields describe the game and each of the ten entries adds seven, so 85 in all. A
    // field added to either part has to be counted here.
    EXPECT_EQ(fields.size(), 15u + 10u * 7u);
    EXPECT_EQ(fields.get("COUNT"), "10");
    // The host entry takes index 0, so the ninth player has index 9, and its last field closes the
    // list.
    EXPECT_EQ(fields.get("OPFLAG9"), "0");
}

TEST(GameReply, EmptyListWithTheCode) {
    const Packet reply = game_reply(Tag("gsea"));
    EXPECT_EQ(reply.tag, Tag("gsea"));
    EXPECT_TRUE(reply.code.is_zero());
    // A reply without fields is still a field list, so its body is the single NUL and not zero
    // bytes long.
    EXPECT_EQ(reply.body, std::vector<std::uint8_t>{0});
    EXPECT_EQ(game_reply(Tag("gpsc"), Tag("invp")).code, Tag("invp"));
}

// Bad settings and a request from someone who is not the host share "invp", so the code alone does
// not tell a client which of the two happened.
TEST(GameReply, DirectoryErrorCodes) {
    EXPECT_EQ(game_error_code(GameError::AlreadyInGame), Tag("ingm"));
    EXPECT_EQ(game_error_code(GameError::BadSettings), Tag("invp"));
    EXPECT_EQ(game_error_code(GameError::NotHost), Tag("invp"));
    EXPECT_EQ(game_error_code(GameError::NoGame), Tag("nfnd"));
}

}  // namespace
