// A game client's way through the running server: the redirector, the lobby's handshake,
// sign-up, the three logins, the persona, the settings store, every refusal of the lobby's
// dispatch and the throttles in front of the logins. Each test runs its own server on its own
// address in 127.0.6.1 to 127.0.6.39 (clients from the same address, or 100 above it), and the
// fixture checks at the end that no password, token or session key reached the server's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/lobby_server.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Order and repeated keys are kept, so comparing with a written list is strict. Unreadable fields
// give an empty list and a failed comparison rather than a crash.
Items items_of(const Packet& packet) {
    Items items;
    if (auto fields = fields_of(packet)) {
        for (const auto& item : fields->items()) {
            items.emplace_back(item.key, item.value);
        }
    }
    return items;
}

// For packets with values that differ on each run, such as tokens: their keys and the order of
// these can still be checked exactly.
std::vector<std::string> keys_of(const Packet& packet) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : items_of(packet)) {
        keys.push_back(key);
    }
    return keys;
}

// Used for reply codes too, which share the type Tag.
std::string tag_text(const Tag& tag) { return tag.to_string(); }

// Accepts lower-case digits and the exact length, nothing else. Callers turn a missing field into
// "", which fails here because of its length.
bool is_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// 64 hex digits that no server has issued.
std::string unknown_token(int salt) { return fmt::format("{:064x}", 0xfeedface00ull + static_cast<unsigned>(salt)); }

// Gives these tests their own suite name. The number passed to start() sets the last part of the
// server's address, so two tests must not use the same one.
class SessionProgram : public LobbyProgramTest {};

TEST_F(SessionProgram, FirstVisitGoesThroughTheRedirectorToSignUpAndLogIn) {
    start(1);
    ASSERT_TRUE(started());

    // The second argument is the client's own address. The limits on sign-ups and logins go by it,
    // which is why later tests connect from other addresses.
    auto directory = LobbyClient::connect(redirector(), bind());
    ASSERT_TRUE(directory) << directory.error().text;
    ASSERT_TRUE(directory->announce_cipher());
    const auto dir_reply = directory->directory();
    ASSERT_TRUE(dir_reply) << directory->end_reason();
    const auto address = field_of(*dir_reply, "ADDR");
    const auto port = field_of(*dir_reply, "PORT");
    // Asserted rather than expected, because both values are used below to reach the lobby.
    ASSERT_EQ(address, "127.0.6.1");
    ASSERT_EQ(port, "10901");
    directory->close();

    // Built from the redirector's answer and not from the fixture, so that the test goes where a
    // game client would be sent.
    const SocketAddress lobby_address{*IpAddress::parse_v4(*address), static_cast<std::uint16_t>(std::stoi(*port))};
    auto client = LobbyClient::connect(lobby_address, bind());
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(handshake(*client)) << client->end_reason();

    // The selection is echoed in its fixed key order, whatever the order sent, then MORE=0.
    const auto sele = client->request(Tag("sele"), Fields().with("ASYNC", "1").with("GAMES", "5").with("INGAME", "0"));
    ASSERT_TRUE(sele) << client->end_reason();
    EXPECT_TRUE(sele->code.is_zero());
    EXPECT_EQ(items_of(*sele), (Items{{"INGAME", "0"}, {"GAMES", "5"}, {"ASYNC", "1"}, {"MORE", "0"}}));

    const auto created = sign_up(*client, "Tarmac_Ace", "ace-of-tarmac-7731");
    ASSERT_TRUE(created) << client->end_reason();
    EXPECT_TRUE(created->code.is_zero()) << tag_text(created->code);
    EXPECT_EQ(items_of(*created), (Items{{"NAME", "Tarmac_Ace"}}));

    // Logging in by password with the name in other capitals gives the stored spelling back.
    const auto auth = log_in(*client, "tarmac_ace", "ace-of-tarmac-7731");
    ASSERT_TRUE(auth) << client->end_reason();
    EXPECT_TRUE(auth->code.is_zero()) << tag_text(auth->code);
    // The token is random, so the keys are compared as a list and the token is checked for its
    // form.
    EXPECT_EQ(keys_of(*auth), (std::vector<std::string>{"NAME", "ADDR", "PERSONAS", "TOKEN"}));
    EXPECT_EQ(field_of(*auth, "NAME"), "Tarmac_Ace");
    EXPECT_EQ(field_of(*auth, "ADDR"), "127.0.6.1");
    EXPECT_EQ(field_of(*auth, "PERSONAS"), "Tarmac_Ace");
    EXPECT_TRUE(is_hex(field_of(*auth, "TOKEN").value_or(""), 64)) << field_of(*auth, "TOKEN").value_or("");

    // The packet dump shows the keys of sign-up and log-in packets, never their values.
    const std::string out = server().out();
    EXPECT_NE(out.find(fmt::format("] connection from {}\n", client->local_address())), std::string::npos) << out;
    // The text must match up to the line's end, so a value printed among the keys or after them
    // would break the match.
    EXPECT_NE(out.find("  fields: VERS SKU SLUS SDKVERS BUILDDATE MAIL GEND SPAM BORN FROM LANG LOGD ENTL NAME MAC "
                       "PASS (values not logged)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  fields: NAME ADDR PERSONAS TOKEN (values not logged)\n"), std::string::npos) << out;
}

TEST_F(SessionProgram, HandshakeStepsCountInAnyOrder) {
    start(2);
    ASSERT_TRUE(started());
    enum class Step { Addr, Skey, Config };
    std::vector<Step> order{Step::Addr, Step::Config, Step::Skey};
    // next_permutation goes upwards and stops after the highest order. The list above is the
    // second lowest, as Skey comes before Config in the enum, so without the sort one of the six
    // orders would be left out.
    std::ranges::sort(order);
    do {
        // Each order needs a new connection, since a handshake step sent twice on one connection
        // is refused as repeated.
        auto client = connect();
        ASSERT_TRUE(client);
        for (const Step step : order) {
            switch (step) {
                case Step::Addr:
                    // No reply is awaited, because the server sends none to "addr".
                    ASSERT_TRUE(client->send_addr());
                    break;
                case Step::Skey:
                    ASSERT_TRUE(client->request_session_key()) << client->end_reason();
                    // Hands the key to the fixture, which looks for it in the server's output at
                    // the end. A key not handed over would escape that check.
                    remember_session_key(*client);
                    break;
                case Step::Config: {
                    const auto config = client->request_client_config();
                    ASSERT_TRUE(config) << client->end_reason();
                    EXPECT_TRUE(config->code.is_zero());
                    // The length is given because a string view made from "\0" alone would end at
                    // the NUL and be empty.
                    EXPECT_EQ(config->body_text(), std::string_view("\0", 1));
                    break;
                }
            }
        }
        // The lobby takes "sele" after a complete handshake, so an answer shows that all three
        // steps counted in this order.
        const auto sele = client->request(Tag("sele"), sele_fields());
        EXPECT_TRUE(sele) << client->end_reason();
    } while (std::ranges::next_permutation(order).found);

    // News items may be asked before the handshake and do not count towards it.
    auto client = connect();
    ASSERT_TRUE(client);
    const auto item = client->request_news_item(8);
    ASSERT_TRUE(item) << client->end_reason();
    EXPECT_EQ(tag_text(item->code), "new8");
    const auto item_items = items_of(*item);
    ASSERT_EQ(item_items.size(), 4u);
    EXPECT_EQ(item_items[0], (std::pair<std::string, std::string>{"BUDDY_SERVER", "127.0.6.2"}));
    EXPECT_EQ(item_items[1], (std::pair<std::string, std::string>{"BUDDY_PORT", "13505"}));
    EXPECT_EQ(item_items[2], (std::pair<std::string, std::string>{"NEWS_URL", "http://127.0.6.2:17552/news"}));
    // The date depends on when the server started, so its key alone is checked.
    EXPECT_EQ(item_items[3].first, "NEWS_DATE");
    const auto other_item = client->request_news_item(3);
    ASSERT_TRUE(other_item);
    EXPECT_EQ(items_of(*other_item), (Items{{"SERVER", "valdrome-server"}}));
    // Two steps of the three; client.cfg is left out on purpose. If the news items above counted
    // in its place, the "sele" below would be answered.
    ASSERT_TRUE(client->send_addr());
    ASSERT_TRUE(client->request_session_key());
    remember_session_key(*client);
    ASSERT_TRUE(client->send(Tag("sele"), sele_fields()));
    EXPECT_TRUE(client->expect_closed());
    EXPECT_TRUE(wait_for_out_count("] sele rejected: before the handshake\n", 1)) << server().out();
}

TEST_F(SessionProgram, SignUpAnswersCreatedDuplicateBadNameAndBadPassword) {
    start(3, {{"Pit_Crew", "pit-crew-password-58"}});
    ASSERT_TRUE(started());
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(handshake(*client));

    // One sign-up attempt on the shared connection and the code it must bring.
    struct Case {
        std::string name;
        std::string password;
        std::optional<std::string> sent;  // the PASS value as sent, when not the scrambled password
        std::string code;                 // "" for created
    };
    // Five attempts are as many as one connection may make, so a further case needs another
    // connection. The order matters too: "Drifter" fails with an empty password first, which must
    // leave the name free for the last case.
    const Case cases[] = {
        {"pit_crew", "another-pit-password-1", std::nullopt, "dupl"},
        {"ab", "short-name-password-22", std::nullopt, "bnam"},
        {"Drifter", "", std::nullopt, "bpas"},  // decodes to an empty password
        // A password that does not decode decides before the bad name.
        {"ab", "", "~garbage-that-is-no-scramble", "bpas"},
        {"Drifter", "first-drifter-pass-44", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // A case with its own PASS value goes out as it stands; the others let sign_up() scramble
        // the password with the connection's session key.
        const auto reply = c.sent ? client->request(Tag("acct"), acct_fields(c.name, *c.sent))
                                  : sign_up(*client, c.name, c.password);
        ASSERT_TRUE(reply) << c.name << ": " << client->end_reason();
        if (c.code.empty()) {
            EXPECT_TRUE(reply->code.is_zero()) << c.name << ": " << tag_text(reply->code);
            // The reply names the account in the spelling that was sent.
            EXPECT_EQ(items_of(*reply), (Items{{"NAME", c.name}}));
        } else {
            EXPECT_EQ(tag_text(reply->code), c.code) << c.name;
            EXPECT_EQ(reply->body_text(), std::string_view("\0", 1)) << c.name;
        }
    }

    // Signing up does not log in.
    auto second = connect();
    ASSERT_TRUE(second);
    ASSERT_TRUE(handshake(*second));
    const auto made = sign_up(*second, "Drifter_Two", "second-drifter-pass-55");
    ASSERT_TRUE(made && made->code.is_zero()) << second->end_reason();
    // "hchk" is accepted from logged-in clients, so the closed connection shows that the sign-up
    // did not log in.
    ASSERT_TRUE(second->send(Tag("hchk"), Fields()));
    EXPECT_TRUE(second->expect_closed());
    EXPECT_TRUE(wait_for_out_count("] hchk rejected: not logged in\n", 1)) << server().out();

    // Duplicates gave their places back, so this address has made two accounts: one more is
    // allowed today, the next is refused.
    auto third = connect();
    ASSERT_TRUE(third);
    ASSERT_TRUE(handshake(*third));
    const auto last = sign_up(*third, "Drifter_Three", "third-drifter-pass-66");
    ASSERT_TRUE(last && last->code.is_zero()) << third->end_reason();
    // Sent without sign_up(), which would wait for a reply: the server closes the connection
    // instead. Drifter and Drifter_Two came first and Drifter_Three was the third account, so this
    // is the fourth from the address. The seeded Pit_Crew does not count.
    ASSERT_TRUE(third->send(Tag("acct"), acct_fields("Drifter_Four", pass_value(*third->session_key(), "x4"))));
    EXPECT_TRUE(third->expect_closed());
    EXPECT_TRUE(wait_for_out_count("] acct rejected: sign-up limit reached\n", 1)) << server().out();
    EXPECT_TRUE(wait_for_err_count("security: sign-up refused, limit reached: 127.0.6.3\n", 1)) << server().err();

    // Another address may still sign up, and the new accounts can log in.
    auto elsewhere = connect(test_address(103));
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(handshake(*elsewhere));
    const auto other = sign_up(*elsewhere, "Drifter_Four", "fourth-drifter-pass-77");
    ASSERT_TRUE(other && other->code.is_zero()) << elsewhere->end_reason();
    // The password is the one from the last case of the table, not the empty one that was refused
    // before it.
    const auto auth = log_in(*elsewhere, "Drifter", "first-drifter-pass-44");
    ASSERT_TRUE(auth) << elsewhere->end_reason();
    EXPECT_TRUE(auth->code.is_zero());
    EXPECT_EQ(field_of(*auth, "NAME"), "Drifter");
}

TEST_F(SessionProgram, LoginTokensAreFreshOnEverySuccessAndUsedOnce) {
    start(4, {{"Apex_Hunter", "apex-hunter-secret-19"}});
    ASSERT_TRUE(started());

    auto first = connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(handshake(*first));
    const auto by_password = log_in(*first, "Apex_Hunter", "apex-hunter-secret-19");
    ASSERT_TRUE(by_password && by_password->code.is_zero()) << first->end_reason();
    const std::string owner_token = field_of(*by_password, "TOKEN").value_or("");
    ASSERT_TRUE(is_hex(owner_token, 64));

    auto second = connect();
    ASSERT_TRUE(second);
    ASSERT_TRUE(handshake(*second));
    // This uses the owner's token up and brings its successor, next_token, which the companion
    // logins below rely on.
    const auto by_token = log_in_with_token(*second, owner_token);
    ASSERT_TRUE(by_token) << second->end_reason();
    ASSERT_TRUE(by_token->code.is_zero()) << tag_text(by_token->code);
    EXPECT_EQ(keys_of(*by_token), (std::vector<std::string>{"NAME", "ADDR", "PERSONAS", "TOKEN"}));
    EXPECT_EQ(field_of(*by_token, "NAME"), "Apex_Hunter");
    const std::string next_token = field_of(*by_token, "TOKEN").value_or("");
    EXPECT_TRUE(is_hex(next_token, 64));
    EXPECT_NE(next_token, owner_token);

    // The token was used up by that login.
    auto third = connect();
    ASSERT_TRUE(third);
    ASSERT_TRUE(handshake(*third));
    // On a new connection, because a second "auth" on a logged-in one is refused as "already
    // logged in". A used token gets the code "pass", the same answer as a wrong password.
    const auto reused = log_in_with_token(*third, owner_token);
    ASSERT_TRUE(reused) << third->end_reason();
    EXPECT_EQ(tag_text(reused->code), "pass");
    EXPECT_EQ(reused->body_text(), std::string_view("\0", 1));
    EXPECT_TRUE(wait_for_err_count("security: token login failed from 127.0.6.4\n", 1)) << server().err();

    // Companions: the owner's token with a player number, optionally a name of their own.
    auto companion = connect();
    ASSERT_TRUE(companion);
    ASSERT_TRUE(handshake(*companion));
    // A companion login takes the owner's token but does not use it up, so next_token serves for
    // player 2, for player 3 and then for the owner.
    const auto player_two = log_in_as_companion(*companion, next_token, 2);
    ASSERT_TRUE(player_two) << companion->end_reason();
    ASSERT_TRUE(player_two->code.is_zero()) << tag_text(player_two->code) << server().err();
    // Without a name of its own, a companion is called after the owner and its player number:
    // Apex_Hunter and 2 give Apex_Hunter-2.
    EXPECT_EQ(field_of(*player_two, "NAME"), "Apex_Hunter-2");
    EXPECT_EQ(field_of(*player_two, "PERSONAS"), "Apex_Hunter-2");
    const std::string companion_token = field_of(*player_two, "TOKEN").value_or("");
    EXPECT_TRUE(is_hex(companion_token, 64));
    // The companion's persona is its own name, not the owner's.
    const auto pers = companion->pick_persona("Apex_Hunter-2");
    ASSERT_TRUE(pers) << companion->end_reason();
    EXPECT_EQ(field_of(*pers, "PERS"), "Apex_Hunter-2");

    auto named = connect();
    ASSERT_TRUE(named);
    ASSERT_TRUE(handshake(*named));
    const auto player_three = log_in_as_companion(*named, next_token, 3, "Sidekick");
    ASSERT_TRUE(player_three && player_three->code.is_zero()) << named->end_reason();
    EXPECT_EQ(field_of(*player_three, "NAME"), "Sidekick");

    // Companion logins leave the owner's token valid.
    auto owner_again = connect();
    ASSERT_TRUE(owner_again);
    ASSERT_TRUE(handshake(*owner_again));
    // Must come after both companion logins: logging the owner in uses next_token up.
    const auto still_valid = log_in_with_token(*owner_again, next_token);
    ASSERT_TRUE(still_valid && still_valid->code.is_zero()) << owner_again->end_reason();
    EXPECT_EQ(field_of(*still_valid, "NAME"), "Apex_Hunter");

    // A companion's own token logs the companion in; a companion cannot own companions.
    auto companion_again = connect();
    ASSERT_TRUE(companion_again);
    ASSERT_TRUE(handshake(*companion_again));
    // A companion's token is used up by its login like any other, so the attempt below needs the
    // new one from this reply. With the old one it would fail for a different reason.
    const auto as_companion = log_in_with_token(*companion_again, companion_token);
    ASSERT_TRUE(as_companion && as_companion->code.is_zero()) << companion_again->end_reason();
    EXPECT_EQ(field_of(*as_companion, "NAME"), "Apex_Hunter-2");
    const std::string companion_next = field_of(*as_companion, "TOKEN").value_or("");

    auto nested = connect();
    ASSERT_TRUE(nested);
    ASSERT_TRUE(handshake(*nested));
    const auto refused = log_in_as_companion(*nested, companion_next, 2);
    ASSERT_TRUE(refused) << nested->end_reason();
    EXPECT_EQ(tag_text(refused->code), "pass");
    // Two lines are expected: this one gives the reason, the next one records the failure with the
    // address. The client learns neither, just the code "pass".
    EXPECT_TRUE(wait_for_err_count("companion login for player 2: account cannot own companions\n", 1))
        << server().err();
    EXPECT_TRUE(wait_for_err_count("security: companion login failed from 127.0.6.4\n", 1)) << server().err();
}

TEST_F(SessionProgram, PersonaPickAnswersPersThenWhoWithTheStoredSpelling) {
    start(5, {{"Night_Rider", "night-rider-secret-20"}});
    ASSERT_TRUE(started());
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(handshake(*client));
    ASSERT_TRUE(log_in(*client, "Night_Rider", "night-rider-secret-20"));
    // Sent without waiting for a tag, so that the two receives below see the packets in the order
    // of their arrival.
    ASSERT_TRUE(client->send(Tag("pers"), pers_fields("NIGHT_rider")));

    const auto pers = client->receive();
    ASSERT_TRUE(pers) << client->end_reason();
    ASSERT_EQ(tag_text(pers->tag), "pers");
    EXPECT_TRUE(pers->code.is_zero());
    EXPECT_EQ(keys_of(*pers), (std::vector<std::string>{"PERS", "LKEY", "RELAY", "LAST"}));
    EXPECT_EQ(field_of(*pers, "PERS"), "Night_Rider");
    EXPECT_TRUE(is_hex(field_of(*pers, "LKEY").value_or(""), 32));
    EXPECT_TRUE(is_hex(field_of(*pers, "RELAY").value_or(""), 32));
    // Both are 32 hex digits, so a server that sent one value twice would pass the two checks
    // before this one.
    EXPECT_NE(field_of(*pers, "LKEY"), field_of(*pers, "RELAY"));
    const std::string last = field_of(*pers, "LAST").value_or("");
    // Asserted first because std::stoull throws on text that does not start with a number.
    ASSERT_TRUE(std::regex_match(last, std::regex("[0-9]+"))) << last;
    EXPECT_GE(std::stoull(last), 1700000000ull);  // the news date: the server's start-up time

    const auto who = client->receive();
    ASSERT_TRUE(who) << client->end_reason();
    ASSERT_EQ(tag_text(who->tag), "+who");
    // The stored spelling again, with the account's user ID. There is no G, since the player is in
    // no game.
    EXPECT_EQ(items_of(*who), (Items{{"I", std::to_string(seeded_id(0))}, {"N", "Night_Rider"}}));

    // Exactly those two packets.
    EXPECT_FALSE(client->receive(300ms)) << tag_text(client->received().back().tag);
    // A connection that had ended would be silent as well, so it must still be open.
    EXPECT_FALSE(client->closed()) << client->end_reason();
}

TEST_F(SessionProgram, SettingsRoundTripAndStartAsASingleNul) {
    start(6, {{"Gear_Head", "gear-head-secret-21"}});
    ASSERT_TRUE(started());
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(handshake(*client));
    const auto auth = log_in(*client, "Gear_Head", "gear-head-secret-21");
    ASSERT_TRUE(auth && auth->code.is_zero());

    // Nothing has been saved yet: the answer is a success with a body of one NUL byte, not an
    // error.
    const auto empty = client->request(Tag("usld"), Fields());
    ASSERT_TRUE(empty) << client->end_reason();
    EXPECT_TRUE(empty->code.is_zero());
    EXPECT_EQ(empty->body_text(), std::string_view("\0", 1));

    // Encoded here and sent as raw bytes, so that what comes back can be compared byte for byte.
    // Building the string from iterators keeps any NUL inside it.
    const auto settings = Fields().with("CAM", "2").with("MUSIC", "off").with("HUD", "big map").encode();
    const std::string body(settings.begin(), settings.end());
    ASSERT_TRUE(client->send_body(Tag("ussv"), body));
    const auto saved = client->receive(Tag("ussv"));
    ASSERT_TRUE(saved) << client->end_reason();
    EXPECT_TRUE(saved->code.is_zero());
    EXPECT_EQ(saved->body_text(), std::string_view("\0", 1));

    const auto loaded = client->request(Tag("usld"), Fields());
    ASSERT_TRUE(loaded) << client->end_reason();
    EXPECT_EQ(loaded->body_text(), body);

    // Settings belong to the user, not to the connection.
    auto later = connect();
    ASSERT_TRUE(later);
    ASSERT_TRUE(handshake(*later));
    // The token from the first login brings in the same user on a second connection, without
    // another password check.
    const auto by_token = log_in_with_token(*later, field_of(*auth, "TOKEN").value_or(""));
    ASSERT_TRUE(by_token && by_token->code.is_zero()) << later->end_reason();
    const auto again = later->request(Tag("usld"), Fields());
    ASSERT_TRUE(again) << later->end_reason();
    EXPECT_EQ(again->body_text(), body);
}

// The state a refused request is sent in.
enum class State { Connected, Handshake, LoggedIn, Persona };

// One request that must be refused. The tables below fill it by position; before and code have
// defaults, so a case that sets code must also give before, if need be as {}.
struct Refusal {
    const char* what;
    State state;
    Tag tag;
    std::string body;  // the request body as sent
    // The text after " rejected: " in the server's output, up to the end of the line.
    std::string reason;
    std::vector<std::pair<Tag, std::string>> before = {};  // sent first, answered or not
    Tag code = kZeroCode;
};

// Turns fields into the raw body, so that encoded fields and bodies written by hand go through the
// same send_body() call.
std::string body_of(const Fields& fields) {
    const auto bytes = fields.encode();
    return {bytes.begin(), bytes.end()};
}

// Enough for "gpsc" to get past its parsing: with these it is refused for the missing persona, and
// without MINSIZE for the missing field.
Fields game_fields() {
    return Fields().with("NAME", "Refused_Cup").with("MINSIZE", "2").with("MAXSIZE", "4");
}

// Every refusal of the lobby's dispatch closes the connection without a reply and prints the
// request's tag, " rejected: " and the reason.
TEST_F(SessionProgram, EveryRefusalClosesTheConnectionWithItsLine) {
    start(7, {{"Rally_Owl", "rally-owl-secret-22"}});
    ASSERT_TRUE(started());
    // A body of one NUL byte. The count is needed, as a string made from the literal "\0" would be
    // empty.
    const std::string nul(1, '\0');
    const std::string addr = body_of(addr_fields(SocketAddress{bind(), 4000}));
    const std::string client_config = body_of(news_fields("client.cfg"));
    // The reason names what the tag itself requires, not the first step that is missing: "rent" on
    // a bare connection gives "not logged in", and "fflu" there gives "no persona picked". The
    // cases for "gpsc" and "glea" with bad fields show that these are parsed before the state is
    // looked at, so the other cases for them need bodies that parse.
    const std::vector<Refusal> cases = {
        {"sele before the handshake", State::Connected, Tag("sele"), body_of(sele_fields()), "before the handshake"},
        {"acct before the handshake", State::Connected, Tag("acct"), body_of(acct_fields("Someone", "x")),
         "before the handshake"},
        {"auth before the handshake", State::Connected, Tag("auth"), body_of(password_auth_fields("Rally_Owl", "x")),
         "before the handshake"},
        {"pers before log-in", State::Handshake, Tag("pers"), body_of(pers_fields("Rally_Owl")), "not logged in"},
        {"hchk before log-in", State::Handshake, Tag("hchk"), nul, "not logged in"},
        {"rent before log-in", State::Connected, Tag("rent"), nul, "not logged in"},
        {"slst before log-in", State::Handshake, Tag("slst"), nul, "not logged in"},
        {"rrlc before log-in", State::Handshake, Tag("rrlc"), nul, "not logged in"},
        {"pent before log-in", State::Handshake, Tag("pent"), nul, "not logged in"},
        {"ussv before log-in", State::Handshake, Tag("ussv"), body_of(Fields().with("A", "1")), "not logged in"},
        {"usld before log-in", State::Handshake, Tag("usld"), nul, "not logged in"},
        {"gset before log-in", State::Handshake, Tag("gset"), body_of(Fields().with("KICK", "Rally_Owl")),
         "not logged in"},
        {"gdel before log-in", State::Handshake, Tag("gdel"), nul, "not logged in"},
        {"glea before log-in", State::Connected, Tag("glea"), nul, "not logged in"},
        {"fget before a persona", State::Handshake, Tag("fget"), body_of(Fields().with("TAG", "F")),
         "no persona picked"},
        {"fupr before a persona", State::LoggedIn, Tag("fupr"), body_of(Fields().with("PRES", "1")),
         "no persona picked"},
        {"fupd before a persona", State::LoggedIn, Tag("fupd"), body_of(Fields().with("TAG", "F")),
         "no persona picked"},
        {"fflu before a persona", State::Connected, Tag("fflu"), body_of(Fields().with("TAG", "F")),
         "no persona picked"},
        {"gsea before a persona", State::LoggedIn, Tag("gsea"), body_of(Fields().with("CANCEL", "1")),
         "no persona picked"},
        {"gpsc before a persona", State::LoggedIn, Tag("gpsc"), body_of(game_fields()), "no persona picked"},
        {"gqwk before a persona", State::Handshake, Tag("gqwk"), nul, "no persona picked"},
        {"gpsc is parsed first", State::Connected, Tag("gpsc"), body_of(without(game_fields(), "MINSIZE")),
         "missing field MINSIZE"},
        {"glea is parsed first", State::Connected, Tag("glea"), body_of(Fields().with("SET", "2")),
         "invalid value in field SET"},
        {"unknown tag", State::Persona, Tag("xyzw"), nul, "unknown command"},
        {"redirector tag in the lobby", State::Connected, Tag("@dir"), body_of(dir_fields()), "unknown command"},
        {"second addr", State::Connected, Tag("addr"), addr, "repeated", {{Tag("addr"), addr}}},
        {"second skey", State::Handshake, Tag("skey"), body_of(skey_fields()), "repeated"},
        {"second client.cfg", State::Connected, Tag("news"), client_config, "repeated",
         {{Tag("news"), client_config}}},
        {"bad ADDR", State::Connected, Tag("addr"), body_of(replaced(addr_fields(SocketAddress{bind(), 1}), "ADDR",
                                                                     "10.0.0.01")),
         "invalid value in field ADDR"},
        {"bad news name", State::Connected, Tag("news"), body_of(news_fields("10")), "invalid value in field NAME"},
        {"skey with a code", State::Connected, Tag("skey"), body_of(skey_fields()), "unexpected code abcd", {},
         Tag("abcd")},
        {"auth with an unknown key", State::Handshake, Tag("auth"),
         body_of(password_auth_fields("Rally_Owl", "x").with("FOO", "1")), "unknown field FOO"},
        {"second auth", State::LoggedIn, Tag("auth"), body_of(password_auth_fields("Rally_Owl", "x")),
         "already logged in"},
        {"persona of another name", State::LoggedIn, Tag("pers"), body_of(pers_fields("Rally_Owls")),
         "not one of the account's personas"},
        {"second pers", State::Persona, Tag("pers"), body_of(pers_fields("Rally_Owl")), "persona already picked"},
        {"gsea without CANCEL=1", State::Persona, Tag("gsea"), body_of(Fields().with("CANCEL", "0")),
         "invalid value in field CANCEL"},
        {"fupd with another TAG", State::Persona, Tag("fupd"), body_of(Fields().with("TAG", "G")),
         "invalid value in field TAG"},
        {"keepalive answer with a bad TIME", State::Persona, Tag("~png"), body_of(Fields().with("TIME", "soon")),
         "invalid value in field TIME"},
    };

    // Logged-in states log in by the token of the login before, so that only the first costs a
    // password hash.
    std::string token;
    // A refusal closes the connection, so every case gets a new one and is brought to its state
    // step by step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect();
        ASSERT_TRUE(client) << client.error().text;
        // The states build on each other: LoggedIn and Persona go through the handshake as well.
        if (c.state != State::Connected) {
            ASSERT_TRUE(handshake(*client)) << client->end_reason();
        }
        if (c.state == State::LoggedIn || c.state == State::Persona) {
            // The first logged-in case finds the token empty and uses the password. Each login
            // uses its token up, so the new one is kept for the next case.
            const auto auth = token.empty() ? log_in(*client, "Rally_Owl", "rally-owl-secret-22")
                                            : log_in_with_token(*client, token);
            ASSERT_TRUE(auth && auth->code.is_zero()) << client->end_reason();
            token = field_of(*auth, "TOKEN").value_or("");
        }
        if (c.state == State::Persona) {
            ASSERT_TRUE(client->pick_persona("Rally_Owl")) << client->end_reason();
            // The persona is followed by "+who". It is read here so that it cannot arrive later
            // and be counted as an answer to the refused request.
            ASSERT_TRUE(client->receive(Tag("+who")));
        }
        for (const auto& [tag, body] : c.before) {
            ASSERT_TRUE(client->send_body(tag, body));
            // "addr" is answered by nothing, the rest by a packet of their own tag: waited for,
            // so that no late answer is taken for one to the refused request.
            if (!(tag == Tag("addr"))) {
                ASSERT_TRUE(client->receive(tag)) << client->end_reason();
            }
        }
        const std::string line = fmt::format("] {} rejected: {}\n", c.tag.to_string(), c.reason);
        // Counted before the request, so that a line printed by an earlier case cannot pass for
        // this one's.
        const std::size_t lines_before = occurrences(server().out(), line);
        const std::size_t received_before = client->received().size();
        ASSERT_TRUE(client->send_body(c.tag, c.body, c.code));
        // Waiting for the close comes first: a reply sent before it would have arrived by then and
        // would show in the count of packets.
        EXPECT_TRUE(client->expect_closed()) << "still open";
        EXPECT_EQ(client->received().size(), received_before) << "a refused request was answered";
        EXPECT_TRUE(wait_for_out_count(line, lines_before + 1)) << line << server().out();
    }
}

TEST_F(SessionProgram, TheSixthSignUpAndTheSixthLoginOnAConnectionAreRefused) {
    // No account is seeded; the one that exists later is made by the fourth attempt.
    start(9);
    ASSERT_TRUE(started());
    auto signing = connect();
    ASSERT_TRUE(signing);
    ASSERT_TRUE(handshake(*signing));
    // Refused and successful attempts count alike.
    const std::pair<std::string, std::string> attempts[] = {
        {"x!", "bad-name-attempt-one"}, {"Sixth_Sense", ""},           {"ab", "bad-name-attempt-three"},
        {"Sixth_Sense", "sixth-sense-secret-23"}, {"Sixth_Sense", "sixth-sense-secret-23"},
    };
    for (const auto& [name, password] : attempts) {
        const auto reply = sign_up(*signing, name, password);
        ASSERT_TRUE(reply) << name << ": " << signing->end_reason();
    }
    // "dupl" for the fifth attempt shows that the fourth did create the account.
    EXPECT_EQ(tag_text(signing->received().back().code), "dupl");
    const std::size_t received = signing->received().size();
    // The name and password are new and well formed, so nothing but the count stands against them.
    // sign_up() is not used, as no reply will come.
    ASSERT_TRUE(signing->send(Tag("acct"), acct_fields("Seventh_Son", pass_value(*signing->session_key(), "x7"))));
    EXPECT_TRUE(signing->expect_closed());
    EXPECT_EQ(signing->received().size(), received);
    EXPECT_TRUE(wait_for_out_count("] acct rejected: too many sign-up attempts\n", 1)) << server().out();

    // Five refused logins (names that are no account names cost no hash), then the sixth.
    auto logging = connect(test_address(109));
    ASSERT_TRUE(logging);
    ASSERT_TRUE(handshake(*logging));
    for (int i = 0; i < 5; ++i) {
        // The exclamation mark makes these names impossible, yet the answer is the same "pass"
        // that a wrong password gets, and each still counts as an attempt.
        const auto reply = log_in(*logging, fmt::format("bad!name{}", i), "not-a-real-password");
        ASSERT_TRUE(reply) << logging->end_reason();
        EXPECT_EQ(tag_text(reply->code), "pass");
    }
    const std::size_t logged = logging->received().size();
    // The name exists by now, but the count on the connection decides. This refusal closes the
    // connection, unlike the throttle in the next test, which answers "pass" and leaves it open.
    ASSERT_TRUE(logging->send(Tag("auth"), password_auth_fields("Sixth_Sense",
                                                                pass_value(*logging->session_key(), "x"))));
    EXPECT_TRUE(logging->expect_closed());
    EXPECT_EQ(logging->received().size(), logged);
    EXPECT_TRUE(wait_for_out_count("] auth rejected: too many login attempts\n", 1)) << server().out();
}

TEST_F(SessionProgram, FailedPasswordLoginsAreLoggedAndThenThrottled) {
    start(10, {{"Slip_Stream", "slip-stream-secret-24"}});
    ASSERT_TRUE(started());
    auto guessing = connect();
    ASSERT_TRUE(guessing);
    ASSERT_TRUE(handshake(*guessing));
    for (int i = 0; i < 5; ++i) {
        const auto reply = log_in(*guessing, "Slip_Stream", fmt::format("wrong-guess-number-{}", i));
        ASSERT_TRUE(reply) << guessing->end_reason();
        EXPECT_EQ(tag_text(reply->code), "pass");
    }
    // One line for the five: the other four are repeats within the minute, counted for its summary.
    EXPECT_TRUE(wait_for_err_count("security: login failed: Slip_Stream from 127.0.6.10\n", 1)) << server().err();

    // The fifth failure locks the address and the pair for a second: even the right password is
    // not tried now.
    auto owner = connect();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(handshake(*owner));
    const auto throttled = log_in(*owner, "slip_stream", "slip-stream-secret-24");
    ASSERT_TRUE(throttled) << owner->end_reason();
    EXPECT_EQ(tag_text(throttled->code), "pass");
    // The name as typed, since it names an account.
    EXPECT_TRUE(wait_for_err_count("security: login refused, throttled: slip_stream from 127.0.6.10\n", 1))
        << server().err();
    EXPECT_EQ(occurrences(server().err(), "security: login failed: Slip_Stream"), 1u) << server().err();

    // Names of no account are never written; other addresses are not throttled.
    auto elsewhere = connect(test_address(110));
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(handshake(*elsewhere));
    const auto ghost = log_in(*elsewhere, "Ghost_Driver", "ghost-driver-guess-1");
    ASSERT_TRUE(ghost);
    EXPECT_EQ(tag_text(ghost->code), "pass");
    EXPECT_TRUE(wait_for_err_count("security: login failed: (no such account) from 127.0.6.110\n", 1))
        << server().err();
    EXPECT_EQ(server().err().find("Ghost_Driver"), std::string::npos) << server().err();
    const auto right = log_in(*elsewhere, "Slip_Stream", "slip-stream-secret-24");
    ASSERT_TRUE(right) << elsewhere->end_reason();
    EXPECT_TRUE(right->code.is_zero()) << tag_text(right->code);
}

TEST_F(SessionProgram, FailedTokenLoginsThrottleTokenAndCompanionLoginsFromTheAddress) {
    start(11, {{"Turbo_Lag", "turbo-lag-secret-25"}});
    ASSERT_TRUE(started());
    const IpAddress home = test_address(111);
    auto owner = connect(home);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(handshake(*owner));
    const auto auth = log_in(*owner, "Turbo_Lag", "turbo-lag-secret-25");
    ASSERT_TRUE(auth && auth->code.is_zero()) << owner->end_reason();
    const std::string token = field_of(*auth, "TOKEN").value_or("");

    auto guessing = connect();
    ASSERT_TRUE(guessing);
    ASSERT_TRUE(handshake(*guessing));
    for (int i = 0; i < 5; ++i) {
        const auto reply = log_in_with_token(*guessing, unknown_token(i));
        ASSERT_TRUE(reply) << guessing->end_reason();
        EXPECT_EQ(tag_text(reply->code), "pass");
    }
    EXPECT_TRUE(wait_for_err_count("security: token login failed from 127.0.6.11\n", 1)) << server().err();

    auto by_token = connect();
    ASSERT_TRUE(by_token);
    ASSERT_TRUE(handshake(*by_token));
    const auto refused = log_in_with_token(*by_token, token);
    ASSERT_TRUE(refused) << by_token->end_reason();
    EXPECT_EQ(tag_text(refused->code), "pass");
    const auto companion = log_in_as_companion(*by_token, token, 2);
    ASSERT_TRUE(companion) << by_token->end_reason();
    EXPECT_EQ(tag_text(companion->code), "pass");
    EXPECT_TRUE(wait_for_err_count("security: token login refused, throttled: 127.0.6.11\n", 1)) << server().err();
    EXPECT_TRUE(wait_for_err_count("security: companion login refused, throttled: 127.0.6.11\n", 1))
        << server().err();

    // The throttled attempt did not use the token up.
    auto back_home = connect(home);
    ASSERT_TRUE(back_home);
    ASSERT_TRUE(handshake(*back_home));
    const auto accepted = log_in_with_token(*back_home, token);
    ASSERT_TRUE(accepted) << back_home->end_reason();
    EXPECT_TRUE(accepted->code.is_zero()) << tag_text(accepted->code);

    auto stranger = connect(home);
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(handshake(*stranger));
    const auto unknown = log_in_as_companion(*stranger, unknown_token(9), 4);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(tag_text(unknown->code), "pass");
    EXPECT_TRUE(wait_for_err_count("security: companion login failed from 127.0.6.111\n", 1)) << server().err();
}

}  // namespace
