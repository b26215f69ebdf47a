// Games in the running lobby: creating one, a second player's quick match pushed to the host,
// settings and kicks with their notices on standard error, leaving, and the players who remain
// when someone's connection ends. Servers on 127.0.6.40 to 127.0.6.49.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/lobby_server.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The OPID0 that expected_push() gives the server's own entry. Players' entries start at OPID1 and
// carry their user IDs.
constexpr std::uint32_t kHostEntryId = 2147418112;

// Keeps the order and any repeated key, so a comparison with a written list checks both. A packet
// whose fields can't be read gives an empty list, which fails the comparison without a crash.
Items items_of(const Packet& packet) {
    Items items;
    if (auto fields = fields_of(packet)) {
        for (const auto& item : fields->items()) {
            items.emplace_back(item.key, item.value);
        }
    }
    return items;
}

// Reply codes are of type Tag as well, so this serves for both a packet's tag and its code.
std::string tag_text(const Tag& tag) { return tag.to_string(); }

// What one player's entry in a "+mgm" must show. params and flags are what the player sent as
// USERPARAMS and USERFLAGS when creating or joining the game.
struct Seat {
    std::uint32_t id;
    std::string name;
    std::string params;
    std::uint32_t flags;
};

// The tests fill this by position, so the order of the members matters: swapping min and max, or
// custflags and sysflags, would still compile and give wrong expectations.
struct Game {
    std::string id;
    std::string name;
    std::string params;
    std::uint32_t custflags = 0;
    std::uint32_t sysflags = 0;
    bool priv = false;
    unsigned min = 2;
    unsigned max = 4;
    std::uint32_t seed = 0;
};

// The "+mgm" a game with these players must give, the server's own entry first.
Items expected_push(const Game& game, const std::vector<Seat>& seats, const std::string& server_address) {
    // The list is compared in order and in full, so an extra, missing or moved field fails the
    // test. seats must not be empty, since the first seat is the host named in GPSHOST. COUNT
    // includes the server's entry: two players give "3".
    Items items{
        {"IDENT", game.id},
        {"NAME", game.name},
        {"HOST", "@brobot" + game.id},
        {"GPSHOST", seats.front().name},
        {"PARAMS", game.params},
        {"ROOM", "0"},
        {"CUSTFLAGS", std::to_string(game.custflags)},
        {"SYSFLAGS", std::to_string(game.sysflags)},
        {"COUNT", std::to_string(seats.size() + 1)},
        {"PRIV", game.priv ? "1" : "0"},
        {"MINSIZE", std::to_string(game.min)},
        {"MAXSIZE", std::to_string(game.max)},
        {"NUMPART", "1"},
        {"PARTSIZE0", std::to_string(game.max)},
        {"SEED", std::to_string(game.seed)},
    };
    // Appends the seven fields of one entry, numbered by its place. The same address is expected
    // in ADDR and LADDR.
    const auto entry = [&](std::size_t i, const std::string& id, const std::string& name, const std::string& address,
                           const std::string& params, std::uint32_t flags) {
        items.emplace_back(fmt::format("OPID{}", i), id);
        items.emplace_back(fmt::format("OPPO{}", i), name);
        items.emplace_back(fmt::format("ADDR{}", i), address);
        items.emplace_back(fmt::format("LADDR{}", i), address);
        items.emplace_back(fmt::format("OPPART{}", i), "0");
        items.emplace_back(fmt::format("OPPARAM{}", i), params);
        items.emplace_back(fmt::format("OPFLAG{}", i), std::to_string(flags));
    };
    entry(0, std::to_string(kHostEntryId), "@brobot" + game.id, server_address, "", 0);
    // Seats are in join order and move up by one, as entry 0 is the server's: the host is OPPO1,
    // the second player OPPO2. A player's address is derived from the user ID, not taken from the
    // connection.
    for (std::size_t i = 0; i < seats.size(); ++i) {
        entry(i + 1, std::to_string(seats[i].id), seats[i].name, virtual_address(seats[i].id), seats[i].params,
              seats[i].flags);
    }
    return items;
}

// A request that the directory accepts; created_game() holds the same values as they must come
// back, so change the two together. USERPARAMS and USERFLAGS belong to the creator's seat, not to
// the game.
Fields create_fields() {
    return Fields()
        .with("NAME", "Sunset_Cup")
        .with("PARAMS", "track:7,laps:3")
        .with("MINSIZE", "2")
        .with("MAXSIZE", "4")
        .with("CUSTFLAGS", "1")
        .with("SYSFLAGS", "64")
        .with("PRIV", "0")
        .with("SEED", "12345")
        .with("USERPARAMS", "car:12")
        .with("USERFLAGS", "5");
}

// The game ID is chosen by the server, so the caller passes the one it read from "+who".
Game created_game(std::string id) {
    return Game{std::move(id), "Sunset_Cup", "track:7,laps:3", 1, 64, false, 2, 4, 12345};
}

// Sends no CUSTFLAGS, SYSFLAGS or PRIV. The test expects both flags to be 0 afterwards, so fields
// left out are not carried over from the creation.
Fields settings_fields(const std::string& game) {
    return Fields()
        .with("IDENT", game)
        .with("NAME", "Sunset_Cup_2")
        .with("PARAMS", "track:9")
        .with("MINSIZE", "2")
        .with("MAXSIZE", "6")
        .with("SEED", "99");
}

// A kick goes out under the same tag as new settings, "gset", but carries no IDENT: the server
// takes the game from the player who sends it.
Fields kick_fields(std::string_view name, std::string_view reason = "0") {
    return Fields().with("KICK", name).with("KICK_REASON", reason);
}

// The three packets of a successful "gpsc" or "gqwk": the reply, "+who" with the game, "+mgm".
struct Joined {
    Packet reply;
    Packet who;
    Packet push;
};

// Takes the next three packets whatever their tags, so the client must have no unread packet left,
// such as a "+mgm" about another player; it would be taken for the reply. The order is kept so
// that the test can check each tag.
std::optional<Joined> join(LobbyClient& client, Tag tag, const Fields& fields) {
    if (!client.send(tag, fields)) {
        return std::nullopt;
    }
    auto reply = client.receive();
    auto who = client.receive();
    auto push = client.receive();
    // A refused request brings a reply and no game, so the later receives come back empty and the
    // caller sees nullopt instead of a half-filled result.
    if (!reply || !who || !push) {
        return std::nullopt;
    }
    return Joined{std::move(*reply), std::move(*who), std::move(*push)};
}

// Gives nullopt both when no "+mgm" came and when it lacks the key. It therefore suits comparisons
// with a value; to check that a key is absent, the tests receive the packet and assert it first.
std::optional<std::string> push_field(LobbyClient& client, std::string_view key) {
    const auto push = client.receive(Tag("+mgm"));
    if (!push) {
        return std::nullopt;
    }
    return field_of(*push, key);
}

class GameProgram : public LobbyProgramTest {};

TEST_F(GameProgram, CreateQuickMatchSettingsKickLeaveAndDisconnect) {
    // Third_Cal has an account from the start but enters near the end, so the counts until then
    // concern two players.
    start(40, {{"Host_Ana", "host-ana-secret-40"},
               {"Guest_Ben", "guest-ben-secret-41"},
               {"Third_Cal", "third-cal-secret-42"}});
    ASSERT_TRUE(started());
    auto ana = enter("Host_Ana", "host-ana-secret-40");
    auto ben = enter("Guest_Ben", "guest-ben-secret-41");
    ASSERT_TRUE(ana && ben);
    const std::string server_address = bind().to_string();

    // "gpsc": the reply, "+who" with the new game, and the game with the server's entry first.
    const auto created = join(ana->client, Tag("gpsc"), create_fields());
    ASSERT_TRUE(created) << ana->client.end_reason();
    EXPECT_EQ(tag_text(created->reply.tag), "gpsc");
    EXPECT_TRUE(created->reply.code.is_zero()) << tag_text(created->reply.code);
    EXPECT_EQ(created->reply.body_text(), std::string_view("\0", 1));
    ASSERT_EQ(tag_text(created->who.tag), "+who");
    // The ID is needed for all later expectations. The assertion also keeps an empty string from
    // std::stoul below, which would throw.
    const std::string game_id = field_of(created->who, "G").value_or("");
    ASSERT_FALSE(game_id.empty());
    EXPECT_EQ(items_of(created->who),
              (Items{{"I", std::to_string(ana->id)}, {"N", "Host_Ana"}, {"G", game_id}}));
    ASSERT_EQ(tag_text(created->push.tag), "+mgm");
    const Game game = created_game(game_id);
    const Seat ana_seat{ana->id, "Host_Ana", "car:12", 5};
    EXPECT_EQ(items_of(created->push), expected_push(game, {ana_seat}, server_address));
    EXPECT_EQ(field_of(created->push, "ADDR1"), virtual_address(ana->id));

    // A quick match finds the game; the host hears of it without asking.
    const auto joined = join(ben->client, Tag("gqwk"), Fields().with("USERPARAMS", "car:3").with("USERFLAGS", "2"));
    ASSERT_TRUE(joined) << ben->client.end_reason();
    EXPECT_EQ(tag_text(joined->reply.tag), "gqwk");
    EXPECT_TRUE(joined->reply.code.is_zero()) << tag_text(joined->reply.code);
    EXPECT_EQ(field_of(joined->who, "G"), game_id);
    const Seat ben_seat{ben->id, "Guest_Ben", "car:3", 2};
    EXPECT_EQ(items_of(joined->push), expected_push(game, {ana_seat, ben_seat}, server_address));
    // Reading this push also clears it away, so that the next "+mgm" taken from Ana's connection
    // is the one for the new settings.
    const auto told = ana->client.receive(Tag("+mgm"), 2s);
    ASSERT_TRUE(told) << ana->client.end_reason();
    EXPECT_EQ(items_of(*told), expected_push(game, {ana_seat, ben_seat}, server_address));

    // New settings reach every player, the host included.
    const auto changed = ana->client.request(Tag("gset"), settings_fields(game_id));
    ASSERT_TRUE(changed) << ana->client.end_reason();
    EXPECT_TRUE(changed->code.is_zero()) << tag_text(changed->code) << server().err();
    // The reply and the error output reach the test by separate ways, so the line is waited for
    // instead of looked up once.
    EXPECT_TRUE(wait_for_err_count(fmt::format("game {}: user {} changed the settings\n", game_id, ana->id), 1))
        << server().err();
    // Custom flags 1 and system flags 64 have become 0, since settings_fields() does not send
    // them. The seats stay as they were.
    const Game renamed{game_id, "Sunset_Cup_2", "track:9", 0, 0, false, 2, 6, 99};
    for (auto* player : {&*ana, &*ben}) {
        const auto push = player->client.receive(Tag("+mgm"), 2s);
        ASSERT_TRUE(push) << player->name << ": " << player->client.end_reason();
        EXPECT_EQ(items_of(*push), expected_push(renamed, {ana_seat, ben_seat}, server_address)) << player->name;
    }

    // Refused changes answer "invp" and say why on standard error.
    struct Refused {
        LobbyPlayer* player;
        Fields fields;
        std::string reason;
    };
    // A number that no game here has, as the test creates a single one: game 1 would give 1001.
    const std::string other_game = std::to_string(std::stoul(game_id) + 1000);
    // None of these may change the game, because the kick below needs Ben still in it. "guest_ben"
    // shows that a kick wants the name in its exact capitals, and MINSIZE 7 is above the MAXSIZE
    // of 6 in settings_fields().
    const Refused refusals[] = {
        {&*ana, settings_fields(other_game), "not in game " + other_game},
        {&*ben, settings_fields(game_id), "not the session host"},
        {&*ben, kick_fields("Host_Ana"), "not the session host"},
        {&*ana, kick_fields("Host_Ana"), "cannot kick oneself"},
        {&*ana, kick_fields("guest_ben"), "no such player in the game"},
        {&*ana, replaced(settings_fields(game_id), "MINSIZE", "7"), "bad game settings"},
        {&*ana, without(settings_fields(game_id), "IDENT"), "missing field IDENT"},
    };
    for (const auto& r : refusals) {
        // A refused "gset" is answered and leaves the connection open, so the same two players can
        // go through the whole table.
        const auto reply = r.player->client.request(Tag("gset"), r.fields);
        ASSERT_TRUE(reply) << r.reason << ": " << r.player->client.end_reason();
        EXPECT_EQ(tag_text(reply->code), "invp") << r.reason;
        EXPECT_EQ(reply->body_text(), std::string_view("\0", 1)) << r.reason;
        EXPECT_TRUE(wait_for_err_count(fmt::format("gset from user {} refused: {}\n", r.player->id, r.reason), 1))
            << r.reason << "\n" << server().err();
    }

    // A kick: the kicked player is told it is in no game, the host sees the game without it.
    const auto kicked = ana->client.request(Tag("gset"), kick_fields("Guest_Ben", "3"));
    ASSERT_TRUE(kicked) << ana->client.end_reason();
    EXPECT_TRUE(kicked->code.is_zero()) << tag_text(kicked->code);
    EXPECT_TRUE(wait_for_err_count(
        fmt::format("game {}: user {} kicked user {} (reason 3)\n", game_id, ana->id, ben->id), 1))
        << server().err();
    const auto notice = ben->client.receive(Tag("+who"), 2s);
    ASSERT_TRUE(notice) << ben->client.end_reason();
    // The missing G is what says "in no game".
    EXPECT_EQ(items_of(*notice), (Items{{"I", std::to_string(ben->id)}, {"N", "Guest_Ben"}}));
    // The server's entry and Ana make 2. Had a refused change been pushed to her, its count of 3
    // would be read here.
    EXPECT_EQ(push_field(ana->client, "COUNT"), "2");

    // Back in, then out by "glea".
    ASSERT_TRUE(join(ben->client, Tag("gqwk"), Fields()));
    EXPECT_EQ(push_field(ana->client, "COUNT"), "3");
    // Sent without waiting for a tag, since two packets answer it and their order, "glea" and then
    // "+who", is part of the check.
    ASSERT_TRUE(ben->client.send(Tag("glea"), Fields()));
    const auto left = ben->client.receive();
    const auto who = ben->client.receive();
    ASSERT_TRUE(left && who) << ben->client.end_reason();
    EXPECT_EQ(tag_text(left->tag), "glea");
    EXPECT_TRUE(left->code.is_zero());
    EXPECT_EQ(tag_text(who->tag), "+who");
    EXPECT_EQ(field_of(*who, "G"), std::nullopt);
    const auto after_leave = ana->client.receive(Tag("+mgm"), 2s);
    ASSERT_TRUE(after_leave);
    EXPECT_EQ(field_of(*after_leave, "COUNT"), "2");
    // Ben's entry must be gone altogether, not left behind empty.
    EXPECT_EQ(field_of(*after_leave, "OPPO2"), std::nullopt);

    // Three players; when the host's connection ends, the others see the game handed on in join
    // order.
    ASSERT_TRUE(join(ben->client, Tag("gqwk"), Fields()));
    auto cal = enter("Third_Cal", "third-cal-secret-42");
    ASSERT_TRUE(cal);
    // The server's entry and three players make 4.
    const auto cal_joined = join(cal->client, Tag("gqwk"), Fields());
    ASSERT_TRUE(cal_joined);
    EXPECT_EQ(field_of(cal_joined->push, "COUNT"), "4");
    ana->client.close();
    for (auto* player : {&*ben, &*cal}) {
        std::optional<Packet> push;
        // Skip the updates from before the host left.
        do {
            // Ben still has the push for Cal's arrival unread, with COUNT 4. After Ana has gone
            // the count is 3. A push that stays away ends the loop too, and the assertion below
            // then fails.
            push = player->client.receive(Tag("+mgm"), 3s);
        } while (push && field_of(*push, "COUNT") != "3");
        ASSERT_TRUE(push) << player->name << ": " << player->client.end_reason();
        EXPECT_EQ(field_of(*push, "GPSHOST"), "Guest_Ben") << player->name;
        // The entries close up: Ben moves from OPPO2 to OPPO1 and Cal from OPPO3 to OPPO2. Cal's
        // address still follows the user ID, not the new place.
        EXPECT_EQ(field_of(*push, "OPPO1"), "Guest_Ben") << player->name;
        EXPECT_EQ(field_of(*push, "OPPO2"), "Third_Cal") << player->name;
        EXPECT_EQ(field_of(*push, "ADDR2"), virtual_address(cal->id)) << player->name;
        EXPECT_EQ(field_of(*push, "OPPO3"), std::nullopt) << player->name;
    }
}

TEST_F(GameProgram, ReplyCodesOfTheDirectory) {
    start(41, {{"Solo_Dee", "solo-dee-secret-43"}, {"Pair_Eve", "pair-eve-secret-44"}});
    ASSERT_TRUE(started());
    auto dee = enter("Solo_Dee", "solo-dee-secret-43");
    auto eve = enter("Pair_Eve", "pair-eve-secret-44");
    ASSERT_TRUE(dee && eve);

    // No game to join.
    const auto none = dee->client.request(Tag("gqwk"), Fields());
    ASSERT_TRUE(none) << dee->client.end_reason();
    EXPECT_EQ(tag_text(none->code), "nfnd");
    EXPECT_EQ(none->body_text(), std::string_view("\0", 1));

    // Leaving when in no game still answers, with "+who" and no game.
    ASSERT_TRUE(dee->client.send(Tag("gdel"), Fields()));
    const auto gdel = dee->client.receive();
    const auto who = dee->client.receive();
    ASSERT_TRUE(gdel && who);
    EXPECT_EQ(tag_text(gdel->tag), "gdel");
    EXPECT_TRUE(gdel->code.is_zero());
    EXPECT_EQ(items_of(*who), (Items{{"I", std::to_string(dee->id)}, {"N", "Solo_Dee"}}));

    // Sizes the directory refuses.
    const auto bad = dee->client.request(Tag("gpsc"), replaced(create_fields(), "MINSIZE", "0"));
    ASSERT_TRUE(bad) << dee->client.end_reason();
    EXPECT_EQ(tag_text(bad->code), "invp");

    // In a game already.
    const auto first = join(dee->client, Tag("gpsc"), create_fields());
    ASSERT_TRUE(first);
    const std::string first_id = field_of(first->who, "G").value_or("");
    // A quick match from inside a game is refused, while the "gpsc" sent below from the same
    // position goes through.
    const auto busy = dee->client.request(Tag("gqwk"), Fields());
    ASSERT_TRUE(busy);
    EXPECT_EQ(tag_text(busy->code), "ingm");

    // Eve joins; a new "gpsc" by the host leaves the old game, which Eve then holds alone.
    ASSERT_TRUE(join(eve->client, Tag("gqwk"), Fields()));
    // Dee must read the push about Eve's arrival before the next join(), which would otherwise
    // take it for the reply.
    EXPECT_EQ(push_field(dee->client, "COUNT"), "3");
    const auto second = join(dee->client, Tag("gpsc"), replaced(create_fields(), "PRIV", "1"));
    ASSERT_TRUE(second);
    const std::string second_id = field_of(second->who, "G").value_or("");
    EXPECT_NE(second_id, first_id);
    EXPECT_EQ(field_of(second->push, "COUNT"), "2");
    EXPECT_EQ(field_of(second->push, "PRIV"), "1");
    const auto alone = eve->client.receive(Tag("+mgm"), 2s);
    ASSERT_TRUE(alone);
    EXPECT_EQ(field_of(*alone, "IDENT"), first_id);
    // The server's entry and Eve: the old game lives on without its creator, and Eve becomes its
    // host.
    EXPECT_EQ(field_of(*alone, "COUNT"), "2");
    EXPECT_EQ(field_of(*alone, "GPSHOST"), "Pair_Eve");

    // Cancelling a search is answered and changes nothing.
    const auto cancel = dee->client.request(Tag("gsea"), Fields().with("CANCEL", "1"));
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->code.is_zero());

    // With FORCE_LEAVE=1 the player leaves its private game first and finds Eve's.
    const auto forced = join(dee->client, Tag("gqwk"), Fields().with("FORCE_LEAVE", "1"));
    ASSERT_TRUE(forced) << dee->client.end_reason();
    EXPECT_TRUE(forced->reply.code.is_zero()) << tag_text(forced->reply.code);
    EXPECT_EQ(field_of(forced->who, "G"), first_id);
    EXPECT_EQ(field_of(forced->push, "GPSHOST"), "Pair_Eve");
    EXPECT_EQ(field_of(forced->push, "OPPO2"), "Solo_Dee");
}

}  // namespace
