/*
 * Drives lobby sessions by handing them request packets directly, with no socket or connection
 * thread, and checks the replies, rejections, mailbox pushes and standard-error lines. World holds
 * the in-memory services that several sessions share; Client wraps one session and keeps its
 * session key, so that passwords can be scrambled the way the game sends them. A request returns
 * its own replies at once, while its effects on other users wait in their mailboxes until pushes()
 * drains them, so many tests drain first and then assert on what the next step adds. Requests have
 * an order: handshake, log-in, persona, then games and friends; enter() runs the first three.
 * Dropping a Client's session ends the connection and sets off the clean-up that the last tests
 * examine.
 */
#include "lobby/session.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

#include "friends.hpp"
#include "lobby/encodings.hpp"
#include "lobby/friend_activity.hpp"
#include "throttle.hpp"
// The game's password scrambling, shared with the whole-program tests.
#include "client/password_scrambler.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using SessionKey = std::array<std::uint8_t, 16>;

const IpAddress kLocalPeer = IpAddress::v4({127, 0, 0, 1});
// Stands for the server in three places at once, so the tests expect it as BUDDY_SERVER, inside
// NEWS_URL and as ADDR0 of a game.
const IpAddress kPublicAddress = IpAddress::v4({192, 0, 2, 7});
// Differs from World's wall clock (1'800'000'000) so that a test can tell which of the two the
// LAST field was taken from.
constexpr std::uint64_t kNewsDate = 1'700'000'000;
constexpr std::string_view kMac = "$00041f8a2b3c";

using testing_support::TempDir;

// The token store of the server, except that issuing can be made to fail.
class FailableTokens final : public LoginTokenStore {
public:
    explicit FailableTokens(std::shared_ptr<LoginTokenStore> inner) : inner_(std::move(inner)) {}
    std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) override {
        if (fail_issue) {
            // Returns before the inner store is asked, so a failed issue leaves no token behind.
            // The text is expected again in the session's line "login token store error: disk
            // full".
            return std::unexpected(TokenError{"disk full"});
        }
        return inner_->issue(user, now);
    }
    std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) override {
        return inner_->redeem(token, now);
    }
    std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const override {
        return inner_->owner(token, now);
    }
    std::expected<void, TokenError> revoke(const LoginToken& token, std::uint64_t now) override {
        return inner_->revoke(token, now);
    }
    std::expected<void, TokenError> revoke_user(UserId user) override {
        return inner_->revoke_user(user);
    }
    std::vector<std::uint64_t> expiries(UserId user, std::uint64_t now) const override {
        return inner_->expiries(user, now);
    }

    // Read on each call, so a test may flip it while sessions are alive; they share this object
    // through World's services.
    bool fail_issue = false;

private:
    std::shared_ptr<LoginTokenStore> inner_;
};

// Deterministic entropy whose n-th draw from now can be made to fail.
class ScriptedEntropy final : public Entropy {
public:
    // Kept apart from the entropy object because the session owns that one through a unique_ptr.
    // The test holds on to this state and can schedule a failure at any later moment.
    struct State {
        FakeEntropy bytes;
        int draws = 0;
        // The number of the draw that fails, counted from 1 over the life of the session; empty
        // means none does. After two draws, fail_draw() stores 3 and fail_draw(1) stores 4.
        std::optional<int> failing_draw;

        // The draw after `later` more successful ones fails.
        void fail_draw(int later = 0) { failing_draw = draws + 1 + later; }
    };

    explicit ScriptedEntropy(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<void, IoError> fill(std::span<std::uint8_t> buffer) override {
        // The failing draw is counted too, so the number matches once and the next draw succeeds
        // without any reset. With two draws made and 4 stored, the third passes, the fourth fails
        // and the fifth passes. An empty failing_draw compares unequal to every count. The fake
        // bytes are not advanced by a failed draw.
        if (++state_->draws == state_->failing_draw) {
            return std::unexpected(IoError{IoKind::Other, "no randomness"});
        }
        return state_->bytes.fill(buffer);
    }

private:
    std::shared_ptr<State> state_;
};

// The account store of the server, except that creating can be made to fail inside the store.
class FailableAccounts final : public AccountStore {
public:
    explicit FailableAccounts(std::shared_ptr<AccountStore> inner) : inner_(std::move(inner)) {}
    std::expected<UserId, AccountError> create(const AccountName& name,
                                               std::string_view password) override {
        if (fail_create) {
            // An internal error stands for a fault of the store, not for a name that is taken. The
            // session turns it into a rejection with the text "account store error: disk full",
            // where a taken name gets a normal reply with the code "dupl".
            return std::unexpected(AccountError::internal("disk full"));
        }
        return inner_->create(name, password);
    }
    std::optional<VerifiedAccount> verify(const AccountName& name,
                                          std::string_view password) override {
        return inner_->verify(name, password);
    }
    std::optional<VerifiedAccount> find(UserId id) const override { return inner_->find(id); }
    std::optional<VerifiedAccount> find_by_name(const AccountName& name) const override {
        return inner_->find_by_name(name);
    }
    std::expected<void, AccountError> set_password(UserId id, std::string_view password) override {
        return inner_->set_password(id, password);
    }
    std::expected<VerifiedAccount, AccountError> companion(
        UserId owner, std::uint8_t player, const std::optional<AccountName>& desired) override {
        return inner_->companion(owner, player, desired);
    }
    std::vector<VerifiedAccount> companions_of(UserId owner) const override { return inner_->companions_of(owner); }

    bool fail_create = false;

private:
    std::shared_ptr<AccountStore> inner_;
};

// Builds a packet body from field text: the bytes followed by one zero terminator. An empty text
// gives the single byte 0, which is what the tests expect wherever a reply is an empty list.
std::vector<std::uint8_t> body_of(std::string_view fields) {
    std::vector<std::uint8_t> body(fields.begin(), fields.end());
    body.push_back(0);
    return body;
}

// Parses a reply under limits of its own, not the session's. A body that is no field list records
// a test failure and yields an empty list, so the caller carries on and sees its fields as absent
// instead of crashing.
Fields fields_of(const Packet& packet) {
    auto fields = Fields::parse(packet.body, FieldLimits{200, 32, 1024});
    EXPECT_TRUE(fields.has_value()) << "reply " << packet.tag.to_string() << " is no field list";
    return fields.value_or(Fields{});
}

// Returns "(absent)" for a key that is missing, which keeps it apart from a key with an empty
// value. The test on IPv6 peers compares against that text.
std::string field(const Packet& packet, std::string_view key) {
    return std::string(fields_of(packet).get(key).value_or("(absent)"));
}

std::vector<std::string> tags_of(const std::vector<Packet>& packets) {
    std::vector<std::string> tags;
    for (const auto& packet : packets) {
        tags.push_back(packet.tag.to_string());
    }
    return tags;
}

// A complete "acct" request in which the name and PASS vary. The pass must already be scrambled
// and escaped, as Client::pass() returns it; plain text would not decode under the session key.
std::string acct_body(std::string_view name, std::string_view pass) {
    return fmt::format(
        "VERS=1 SKU=PS2 SLUS=SLUS-1 SDKVERS=3 BUILDDATE=2004 MAIL=a@b.c GEND=M SPAM=NN "
        "BORN=19840229 FROM=US "
        "LANG=EN LOGD=0 ENTL=0 NAME={} MAC={} PASS={}",
        name, kMac, pass);
}

// Every shared service of the lobby, in memory, with fake time and entropy.
struct World {
    struct Options {
        // Lowered to 1 or 2 by the tests that want to reach the limit within the five sign-up
        // attempts one connection has.
        std::size_t signups_per_address = kSignupsPerAddress;
        // When false, the news handle stays empty: news item 8 then has two fields instead of
        // four, and LAST comes from the wall clock.
        bool published_news = true;
    };

    World() : World(Options{}) {}
    // Assembles the services from the bottom up: first the stores, then the wrappers and services
    // built on them, and last the handles that sessions copy. The activity, mailbox, game and
    // settings objects come from member initialisers, so they exist before this body runs and can
    // be passed to the relay and the friend service.
    explicit World(Options options) {
        // The cheapest Argon2id cost keeps the account tests fast; the session does not care.
        accounts = MemoryAccounts::open(dir.path() / "accounts.txt", account_entropy.boxed(),
                                        Argon2Cost{64, 1, 1})
                       .value();
        token_store = MemoryLoginTokens::open(dir.path() / "tokens.txt", wall->unix_seconds(),
                                              token_entropy.boxed())
                          .value();
        // Both handles are kept. Sessions go through the wrapper, whose issue can fail, while
        // tests use token_store to see what was really recorded.
        tokens = std::make_shared<FailableTokens>(token_store);
        failable_accounts = std::make_shared<FailableAccounts>(accounts);
        friend_store = MemoryFriends::open(dir.path() / "friends.txt").value();
        // The guard, the sign-up limit and the relay run on `clock`, which no test here advances.
        // A lockout or a used-up sign-up place therefore lasts until the test ends.
        guard = std::make_shared<LoginGuard>(kAddressThrottle, kAccountThrottle, clock.boxed());
        signups = SignupLimit::create(options.signups_per_address, kSignupsTotal, kSignupWindow,
                                      clock.boxed());
        relay = std::make_shared<Relay>(games, kRelayRateLimit, clock.boxed());
        friend_service =
            std::make_shared<FriendService>(accounts, friend_store, activity, mailboxes);

        if (options.published_news) {
            services.news = PublishedNews{kNewsDate, kPublicAddress, 17552};
        }
        // Sessions get the wrapper; add_account() and the friend service use the store behind it,
        // so setting fail_create affects sign-ups through a session and nothing else.
        services.accounts = failable_accounts;
        services.login_guard = guard;
        services.signup_limit = signups;
        services.login_tokens = tokens;
        services.wall_clock = wall;
        services.friends = friend_service;
        services.settings = settings;
        services.games = games;
        services.mailboxes = mailboxes;
        services.relay = relay;
        // The server's own entry in a game. It appears as OPID0 and ADDR0 in each game description
        // and takes up one of the MAXSIZE places.
        services.game_host = GameHost{UserId{kGameHostUserId}, kPublicAddress};
        services.buddy_address = kPublicAddress;
        services.buddy_port = 13505;
        // One log for every session, as the factory makes it, on a clock of its own (moving it
        // must not lift a throttle).
        services.security_log = std::make_shared<SecurityLog>(
            std::make_shared<FakeClock>(log_clock), [errors = errors](std::string_view line) { errors->emplace_back(line); });
    }

    // Creates the account straight in the store, with the plain password and no session, so it
    // uses up no sign-up attempt or place and leaves the guard untouched. A name that does not
    // parse or is already taken makes value() throw, which fails the test.
    UserId add_account(std::string_view name, std::string_view password) {
        return accounts->create(AccountName::parse(name).value(), password).value();
    }

    // Every standard-error line of every session, in order.
    std::string errors_text() const {
        std::string all;
        for (const auto& line : *errors) {
            all += line;
        }
        return all;
    }

    // Declared first and so destroyed last: the account, token and friend files live in it and
    // their stores go before it does.
    TempDir dir;
    FakeClock clock;
    // Moved by the tests that wait for a summary. The log is given a copy of this object, so it
    // works only because copies of a FakeClock share their time.
    FakeClock log_clock;
    FakeEntropy account_entropy;
    FakeEntropy token_entropy;
    // Seen by sessions as services.wall_clock and used when the token store is opened, so tokens
    // are issued and looked up at the same moment.
    std::shared_ptr<FakeWallClock> wall = std::make_shared<FakeWallClock>(1'800'000'000);
    std::shared_ptr<MemoryAccounts> accounts;
    std::shared_ptr<FailableAccounts> failable_accounts;
    std::shared_ptr<MemoryLoginTokens> token_store;
    std::shared_ptr<FailableTokens> tokens;
    std::shared_ptr<MemoryFriends> friend_store;
    std::shared_ptr<FriendActivity> activity = std::make_shared<FriendActivity>();
    std::shared_ptr<Mailboxes> mailboxes = std::make_shared<Mailboxes>();
    std::shared_ptr<GameDirectory> games = std::make_shared<GameDirectory>();
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::shared_ptr<LoginGuard> guard;
    std::shared_ptr<SignupLimit> signups;
    std::shared_ptr<Relay> relay;
    std::shared_ptr<FriendService> friend_service;
    LobbyServices services;
    // Declared last and so released first, but the sinks of the sessions and of the security log
    // hold shares of their own. A line written while a session or the log is being torn down still
    // has a vector to go to.
    std::shared_ptr<std::vector<std::string>> errors = std::make_shared<std::vector<std::string>>();
};

// One connection's session, driven request by request as the connection loop would.
class Client {
public:
    // The session copies world.services here. Flags set later in the shared wrappers reach it
    // through the pointers, but replacing a handle in world.services would affect only clients
    // made afterwards. The entropy state must exist by now, which is why `entropy` is declared
    // ahead of session_.
    explicit Client(World& world, IpAddress peer = kLocalPeer)
        : session_(std::make_unique<LobbySession>(
              world.services, peer, std::make_unique<ScriptedEntropy>(entropy),
              [errors = world.errors](std::string_view line) { errors->emplace_back(line); })) {}

    // Not to be called after disconnect(), which leaves session_ null. The same goes for each
    // method below that sends a request or drains the pushes.
    LobbySession& session() { return *session_; }
    // Ends the connection: the session is dropped.
    void disconnect() { session_.reset(); }

    // Returns the raw outcome, reply or rejection, for tests that accept either. The code is zero
    // unless a test wants to see "unexpected code".
    LobbySession::Reply send(Tag tag, std::string_view fields, Tag code = kZeroCode) {
        return session_->respond(Packet{tag, code, body_of(fields)});
    }

    // The replies of a request that must be answered.
    std::vector<Packet> ok(Tag tag, std::string_view fields = "") {
        // A rejection is recorded as a failure and turned into an empty list, so the test goes on.
        // Callers that index the result should check its size first, or be sure of the reply.
        auto reply = send(tag, fields);
        if (!reply) {
            ADD_FAILURE() << tag.to_string() << " " << fields << ": " << reply.error().to_string();
            return {};
        }
        return std::move(*reply);
    }

    // The first reply of a request that must be answered with at least one packet.
    Packet first(Tag tag, std::string_view fields = "") {
        auto replies = ok(tag, fields);
        if (replies.empty()) {
            ADD_FAILURE() << tag.to_string() << " " << fields << ": no reply";
            return Packet{};
        }
        return std::move(replies.front());
    }

    // The rejection text of a request that must be refused ("answered" if it was not).
    std::string refused(Tag tag, std::string_view fields = "", Tag code = kZeroCode) {
        // Only a Rejection counts as a refusal. A reply that says no through its code, such as
        // "pass", "dupl" or "invp", gives "answered" here and has to be checked with first() or
        // ok().
        auto reply = send(tag, fields, code);
        if (reply) {
            return "answered";
        }
        // A rejection has to carry the tag of the request it turns down; this holds for each
        // refusal tested through here.
        EXPECT_EQ(reply.error().tag, tag);
        return reply.error().message;
    }

    // Goes through the three steps and stores the session key, which pass() needs. It returns
    // nothing because the ASSERT macros require that. A failed one leaves this method only, and
    // the calling test continues.
    void handshake() {
        ASSERT_EQ(ok(Tag("addr"), "ADDR=10.0.0.2 PORT=3658").size(), 0u);
        const Packet reply = first(Tag("skey"), "SKEY=$5ac3a9f0d7e21b4c6f8091a2b3c4d5e6");
        // The key comes as "$" and 32 hex digits, which decode to 16 bytes; any other length would
        // not fill key_ and stops the handshake here.
        const auto key = decode_dollar_hex(field(reply, "SKEY"));
        ASSERT_TRUE(key && key->size() == 16);
        std::ranges::copy(*key, key_.begin());
        // The name matters: "client.cfg" completes the third step, while the numbered news items
        // are answered without counting towards the handshake.
        ASSERT_EQ(first(Tag("news"), "NAME=client.cfg").tag, Tag("news"));
        ASSERT_TRUE(session_->through_handshake());
    }

    const SessionKey& key() const { return key_; }

    // The PASS value the game sends for the password under this session's key.
    std::string pass(std::string_view password, std::string_view padding = " ") const {
        // Scrambles first and escapes second, so that the scrambled bytes can travel as a field
        // value. It uses key_, hence needs handshake() before it. A different session has a
        // different key, so a value made by one client is of no use to another.
        return testing_support::percent_escape(
            testing_support::scramble_password(key_, password, padding));
    }

    Packet sign_up(std::string_view name, std::string_view password) {
        return first(Tag("acct"), acct_body(name, pass(password)));
    }
    // A refused log-in is still a reply: the code is "pass" for a wrong password, an unknown name
    // and a throttled address alike, and zero on success. Each call uses up one of the
    // connection's five attempts.
    Packet log_in(std::string_view name, std::string_view password) {
        return first(Tag("auth"),
                     fmt::format("NAME={} PASS={} MAC={}", name, pass(password), kMac));
    }
    // Also serves companions: the owner's token followed by "-2", or by "-3-Kid" to ask for a
    // name, goes into the same TOKEN field.
    Packet log_in_with_token(std::string_view token) {
        return first(Tag("auth"), fmt::format("TOKEN={}", token));
    }

    // Handshake, password login and the persona: the "auth" reply.
    Packet enter(std::string_view name, std::string_view password) {
        // Needs an account that already exists. Afterwards the user has an open mailbox and a
        // relay ticket, so games and friend requests are accepted. It must be called once per
        // client, since the handshake steps cannot be repeated.
        handshake();
        Packet auth = log_in(name, password);
        EXPECT_TRUE(auth.code.is_zero()) << name;
        EXPECT_EQ(ok(Tag("pers"), fmt::format("PERS={}", name)).size(), 2u);
        return auth;
    }

    // Draining, not peeking: what one call returns is gone for the next. Tests call it, or
    // game_pushes(), just to discard what earlier steps queued.
    std::vector<Packet> pushes() { return session_->pushes(); }

    // Public so that a test can make a later draw fail. It is declared before session_ because
    // members are initialised in that order and the session's entropy is built from it.
    std::shared_ptr<ScriptedEntropy::State> entropy = std::make_shared<ScriptedEntropy::State>();

private:
    std::unique_ptr<LobbySession> session_;
    SessionKey key_{};
};

bool fd_readable(int fd) {
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    // The timeout of zero makes poll return at once, so this asks about the present moment and
    // cannot hang a test. Nothing pending gives 0 and an error gives -1; both read as false.
    return ::poll(&watched, 1, 0) == 1;
}

// Lays out a relay datagram by hand: "VRY1", the ticket's 16 bytes, two zero bytes, the
// destination in four bytes, two more zero bytes and a payload. The ticket arrives as the bare hex
// of the RELAY field, so the "$" that the decoder expects is put in front.
std::string relay_datagram(std::string_view ticket_hex, std::uint32_t destination) {
    const auto ticket = decode_dollar_hex(fmt::format("${}", ticket_hex)).value();
    std::string datagram = "VRY1";
    datagram.append(ticket.begin(), ticket.end());
    // The explicit length is needed: built from the literal alone, the string would end at its
    // first zero byte and nothing would be appended.
    datagram += std::string("\x00\x00", 2);
    // Writes the highest byte first. For 0x64400063 the shifts 24, 16, 8 and 0 give the bytes 64,
    // 40, 00 and 63.
    for (int shift = 24; shift >= 0; shift -= 8) {
        datagram += static_cast<char>((destination >> shift) & 0xFF);
    }
    datagram += std::string("\x00\x00", 2);
    datagram += "payload";
    return datagram;
}

// Shows whether the relay knows a ticket, without setting up a game. A known ticket gets as far as
// NotInSameGame, since nobody shares a game with that destination; one that was revoked or never
// registered stops at UnknownTicket.
std::expected<Forwarding, DropReason> relay_check(World& world, std::string_view ticket_hex) {
    const auto datagram = relay_datagram(ticket_hex, 0x64400063);
    return world.relay->handle(
        SocketAddress{IpAddress::v4({10, 0, 0, 9}), 4000},
        std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()));
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(LobbySessionHandshake, InAnyOrderAndNothingBeforeIt) {
    const std::array<std::pair<Tag, std::string_view>, 3> steps{{
        {Tag("addr"), "ADDR=10.0.0.2 PORT=+80"},
        {Tag("skey"), "SKEY=$00"},
        {Tag("news"), "NAME=client.cfg"},
    }};
    // Starts in ascending order so that next_permutation runs through all six orders before it
    // reports that none is left. Each order needs a fresh client because a step cannot be taken
    // back.
    std::array<int, 3> order{0, 1, 2};
    World world;
    do {
        Client client(world);
        for (int step : order) {
            // Checked ahead of each step, hence with none, one and two steps done: a partly
            // finished handshake opens nothing, whichever steps are done.
            EXPECT_EQ(client.refused(Tag("sele"), "GAMES=1"), "before the handshake");
            EXPECT_EQ(client.refused(Tag("auth"), "NAME=x PASS=y"), "before the handshake");
            EXPECT_EQ(client.refused(Tag("acct"), "NAME=x"), "before the handshake");
            EXPECT_FALSE(client.session().keepalive().has_value());
            EXPECT_TRUE(client.send(steps[step].first, steps[step].second).has_value());
        }
        EXPECT_TRUE(client.session().through_handshake());
        const auto sele = client.ok(Tag("sele"), "ASYNC=1 GAMES=5");
        ASSERT_EQ(sele.size(), 1u);
        // The reply has an order of its own, GAMES before ASYNC although the request had them the
        // other way round, and it adds MORE=0.
        EXPECT_EQ(fields_of(sele[0]).items(),
                  (std::vector<Fields::Item>{{"GAMES", "5"}, {"ASYNC", "1"}, {"MORE", "0"}}));
        const auto keepalive = client.session().keepalive();
        ASSERT_TRUE(keepalive.has_value());
        EXPECT_EQ(keepalive->tag, Tag("~png"));
    } while (std::ranges::next_permutation(order).found);
}

// A second "addr", "skey" or "client.cfg" is rejected as repeated and changes nothing the first
// one set.
TEST(LobbySessionHandshake, EachStepOnlyOnce) {
    World world;
    world.add_account("Ann", "secret");
    Client client(world);
    client.handshake();
    const SessionKey first_key = client.key();
    EXPECT_EQ(client.refused(Tag("addr"), "ADDR=10.0.0.2 PORT=1"), "repeated");
    EXPECT_EQ(client.refused(Tag("skey"), "SKEY=$00"), "repeated");
    EXPECT_EQ(client.refused(Tag("news"), "NAME=client.cfg"), "repeated");
    // The refused second "skey" drew no key: the first one still decodes passwords.
    EXPECT_EQ(client.key(), first_key);
    // The password is scrambled under the key from the handshake, so this log-in works only if the
    // session still holds that key.
    EXPECT_TRUE(client.log_in("Ann", "secret").code.is_zero());
}

// All three steps are done, yet a malformed request is told about its field and not that it is
// repeated. The values also show how strict the parser is: no leading zero in an address part, a
// "$" before the key, and the exact case of the news name.
TEST(LobbySessionHandshake, RepeatedIsCheckedAfterTheRequestParses) {
    World world;
    Client client(world);
    client.handshake();
    EXPECT_EQ(client.refused(Tag("addr"), "ADDR=10.0.0.01 PORT=1"), "invalid value in field ADDR");
    EXPECT_EQ(client.refused(Tag("skey"), "SKEY=00"), "invalid value in field SKEY");
    EXPECT_EQ(client.refused(Tag("news"), "NAME=Client.cfg"), "invalid value in field NAME");
}

// The numbered news items are answered before, and apart from, the handshake. The two rounds must
// leave the third step open: after "addr" and "skey" the session is still not through, and
// "client.cfg" alone completes it.
TEST(LobbySessionHandshake, NewsItemsAnyTimeWithoutCounting) {
    World world;
    Client client(world);
    for (int round = 0; round < 2; ++round) {
        const Packet item8 = client.first(Tag("news"), "NAME=8");
        EXPECT_EQ(item8.code, Tag("new8"));
        EXPECT_EQ(fields_of(item8).items(),
                  (std::vector<Fields::Item>{{"BUDDY_SERVER", "192.0.2.7"},
                                             {"BUDDY_PORT", "13505"},
                                             {"NEWS_URL", "http://192.0.2.7:17552/news"},
                                             {"NEWS_DATE", "1700000000"}}));
        EXPECT_EQ(field(client.first(Tag("news"), "NAME=3"), "SERVER"), "valdrome-server");
    }
    ASSERT_TRUE(client.send(Tag("addr"), "ADDR=10.0.0.2 PORT=1").has_value());
    ASSERT_TRUE(client.send(Tag("skey"), "SKEY=$00").has_value());
    EXPECT_FALSE(client.session().through_handshake());
    const Packet config = client.first(Tag("news"), "NAME=client.cfg");
    EXPECT_TRUE(config.code.is_zero());
    EXPECT_EQ(config.body, std::vector<std::uint8_t>{0});
    EXPECT_TRUE(client.session().through_handshake());
}

// The key is drawn before the step is marked as done. Were it the other way round, the second
// "skey" would be answered with "repeated" and the session could not finish its handshake.
TEST(LobbySessionHandshake, KeyDrawFailureSetsNoFlag) {
    World world;
    Client client(world);
    client.entropy->fail_draw();
    EXPECT_EQ(client.refused(Tag("skey"), "SKEY=$00"), "no randomness");
    EXPECT_TRUE(client.send(Tag("skey"), "SKEY=$00").has_value());
}

// ---------------------------------------------------------------------------------------------
// Dispatch: every refusal of the table, in the state where it applies

TEST(LobbySessionDispatch, RefusalsByState) {
    // One client moves through three states, and each table is run in the state it describes. None
    // of the refused requests may change the state, or the later tables would fail for the wrong
    // reason.
    World world;
    world.add_account("Ann", "secret");
    struct Case {
        Tag tag;
        std::string_view fields;
        std::string_view reason;
    };
    // Two kinds of request show here. Those that need just an account say "not logged in"; the
    // friend, search, create and quick-match requests say "no persona picked" even with nobody
    // logged in. Unknown tags include "AUTH", because tags are case-sensitive.
    const std::vector<Case> before_login = {
        {"pers", "PERS=Ann", "not logged in"},
        {"hchk", "", "not logged in"},
        {"rent", "", "not logged in"},
        {"slst", "", "not logged in"},
        {"rrlc", "", "not logged in"},
        {"gelo", "", "not logged in"},
        {"ocup", "", "not logged in"},
        {"rrup", "", "not logged in"},
        {"evup", "", "not logged in"},
        {"rvup", "", "not logged in"},
        {"rrgt", "", "not logged in"},
        {"pent", "", "not logged in"},
        {"ussv", "A=1", "not logged in"},
        {"usld", "", "not logged in"},
        {"gset", "KICK=Bob", "not logged in"},
        {"gdel", "", "not logged in"},
        {"glea", "SET=1", "not logged in"},
        // Parsed before the state is looked at.
        {"gdel", "SET=2", "invalid value in field SET"},
        {"gpsc", "MAXSIZE=4", "missing field MINSIZE"},
        {"gqwk", "GPS=2", "invalid value in field GPS"},
        {"fget", "TAG=F", "no persona picked"},
        {"fupd", "TAG=F", "no persona picked"},
        {"fflu", "TAG=F", "no persona picked"},
        {"fupr", "PRES=1", "no persona picked"},
        {"gsea", "CANCEL=1", "no persona picked"},
        {"gpsc", "MINSIZE=2 MAXSIZE=4", "no persona picked"},
        {"gqwk", "", "no persona picked"},
        {"AUTH", "", "unknown command"},
        {"zzzz", "", "unknown command"},
    };
    const std::vector<Case> logged_in = {
        {"fget", "TAG=F", "no persona picked"},
        {"fupr", "PRES=1", "no persona picked"},
        {"gsea", "CANCEL=1", "no persona picked"},
        {"gpsc", "MINSIZE=2 MAXSIZE=4", "no persona picked"},
        {"gqwk", "", "no persona picked"},
        {"auth", "NAME=Ann PASS=x", "already logged in"},
        {"pers", "PERS=Bob", "not one of the account's personas"},
        {"pers", "PERS=Annx", "not one of the account's personas"},
        {"pers", "MAC=1", "missing field PERS"},
    };
    // With a persona in place, what is left to refuse is mostly the fields themselves, plus a
    // second log-in or persona pick.
    const std::vector<Case> with_persona = {
        {"pers", "PERS=Ann", "persona already picked"},
        {"auth", "TOKEN=", "already logged in"},
        {"gsea", "CANCEL=0", "invalid value in field CANCEL"},
        {"gsea", "", "invalid value in field CANCEL"},
        {"fget", "TAG=f", "invalid value in field TAG"},
        {"~png", "TIME=x", "invalid value in field TIME"},
        {"ussv", std::string_view("A=1\x01", 4), "field 1 has an invalid value"},
        {"usld", "A=1", "unknown field A"},
        {"hchk", "A=1", "unknown field A"},
        {"slst", "LOC=\"a b\"", "invalid value in field LOC"},
    };

    Client client(world);
    client.handshake();
    for (const auto& c : before_login) {
        EXPECT_EQ(client.refused(c.tag, c.fields), c.reason)
            << c.tag.to_string() << " " << c.fields;
    }
    EXPECT_FALSE(client.session().user().has_value());
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    for (const auto& c : logged_in) {
        EXPECT_EQ(client.refused(c.tag, c.fields), c.reason)
            << c.tag.to_string() << " " << c.fields;
    }
    EXPECT_FALSE(client.session().persona().has_value());
    ASSERT_EQ(client.ok(Tag("pers"), "PERS=Ann").size(), 2u);
    for (const auto& c : with_persona) {
        EXPECT_EQ(client.refused(c.tag, c.fields), c.reason)
            << c.tag.to_string() << " " << c.fields;
    }
}

// These requests need an account but no persona. Most give an empty list under their own tag,
// "slst" reports COUNT=0, and a "~png" with or without TIME is accepted without a reply packet.
TEST(LobbySessionDispatch, InformationalRepliesOnceLoggedIn) {
    World world;
    world.add_account("Ann", "secret");
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    for (std::string_view tag :
         {"hchk", "rent", "rrlc", "gelo", "ocup", "rrup", "evup", "rvup", "rrgt", "pent"}) {
        const Packet reply = client.first(Tag::from(tag));
        EXPECT_EQ(reply.tag, Tag::from(tag));
        EXPECT_TRUE(reply.code.is_zero());
        EXPECT_EQ(reply.body, std::vector<std::uint8_t>{0}) << tag;
    }
    EXPECT_EQ(fields_of(client.first(Tag("slst"), "LOC=")).items(),
              (std::vector<Fields::Item>{{"COUNT", "0"}}));
    EXPECT_TRUE(client.ok(Tag("~png"), "TIME=12").empty());
    EXPECT_TRUE(client.ok(Tag("~png")).empty());
}

// ---------------------------------------------------------------------------------------------
// Sign-up

TEST(LobbySessionSignup, CreatesWithoutLoggingIn) {
    World world;
    Client client(world);
    client.handshake();
    const Packet created = client.sign_up("Ann", "secret");
    EXPECT_TRUE(created.code.is_zero());
    EXPECT_EQ(fields_of(created).items(), (std::vector<Fields::Item>{{"NAME", "Ann"}}));
    EXPECT_FALSE(client.session().user().has_value());
    EXPECT_EQ(client.refused(Tag("pers"), "PERS=Ann"), "not logged in");
    EXPECT_TRUE(world.accounts->verify(AccountName::parse("ann").value(), "secret").has_value());

    const Packet login = client.log_in("ANN", "secret");
    EXPECT_TRUE(login.code.is_zero());
    EXPECT_EQ(field(login, "NAME"), "Ann");
}

TEST(LobbySessionSignup, BadNameBadPasswordAndDuplicate) {
    World world;
    world.add_account("Ann", "secret");
    Client client(world);
    client.handshake();
    const std::string undecodable =
        client.pass("", " ");  // the terminator first: an empty password
    struct Case {
        std::string name;
        std::string pass;
        Tag code;
    };
    // Five cases on one connection use up all of its sign-up attempts; a sixth would be refused
    // before its code could be seen. The third has both a bad name and a bad password and shows
    // that the password's code wins.
    const std::vector<Case> cases = {
        {"1bad", client.pass("secret"), Tag("bnam")},
        {"admin", client.pass("secret"), Tag("bnam")},
        {"1bad", undecodable, Tag("bpas")},  // the password decides first
        {"Bob", undecodable, Tag("bpas")},
        {"aNN", client.pass("other"), Tag("dupl")},
    };
    for (const auto& c : cases) {
        const Packet reply = client.first(Tag("acct"), acct_body(c.name, c.pass));
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_EQ(reply.body, std::vector<std::uint8_t>{0});
    }
    EXPECT_EQ(world.accounts->len(), 1u);
}

// An attempt is counted before its fields are parsed. Five requests without MAIL use up the
// allowance, and the sixth is refused although it is complete and correct.
TEST(LobbySessionSignup, SixthAttemptRefusedEvenAfterParseFailures) {
    World world;
    Client client(world);
    client.handshake();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(client.refused(Tag("acct"), "NAME=x"), "missing field MAIL") << attempt;
    }
    EXPECT_EQ(client.refused(Tag("acct"), acct_body("Ann", client.pass("secret"))),
              "too many sign-up attempts");
    EXPECT_EQ(world.accounts->len(), 0u);
}

// With two places for the address, Ann takes one, the second "Ann" gives its place back and Bob
// takes the other, so the fourth request finds none left. That is four attempts, which keeps the
// test clear of the limit of five per connection.
TEST(LobbySessionSignup, LimitPerAddressCountsOnlyCreatedAccounts) {
    World world(World::Options{.signups_per_address = 2});
    Client client(world);
    client.handshake();
    EXPECT_TRUE(client.sign_up("Ann", "secret").code.is_zero());
    // A taken name gives its place back.
    EXPECT_EQ(client.sign_up("Ann", "secret").code, Tag("dupl"));
    EXPECT_TRUE(client.sign_up("Bob", "secret").code.is_zero());
    EXPECT_EQ(client.refused(Tag("acct"), acct_body("Cy_", client.pass("secret"))),
              "sign-up limit reached");
    EXPECT_EQ(*world.errors,
              std::vector<std::string>{"security: sign-up refused, limit reached: 127.0.0.1\n"});
    // Another address still may.
    Client elsewhere(world, IpAddress::v4({10, 1, 1, 1}));
    elsewhere.handshake();
    EXPECT_TRUE(elsewhere.sign_up("Cy_", "secret").code.is_zero());
}

// There is a single place for this address, so the second sign-up succeeds only if the store
// failure gave it back; otherwise it would be refused with "sign-up limit reached".
TEST(LobbySessionSignup, StoreFailureIsRefusedAndGivesTheSlotBack) {
    World world(World::Options{.signups_per_address = 1});
    Client client(world);
    client.handshake();
    world.failable_accounts->fail_create = true;
    EXPECT_EQ(client.refused(Tag("acct"), acct_body("Ann", client.pass("secret"))),
              "account store error: disk full");
    world.failable_accounts->fail_create = false;
    EXPECT_TRUE(client.sign_up("Ann", "secret").code.is_zero());
}

// The sign-up itself registers the pair with the login guard; no log-in has taken place when it is
// counted.
TEST(LobbySessionSignup, SuccessMakesThePairKnownToTheGuard) {
    World world;
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.sign_up("Ann", "secret").code.is_zero());
    EXPECT_EQ(world.guard->known_pairs(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Log-in

struct LobbySessionLogin : ::testing::Test {
    // Ann is put into the store directly, so tests start with her account but with no attempts,
    // security lines or tokens.
    LobbySessionLogin() { ann = world.add_account("Ann", "secret"); }

    // A fresh login token of Ann's, as the game would have saved it.
    std::string token_of_ann() {
        // Uses a connection of its own that ends on return; the token outlives it. Each call
        // issues another token, and a failed log-in would show as the text "(absent)".
        Client client(world);
        client.handshake();
        const Packet login = client.log_in("Ann", "secret");
        return field(login, "TOKEN");
    }

    World world;
    UserId ann;
};

// Checks the reply field by field, in order, and asks the store behind the wrapper whose token it
// is. "ann" is sent and "Ann" comes back. A log-in that succeeds writes nothing to standard error.
TEST_F(LobbySessionLogin, PasswordLoginReturnsNameAddressPersonasAndAFreshToken) {
    Client client(world);
    client.handshake();
    const Packet login = client.log_in("ann", "secret");
    EXPECT_TRUE(login.code.is_zero());
    const Fields fields = fields_of(login);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields.items()[0], (Fields::Item{"NAME", "Ann"}));
    EXPECT_EQ(fields.items()[1], (Fields::Item{"ADDR", "127.0.0.1"}));
    EXPECT_EQ(fields.items()[2], (Fields::Item{"PERSONAS", "Ann"}));
    EXPECT_EQ(fields.items()[3].key, "TOKEN");
    const std::string token = fields.items()[3].value;
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(LoginToken::from_hex(token).has_value());
    EXPECT_EQ(
        world.token_store->owner(LoginToken::from_hex(token).value(), world.wall->unix_seconds()),
        ann);
    EXPECT_EQ(client.session().user(), ann);

    // Every login hands out another token.
    EXPECT_NE(token_of_ann(), token);
    EXPECT_TRUE(world.errors->empty());
}

// All the failures look the same to the client: code "pass" and an empty body. The four of them
// use four of the connection's five attempts, which leaves one for the correct log-in at the end.
TEST_F(LobbySessionLogin, WrongPasswordsAndUnknownNames) {
    Client client(world);
    client.handshake();
    EXPECT_EQ(client.log_in("Ann", "wrong").code, Tag("pass"));
    EXPECT_EQ(client.log_in("Nobody", "secret").code, Tag("pass"));
    // A password that does not decode under the session key fails like a wrong one.
    const Packet undecodable =
        client.first(Tag("auth"), fmt::format("NAME=Ann PASS={}", client.pass("", " ")));
    EXPECT_EQ(undecodable.code, Tag("pass"));
    EXPECT_EQ(undecodable.body, std::vector<std::uint8_t>{0});
    // A name that is no account name never reaches the log.
    EXPECT_EQ(client.log_in("no_such_name!", "secret").code, Tag("pass"));
    // The second failure for Ann within the minute is a repeat: counted, and told once it is over.
    EXPECT_EQ(*world.errors, (std::vector<std::string>{
                                 "security: login failed: Ann from 127.0.0.1\n",
                                 "security: login failed: (no such account) from 127.0.0.1\n",
                             }));
    // Repeats are held back and told together after a minute. Both the clock has to move and
    // flush() has to run before the summary line appears. It names the /24 network, not the single
    // address.
    world.log_clock.advance(std::chrono::seconds(60));
    world.services.security_log->flush();
    EXPECT_EQ(world.errors->back(),
              "security: … and 1 more failed log-ins (Ann) from 127.0.0.0/24 in the last minute\n");
    EXPECT_FALSE(client.session().user().has_value());
    // Still one attempt left on this connection.
    EXPECT_TRUE(client.log_in("Ann", "secret").code.is_zero());
}

// As with sign-ups, the attempt is counted before parsing: five requests without NAME leave none
// for the correct one.
TEST_F(LobbySessionLogin, SixthAttemptRefusedEvenAfterParseFailures) {
    Client client(world);
    client.handshake();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(client.refused(Tag("auth"), "PASS=x"), "missing field NAME") << attempt;
    }
    EXPECT_EQ(client.refused(Tag("auth"), fmt::format("NAME=Ann PASS={}", client.pass("secret"))),
              "too many login attempts");
    EXPECT_FALSE(client.session().user().has_value());
}

TEST_F(LobbySessionLogin, ThrottledPasswordLogins) {
    {
        // The five guesses use up this connection's attempts as well as the guard's patience. The
        // check that follows therefore needs a new connection from the same address, so that a
        // refusal can come only from the guard.
        Client guesser(world, IpAddress::v4({10, 9, 9, 9}));
        guesser.handshake();
        for (int attempt = 1; attempt <= 5; ++attempt) {
            EXPECT_EQ(guesser.log_in("Ann", "guess").code, Tag("pass"));
        }
    }
    world.errors->clear();
    Client again(world, IpAddress::v4({10, 9, 9, 9}));
    again.handshake();
    // Locked out now, the right password included, and nothing is checked.
    EXPECT_EQ(again.log_in("Ann", "secret").code, Tag("pass"));
    // Refused although this name had no failures before: the lockout holds for the address
    // whichever name it tries. Its line shows that a throttled attempt is logged without the
    // unknown name.
    EXPECT_EQ(again.log_in("Nobody", "secret").code, Tag("pass"));
    EXPECT_EQ(*world.errors,
              (std::vector<std::string>{
                  "security: login refused, throttled: Ann from 10.9.9.9\n",
                  "security: login refused, throttled: (no such account) from 10.9.9.9\n",
              }));
    // The owner elsewhere is not locked out.
    Client owner(world);
    owner.handshake();
    EXPECT_TRUE(owner.log_in("Ann", "secret").code.is_zero());
}

TEST_F(LobbySessionLogin, ThrottledTokenAndCompanionLogins) {
    const std::string token = token_of_ann();
    const IpAddress guesser_address = IpAddress::v4({10, 8, 8, 8});
    {
        Client guesser(world, guesser_address);
        guesser.handshake();
        // The token is well-formed but was not issued, so it reaches the store's check and counts
        // as a failure. The first failure gets a line at once and the other four wait for the
        // summary: 1 + 4 = 5.
        for (int attempt = 1; attempt <= 5; ++attempt) {
            EXPECT_EQ(guesser.log_in_with_token(std::string(64, 'a')).code, Tag("pass"));
        }
    }
    EXPECT_EQ(*world.errors, std::vector<std::string>{"security: token login failed from 10.8.8.8\n"});
    world.log_clock.advance(std::chrono::seconds(60));
    world.services.security_log->flush();
    EXPECT_EQ(world.errors->back(), "security: … and 4 more failed token log-ins from 10.8.8.0/24 in the last minute\n");
    world.errors->clear();

    Client again(world, guesser_address);
    again.handshake();
    EXPECT_EQ(again.log_in_with_token(token).code, Tag("pass"));
    // Companion log-ins share the lockout with token log-ins: this address has failed with plain
    // tokens only, and the companion form is refused too, under its own log text.
    EXPECT_EQ(again.log_in_with_token(token + "-2").code, Tag("pass"));
    EXPECT_EQ(*world.errors, (std::vector<std::string>{
                                 "security: token login refused, throttled: 10.8.8.8\n",
                                 "security: companion login refused, throttled: 10.8.8.8\n",
                             }));
    // The refused attempt did not consume the token.
    Client owner(world);
    owner.handshake();
    // Tokens are good for one log-in, so this works only because the throttled attempts were
    // turned away before the store was asked to redeem it.
    EXPECT_TRUE(owner.log_in_with_token(token).code.is_zero());
}

// Redeeming replaces the token: the reply carries a fresh one and the old one fails from then on.
// The game has to save the new token from each reply or it cannot log in by token again.
TEST_F(LobbySessionLogin, TokenLoginConsumesTheToken) {
    const std::string token = token_of_ann();
    Client first(world);
    first.handshake();
    const Packet login = first.log_in_with_token(token);
    ASSERT_TRUE(login.code.is_zero());
    EXPECT_EQ(field(login, "NAME"), "Ann");
    EXPECT_EQ(field(login, "PERSONAS"), "Ann");
    const std::string fresh = field(login, "TOKEN");
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(first.session().user(), ann);

    Client second(world);
    second.handshake();
    EXPECT_EQ(second.log_in_with_token(token).code, Tag("pass"));
    EXPECT_EQ(*world.errors,
              std::vector<std::string>{"security: token login failed from 127.0.0.1\n"});
    // Upper-case hex digits name the same token.
    std::string upper = fresh;
    // The lambda is needed because std::toupper is overloaded and returns an int; it also turns
    // the result back into a char.
    std::ranges::transform(upper, upper.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(second.log_in_with_token(upper).code.is_zero());
}

// The number after the token is the player: "-2" gives the account "Ann-2", and "-3-Kid" asks for
// the name "Kid". A companion has its own user id and gets a token of its own.
TEST_F(LobbySessionLogin, CompanionLoginWithTheOwnersToken) {
    const std::string token = token_of_ann();
    Client companion(world);
    companion.handshake();
    const Packet login = companion.log_in_with_token(token + "-2");
    ASSERT_TRUE(login.code.is_zero());
    EXPECT_EQ(field(login, "NAME"), "Ann-2");
    EXPECT_EQ(field(login, "PERSONAS"), "Ann-2");
    EXPECT_EQ(field(login, "TOKEN").size(), 64u);
    EXPECT_NE(companion.session().user(), ann);
    ASSERT_EQ(companion.ok(Tag("pers"), "PERS=ann-2").size(), 2u);
    EXPECT_EQ(companion.session().persona(), "Ann-2");

    // With a desired name, and the owner's token still valid afterwards.
    Client named(world);
    named.handshake();
    EXPECT_EQ(field(named.log_in_with_token(token + "-3-Kid"), "NAME"), "Kid");
    Client owner(world);
    owner.handshake();
    // Has to come last, because this log-in consumes the token. That it still works shows that the
    // two companion log-ins only looked up its owner.
    EXPECT_TRUE(owner.log_in_with_token(token).code.is_zero());
    EXPECT_TRUE(world.errors->empty());
}

TEST_F(LobbySessionLogin, CompanionLoginFailures) {
    // The lambda lets the helper connections end before the test proper begins and leaves just the
    // companion's own token.
    const std::string companion_token = [&] {
        const std::string owner_token = token_of_ann();
        Client companion(world);
        companion.handshake();
        return field(companion.log_in_with_token(owner_token + "-2"), "TOKEN");
    }();
    Client client(world);
    client.handshake();
    // A companion cannot own companions.
    EXPECT_EQ(client.log_in_with_token(companion_token + "-3").code, Tag("pass"));
    EXPECT_EQ(client.log_in_with_token(std::string(64, 'b') + "-2").code, Tag("pass"));
    EXPECT_EQ(*world.errors, (std::vector<std::string>{
                                 "companion login for player 3: account cannot own companions\n",
                                 "security: companion login failed from 127.0.0.1\n",
                             }));
    world.log_clock.advance(std::chrono::seconds(60));
    world.services.security_log->flush();
    EXPECT_EQ(world.errors->back(),
              "security: … and 1 more failed companion log-ins from 127.0.0.0/24 in the last minute\n");
}

TEST_F(LobbySessionLogin, AddressOnlyForIpv4Clients) {
    struct Case {
        std::string peer;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", "10.1.2.3"}, {"::ffff:10.1.2.3", "10.1.2.3"}, {"2001:db8::1", "(absent)"},
        {"::1", "(absent)"},      {"::10.1.2.3", "(absent)"},
    };
    for (const auto& c : cases) {
        Client client(world, IpAddress::parse(c.peer).value());
        client.handshake();
        const Packet login = client.log_in("Ann", "secret");
        ASSERT_TRUE(login.code.is_zero()) << c.peer;
        EXPECT_EQ(field(login, "ADDR"), c.address) << c.peer;
        EXPECT_EQ(field(login, "PERSONAS"), "Ann") << c.peer;
    }
}

// Failing to issue a token does not undo the log-in. The reply has three fields instead of four,
// the store's error goes to standard error, and the client has to use its password next time.
TEST_F(LobbySessionLogin, TokenThatCannotBeIssuedIsLeftOut) {
    world.tokens->fail_issue = true;
    Client client(world);
    client.handshake();
    const Packet login = client.log_in("Ann", "secret");
    ASSERT_TRUE(login.code.is_zero());
    EXPECT_EQ(
        fields_of(login).items(),
        (std::vector<Fields::Item>{{"NAME", "Ann"}, {"ADDR", "127.0.0.1"}, {"PERSONAS", "Ann"}}));
    EXPECT_EQ(*world.errors, std::vector<std::string>{"login token store error: disk full\n"});
    EXPECT_EQ(client.session().user(), ann);
}

TEST_F(LobbySessionLogin, NoSecretInAnyLine) {
    const std::string token = token_of_ann();
    Client client(world);
    client.handshake();
    EXPECT_EQ(client.log_in("Ann", "wrong-secret").code, Tag("pass"));
    // "secret" is used as the account name too, so the search below would also catch a log line
    // that repeats an unknown name typed by the client.
    EXPECT_EQ(client.log_in("secret", "secret").code, Tag("pass"));
    EXPECT_EQ(client.log_in_with_token(std::string(64, 'c')).code, Tag("pass"));
    // A player number out of range is a parse error, so the text names the field and must not
    // quote the token it contains.
    EXPECT_EQ(client.refused(Tag("auth"), fmt::format("TOKEN={}-9", token)),
              "invalid value in field TOKEN");
    const std::string all = world.errors_text();
    // Without this the checks below would pass on an empty log and prove nothing.
    EXPECT_FALSE(all.empty());
    EXPECT_THAT(all, Not(HasSubstr("secret")));
    EXPECT_THAT(all, Not(HasSubstr(token)));
    EXPECT_THAT(all, Not(HasSubstr(std::string(64, 'c'))));
    EXPECT_THAT(all, Not(HasSubstr(lower_hex(client.key()))));
}

// ---------------------------------------------------------------------------------------------
// Persona

TEST_F(LobbySessionLogin, PersonaPickAnswersPersThenWho) {
    // Before the pick there is no mailbox: nothing to push and -1 as the descriptor. The pick
    // opens it, registers the relay ticket and returns two packets, "pers" first and "+who"
    // second.
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    EXPECT_TRUE(client.pushes().empty());
    EXPECT_EQ(client.session().wake_fd(), -1);
    const auto replies = client.ok(Tag("pers"), "PERS=aNN MAC=$00041f8a2b3c");
    ASSERT_EQ(tags_of(replies), (std::vector<std::string>{"pers", "+who"}));
    const Fields pers = fields_of(replies[0]);
    ASSERT_EQ(pers.size(), 4u);
    EXPECT_EQ(pers.items()[0], (Fields::Item{"PERS", "Ann"}));
    EXPECT_EQ(pers.items()[1].key, "LKEY");
    EXPECT_EQ(pers.items()[1].value.size(), 32u);
    EXPECT_EQ(pers.items()[2].key, "RELAY");
    EXPECT_EQ(pers.items()[2].value.size(), 32u);
    // LKEY and RELAY are separate draws of 16 bytes each, written as 32 hex digits; they must not
    // be the same value.
    EXPECT_NE(pers.items()[1].value, pers.items()[2].value);
    // The date of the news, not the current time, since the news is published in this World.
    EXPECT_EQ(pers.items()[3], (Fields::Item{"LAST", "1700000000"}));
    EXPECT_EQ(fields_of(replies[1]).items(),
              (std::vector<Fields::Item>{{"I", fmt::format("{}", ann)}, {"N", "Ann"}}));
    EXPECT_EQ(client.session().persona(), "Ann");

    // The relay knows the ticket; the mailbox takes posts.
    const auto check = relay_check(world, pers.items()[2].value);
    ASSERT_FALSE(check.has_value());
    // The relay got past the ticket and stopped at the game check, which proves that the ticket in
    // the reply is registered.
    EXPECT_EQ(check.error(), DropReason::NotInSameGame);
    // A post wakes the connection through the mailbox's descriptor.
    const int wake = client.session().wake_fd();
    // The descriptor follows the mailbox: quiet while it is empty, readable after a post, quiet
    // again once pushes() has drained it. If draining left it readable, a connection polling it
    // would keep waking for nothing.
    ASSERT_GE(wake, 0);
    EXPECT_FALSE(fd_readable(wake));
    EXPECT_TRUE(world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("X=1")}));
    EXPECT_TRUE(fd_readable(wake));
    EXPECT_EQ(tags_of(client.pushes()), std::vector<std::string>{"+msg"});
    EXPECT_FALSE(fd_readable(wake));
    EXPECT_TRUE(client.pushes().empty());
}

// With no news published, LAST falls back to the wall clock, and item 8 leaves out NEWS_URL and
// NEWS_DATE.
TEST(LobbySessionPersona, LastIsTheWallClockWithoutNews) {
    World world(World::Options{.published_news = false});
    world.add_account("Ann", "secret");
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    EXPECT_EQ(field(client.first(Tag("pers"), "PERS=Ann"), "LAST"), "1800000000");
    EXPECT_EQ(fields_of(client.first(Tag("news"), "NAME=8")).size(), 2u);
}

// The pick makes two draws, the LKEY and then the relay ticket, and either may fail. In both cases
// the persona stays unset, so a later attempt is still accepted instead of being answered with
// "persona already picked".
TEST_F(LobbySessionLogin, PersonaEntropyFailureChangesNothing) {
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    client.entropy->fail_draw();
    EXPECT_EQ(client.refused(Tag("pers"), "PERS=Ann"), "no randomness");
    EXPECT_FALSE(client.session().persona().has_value());
    EXPECT_FALSE(world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("")}));
    // The second draw (the relay ticket) failing is refused the same way.
    client.entropy->fail_draw(1);
    EXPECT_EQ(client.refused(Tag("pers"), "PERS=Ann"), "no randomness");
    EXPECT_FALSE(client.session().persona().has_value());
    EXPECT_EQ(client.ok(Tag("pers"), "PERS=Ann").size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST_F(LobbySessionLogin, SettingsRoundTripAndTheEmptyListBeforeAnySave) {
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    const Packet before = client.first(Tag("usld"));
    EXPECT_EQ(before.tag, Tag("usld"));
    EXPECT_EQ(before.body, std::vector<std::uint8_t>{0});

    // Mixes a newline, a quoted value and a space between fields. The bytes must come back exactly
    // as sent, so the session stores the body and does not rebuild it from the parsed fields.
    const std::string saved = "CAR=7\nCOLOR=\"deep blue\" X=1";
    const Packet ack = client.first(Tag("ussv"), saved);
    EXPECT_EQ(ack.tag, Tag("ussv"));
    EXPECT_EQ(ack.body, std::vector<std::uint8_t>{0});
    EXPECT_EQ(client.first(Tag("usld")).body, body_of(saved));

    // Another connection of the same user sees them; stored bytes that are no settings body give
    // the empty list.
    Client other(world);
    other.handshake();
    ASSERT_TRUE(other.log_in("Ann", "secret").code.is_zero());
    EXPECT_EQ(other.first(Tag("usld")).body, body_of(saved));
    // Written past the session, which would not accept it: two bytes with no terminator. Loading
    // checks what it finds and answers with the empty list, so broken stored data neither reaches
    // the client nor refuses the request.
    world.settings->save(ann, std::vector<std::uint8_t>{'A', '='});
    EXPECT_EQ(other.first(Tag("usld")).body, std::vector<std::uint8_t>{0});
}

TEST_F(LobbySessionLogin, SettingsRefusals) {
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    EXPECT_EQ(client.refused(Tag("ussv"), "A=1", Tag("abcd")), "unexpected code abcd");
    // The text is 2 + 1999 = 2001 characters before the terminator, more than the session takes.
    // The last check makes sure that none of the refused requests stored anything.
    EXPECT_EQ(client.refused(Tag("ussv"), "A=" + std::string(1999, 'x')),
              "invalid value in field settings");
    EXPECT_EQ(client.refused(Tag("usld"), "", Tag("abcd")), "unexpected code abcd");
    EXPECT_FALSE(world.settings->load(ann).has_value());
}

// ---------------------------------------------------------------------------------------------
// Buddies through the session

TEST(LobbySessionFriends, PresenceReachesAFriendsMailbox) {
    World world;
    const UserId ann = world.add_account("Ann", "secret");
    const UserId bob = world.add_account("Bob", "secret");
    // The friendship is made in the store, so no request or acceptance notice is waiting when the
    // presence is tested.
    ASSERT_TRUE(world.friend_store->request(ann, bob).has_value());
    ASSERT_TRUE(world.friend_store->accept(bob, ann).value());

    Client a(world);
    a.enter("Ann", "secret");
    Client b(world);
    b.enter("Bob", "secret");
    EXPECT_EQ(tags_of(a.ok(Tag("fupr"), "PRES=5 JOIN=1")), std::vector<std::string>{"fupr"});
    const auto pushed = b.pushes();
    ASSERT_EQ(tags_of(pushed), std::vector<std::string>{"+fup"});
    // The friend sees one number for both fields: PRES=5 with JOIN=1 arrives as 13, which is 5 +
    // 8.
    EXPECT_EQ(field(pushed[0], "PRES"), "Ann,13");
    // The number behind the name in this list is not the presence: it is 0 while Ann's presence is
    // 13.
    EXPECT_EQ(field(b.first(Tag("fget"), "TAG=F"), "F"), "Ann,0");
    EXPECT_EQ(b.refused(Tag("fupd"), "TAG=G"), "invalid value in field TAG");

    // Ann's connection ends: Bob sees her code 0.
    a.disconnect();
    const auto gone = b.pushes();
    ASSERT_EQ(tags_of(gone), std::vector<std::string>{"+fup"});
    EXPECT_EQ(field(gone[0], "PRES"), "Ann,0");
}

// ---------------------------------------------------------------------------------------------
// Games

struct LobbySessionGames : ::testing::Test {
    // Runs after the three sessions have been built, so the accounts can still be added first and
    // each client then entered. The lines so far are cleared; tests can compare the whole list
    // with what they cause themselves.
    LobbySessionGames() {
        ann = world.add_account("Ann", "secret");
        bob = world.add_account("Bob", "secret");
        cy = world.add_account("Cy_", "secret");
        a.enter("Ann", "secret");
        b.enter("Bob", "secret");
        c.enter("Cy_", "secret");
        world.errors->clear();
    }

    // The "+mgm" pushes waiting for a client, as field lists.
    static std::vector<Fields> game_pushes(Client& client) {
        // Takes everything from the mailbox and fails the test on any other kind of packet. Tests
        // that expect "+who" or "+fup" as well have to call pushes() instead.
        std::vector<Fields> pushes;
        for (const auto& packet : client.pushes()) {
            EXPECT_EQ(packet.tag, Tag("+mgm"));
            pushes.push_back(fields_of(packet));
        }
        return pushes;
    }

    // Joins the players' names in seat order. COUNT includes the server at index 0, so the loop
    // starts at 1: COUNT=3 reads OPPO1 and OPPO2 and gives "Ann,Bob". Without COUNT the result is
    // empty; a missing name shows as "?".
    static std::string opponents(const Fields& push) {
        std::string names;
        const auto count = std::stoul(std::string(push.get("COUNT").value_or("0")));
        for (std::size_t i = 1; i < count; ++i) {
            names += fmt::format("{}{}", i > 1 ? "," : "",
                                 push.get(fmt::format("OPPO{}", i)).value_or("?"));
        }
        return names;
    }

    World world;
    UserId ann, bob, cy;
    // Declared after world, so the sessions end before World's members are destroyed. Their
    // clean-up still posts to mailboxes and leaves games.
    Client a{world}, b{world}, c{world};
};

// The creator gets the game's description in the reply and not as a push, which the empty mailbox
// at the end confirms. HOST is the server's entry and GPSHOST the player who leads the game. Both
// addresses given for Ann are derived from her user id; her real peer address does not appear.
TEST_F(LobbySessionGames, CreateAnswersThreePackets) {
    const auto replies =
        a.ok(Tag("gpsc"), "NAME=Cup MINSIZE=2 MAXSIZE=4 USERPARAMS=car=1 USERFLAGS=3");
    ASSERT_EQ(tags_of(replies), (std::vector<std::string>{"gpsc", "+who", "+mgm"}));
    EXPECT_TRUE(replies[0].code.is_zero());
    EXPECT_EQ(replies[0].body, std::vector<std::uint8_t>{0});
    EXPECT_EQ(fields_of(replies[1]).items(),
              (std::vector<Fields::Item>{{"I", fmt::format("{}", ann)}, {"N", "Ann"}, {"G", "1"}}));
    const Fields mgm = fields_of(replies[2]);
    EXPECT_EQ(mgm.get("IDENT"), "1");
    EXPECT_EQ(mgm.get("COUNT"), "2");
    EXPECT_EQ(mgm.get("HOST"), "@brobot1");
    EXPECT_EQ(mgm.get("GPSHOST"), "Ann");
    EXPECT_EQ(mgm.get("OPID0"), "2147418112");
    EXPECT_EQ(mgm.get("OPPO0"), "@brobot1");
    EXPECT_EQ(mgm.get("ADDR0"), "192.0.2.7");
    EXPECT_EQ(mgm.get("OPID1"), fmt::format("{}", ann));
    EXPECT_EQ(mgm.get("OPPO1"), "Ann");
    EXPECT_EQ(mgm.get("ADDR1"), virtual_address(ann).to_string());
    EXPECT_EQ(mgm.get("LADDR1"), virtual_address(ann).to_string());
    EXPECT_EQ(mgm.get("OPPARAM1"), "car=1");
    EXPECT_EQ(mgm.get("OPFLAG1"), "3");
    EXPECT_TRUE(a.pushes().empty());
    EXPECT_TRUE(world.errors->empty());
}

// Two ways of saying no: a missing field rejects the request, while sizes that parse but make no
// sense are answered with the code "invp". Neither creates a game.
TEST_F(LobbySessionGames, CreateRefusals) {
    EXPECT_EQ(a.refused(Tag("gpsc"), "MAXSIZE=4"), "missing field MINSIZE");
    const auto bad_sizes = a.ok(Tag("gpsc"), "MINSIZE=0 MAXSIZE=4");
    ASSERT_EQ(bad_sizes.size(), 1u);
    EXPECT_EQ(bad_sizes[0].code, Tag("invp"));
    EXPECT_FALSE(world.games->game_of(ann).has_value());
}

TEST_F(LobbySessionGames, QuickMatchJoinsAndTellsTheOthers) {
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    const auto joined = b.ok(Tag("gqwk"), "USERPARAMS=car=2");
    ASSERT_EQ(tags_of(joined), (std::vector<std::string>{"gqwk", "+who", "+mgm"}));
    EXPECT_EQ(field(joined[1], "G"), "1");
    // Joining needs no second request: the reply already lists everyone, and the players who were
    // there first get the same list as a push.
    EXPECT_EQ(opponents(fields_of(joined[2])), "Ann,Bob");
    const auto told = game_pushes(a);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(opponents(told[0]), "Ann,Bob");
    EXPECT_EQ(told[0].get("OPPARAM2"), "car=2");
    EXPECT_TRUE(b.pushes().empty());

    // Already in a game without FORCE_LEAVE: "ingm", nothing changes.
    const auto again = b.ok(Tag("gqwk"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].code, Tag("ingm"));
    EXPECT_TRUE(a.pushes().empty());

    // With FORCE_LEAVE=1 Bob leaves first; the only game with room is the one he left.
    const auto forced = b.ok(Tag("gqwk"), "FORCE_LEAVE=1");
    ASSERT_EQ(tags_of(forced), (std::vector<std::string>{"gqwk", "+who", "+mgm"}));
    const auto twice = game_pushes(a);
    // Two updates for one request, because leaving and joining are separate steps: first the game
    // without Bob, then with him again.
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(opponents(twice[0]), "Ann");
    EXPECT_EQ(opponents(twice[1]), "Ann,Bob");
}

TEST_F(LobbySessionGames, QuickMatchWithoutRoom) {
    const auto none = b.ok(Tag("gqwk"));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].code, Tag("nfnd"));
    // The server takes one place, so MAXSIZE=2 is full with Ann alone, while MAXSIZE=3 in the next
    // game leaves one seat beside Bob. Quick match must pass over game 1 and choose game 2.
    a.ok(Tag("gpsc"), "MINSIZE=1 MAXSIZE=2");  // room for its host only
    b.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=3");  // one seat besides the host
    EXPECT_EQ(field(c.ok(Tag("gqwk"))[1], "G"), "2");
    // Leaving first frees the seat it then takes again.
    EXPECT_EQ(field(c.ok(Tag("gqwk"), "FORCE_LEAVE=1")[1], "G"), "2");
    // One update each for Cy_ joining, leaving and joining again.
    EXPECT_EQ(game_pushes(b).size(), 3u);
    // Ann leaves her game, which closes, and finds no other with room.
    const auto forced = a.ok(Tag("gqwk"), "FORCE_LEAVE=1");
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0].code, Tag("nfnd"));
    // The forced leave comes first and is not undone when no match is found. Game 1 closed with
    // its last player, and game 2 is full with the server, Bob and Cy_.
    EXPECT_FALSE(world.games->game_of(ann).has_value());
    EXPECT_TRUE(game_pushes(b).empty());
}

TEST_F(LobbySessionGames, CreatingLeavesTheOldGame) {
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    c.ok(Tag("gqwk"));
    game_pushes(a);
    game_pushes(b);
    // Creating takes the user out of the old game without being asked, where "gqwk" answers "ingm"
    // unless FORCE_LEAVE=1 is given. A user is in one game at a time, and those left behind get a
    // single update.
    const auto created = b.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    ASSERT_EQ(tags_of(created), (std::vector<std::string>{"gpsc", "+who", "+mgm"}));
    EXPECT_EQ(field(created[1], "G"), "2");
    EXPECT_EQ(fields_of(created[2]).get("GPSHOST"), "Bob");
    EXPECT_EQ(opponents(fields_of(created[2])), "Bob");
    for (Client* other : {&a, &c}) {
        const auto told = game_pushes(*other);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(opponents(told[0]), "Ann,Cy_");
    }
}

// A request to leave and a lost connection have the same effect on the others: one update with the
// leaver gone. When the host leaves, the host's role passes on, here from Ann to Bob.
TEST_F(LobbySessionGames, LeaveAndDisconnectUpdateTheOthers) {
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    c.ok(Tag("gqwk"));
    game_pushes(a);
    game_pushes(b);

    const auto left = a.ok(Tag("glea"), "SET=1 FORCE=0");
    ASSERT_EQ(tags_of(left), (std::vector<std::string>{"glea", "+who"}));
    EXPECT_TRUE(left[0].code.is_zero());
    // The "+who" has no G field now, which is how the client learns that it is in no game. Leaving
    // while in none is answered the same way and tells nobody.
    EXPECT_EQ(fields_of(left[1]).items(),
              (std::vector<Fields::Item>{{"I", fmt::format("{}", ann)}, {"N", "Ann"}}));
    for (Client* other : {&b, &c}) {
        const auto told = game_pushes(*other);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].get("GPSHOST"), "Bob");
        EXPECT_EQ(opponents(told[0]), "Bob,Cy_");
    }
    // In no game: still answered.
    const auto again = a.ok(Tag("gdel"));
    ASSERT_EQ(tags_of(again), (std::vector<std::string>{"gdel", "+who"}));
    EXPECT_EQ(fields_of(again[1]).get("G"), std::nullopt);
    EXPECT_TRUE(game_pushes(b).empty());

    b.disconnect();
    const auto told = game_pushes(c);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(opponents(told[0]), "Cy_");
    // The directory counts real players; the server's entry is added when the game is described to
    // clients.
    EXPECT_EQ(world.games->game_of(cy)->players.size(), 1u);
}

// Once a user has a persona, each refused "gset" here is answered with "invp", parse errors
// included, and the reason goes to standard error. The client gets the code alone. Other requests
// reject a malformed field instead. The name to kick has to match in case: "bob" does not find
// Bob.
TEST_F(LobbySessionGames, KickRefusalsAreInvpWithTheirReasons) {
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    game_pushes(a);
    struct Case {
        Client* by;
        std::string_view fields;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {&a, "KICK=Ann", "cannot kick oneself"},
        {&a, "KICK=bob", "no such player in the game"},
        {&a, "KICK=Cy_", "no such player in the game"},
        {&b, "KICK=Ann", "not the session host"},
        {&c, "KICK=Ann", "not in a game"},
        {&a, "KICK=", "invalid value in field KICK"},
        {&a, "KICK=Bob MINSIZE=2", "unknown field MINSIZE"},
        {&a, "KICK=Bob KICK_REASON=x", "invalid value in field KICK_REASON"},
    };
    for (const auto& step : cases) {
        world.errors->clear();
        const auto reply = step.by->ok(Tag("gset"), step.fields);
        ASSERT_EQ(reply.size(), 1u) << step.fields;
        EXPECT_EQ(reply[0].tag, Tag("gset"));
        EXPECT_EQ(reply[0].code, Tag("invp")) << step.fields;
        const UserId user = step.by->session().user().value();
        EXPECT_EQ(*world.errors, std::vector<std::string>{fmt::format(
                                     "gset from user {} refused: {}\n", user, step.reason)})
            << step.fields;
    }
    // None of the refusals may have moved anyone or sent an update.
    EXPECT_EQ(world.games->game_of(bob)->id, 1u);
    EXPECT_TRUE(a.pushes().empty());
    EXPECT_TRUE(b.pushes().empty());
}

TEST_F(LobbySessionGames, KickTakesThePlayerOut) {
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    c.ok(Tag("gqwk"));
    game_pushes(a);
    game_pushes(b);
    const auto reply = a.ok(Tag("gset"), "KICK=Bob KICK_REASON=3 KICK_SET=1");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].code.is_zero());
    EXPECT_EQ(*world.errors, std::vector<std::string>{fmt::format(
                                 "game 1: user {} kicked user {} (reason 3)\n", ann, bob)});

    // The kicked player gets a "+who" without G and no game update, since the game is no longer
    // theirs. Those who remain, the host who kicked included, get the new list.
    const auto notice = b.pushes();
    ASSERT_EQ(tags_of(notice), std::vector<std::string>{"+who"});
    EXPECT_EQ(fields_of(notice[0]).items(),
              (std::vector<Fields::Item>{{"I", fmt::format("{}", bob)}, {"N", "Bob"}}));
    for (Client* other : {&a, &c}) {
        const auto told = game_pushes(*other);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(opponents(told[0]), "Ann,Cy_");
    }
    EXPECT_FALSE(world.games->game_of(bob).has_value());
}

TEST_F(LobbySessionGames, ChangeSettings) {
    a.ok(Tag("gpsc"), "NAME=Cup MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    game_pushes(a);
    struct Case {
        Client* by;
        std::string_view fields;
        std::string reason;
    };
    // IDENT has to name the game the user is in, so a change meant for another game cannot land on
    // this one. Being the host is checked as well, and sizes have to make sense just as in "gpsc".
    const std::vector<Case> refusals = {
        {&a, "IDENT=99 MINSIZE=2 MAXSIZE=4", "not in game 99"},
        {&a, "IDENT=1 MINSIZE=5 MAXSIZE=4", "bad game settings"},
        {&b, "IDENT=1 MINSIZE=2 MAXSIZE=4", "not the session host"},
        {&c, "IDENT=1 MINSIZE=2 MAXSIZE=4", "not in a game"},
        {&a, "MINSIZE=2 MAXSIZE=4", "missing field IDENT"},
        {&a, "IDENT=1 ROOM=2 MINSIZE=2 MAXSIZE=4", "invalid value in field ROOM"},
    };
    for (const auto& step : refusals) {
        world.errors->clear();
        const auto reply = step.by->ok(Tag("gset"), step.fields);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].code, Tag("invp")) << step.fields;
        EXPECT_EQ(*world.errors, std::vector<std::string>{
                                     fmt::format("gset from user {} refused: {}\n",
                                                 step.by->session().user().value(), step.reason)});
    }
    EXPECT_TRUE(a.pushes().empty());

    world.errors->clear();
    const auto reply = a.ok(Tag("gset"), "IDENT=1 NAME=Final MINSIZE=2 MAXSIZE=6 SESS=abc");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].code.is_zero());
    EXPECT_EQ(*world.errors,
              std::vector<std::string>{fmt::format("game 1: user {} changed the settings\n", ann)});
    // Everyone, the host included, gets the new description.
    for (Client* player : {&a, &b}) {
        const auto told = game_pushes(*player);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].get("NAME"), "Final");
        EXPECT_EQ(told[0].get("MAXSIZE"), "6");
        EXPECT_EQ(opponents(told[0]), "Ann,Bob");
    }
}

// Telling the others is done as well as possible and does not decide the outcome: with Ann's
// mailbox full, Bob's leave still succeeds and the lost update becomes one line in the log.
TEST_F(LobbySessionGames, UndeliveredUpdatesAreLoggedAndTheRequestStillSucceeds) {
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    game_pushes(a);
    // Posts until the mailbox refuses, which fills it whatever its capacity is.
    while (world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("")})) {
    }
    const auto left = b.ok(Tag("glea"));
    EXPECT_EQ(tags_of(left), (std::vector<std::string>{"glea", "+who"}));
    EXPECT_EQ(*world.errors, std::vector<std::string>{
                                 fmt::format("game 1: update for user {} not delivered\n", ann)});
}

TEST_F(LobbySessionGames, CancelSearch) {
    EXPECT_EQ(a.refused(Tag("gsea"), "CANCEL=0"), "invalid value in field CANCEL");
    const auto reply = a.ok(Tag("gsea"), "CANCEL=1");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].tag, Tag("gsea"));
    EXPECT_TRUE(reply[0].code.is_zero());
}

// ---------------------------------------------------------------------------------------------
// End of the session

TEST_F(LobbySessionGames, DestructionUndoesEverythingInOrder) {
    ASSERT_TRUE(world.friend_store->request(ann, bob).has_value());
    ASSERT_TRUE(world.friend_store->accept(bob, ann).value());
    a.ok(Tag("fupr"), "PRES=4");
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    // Uses pushes() because a presence update from "fupr" is waiting along with the game update,
    // and game_pushes() would fail on it.
    b.pushes();
    game_pushes(a);

    a.disconnect();
    const auto told = b.pushes();
    // Out of the game first, then signed off: the game update before the presence.
    ASSERT_EQ(tags_of(told), (std::vector<std::string>{"+mgm", "+fup"}));
    EXPECT_EQ(opponents(fields_of(told[0])), "Bob");
    EXPECT_EQ(field(told[1], "PRES"), "Ann,0");
    EXPECT_FALSE(world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("")}));
    EXPECT_FALSE(world.games->game_of(ann).has_value());
    EXPECT_TRUE(world.errors->empty());
}

// The seat and the presence belong to the user, not to a connection. They are given up only by a
// session that picked the persona and has not been replaced: here neither the one that merely
// logged in nor the older one may touch them.
TEST_F(LobbySessionGames, AnotherConnectionEndingLeavesTheUsersGameAndPresence) {
    ASSERT_TRUE(world.friend_store->request(ann, bob).has_value());
    ASSERT_TRUE(world.friend_store->accept(bob, ann).value());
    a.ok(Tag("fupr"), "PRES=4");
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    b.ok(Tag("gqwk"));
    b.pushes();
    game_pushes(a);

    // A second connection of Ann's that only logs in, then ends.
    {
        Client logged_in_only(world);
        logged_in_only.handshake();
        ASSERT_TRUE(logged_in_only.log_in("Ann", "secret").code.is_zero());
    }
    EXPECT_EQ(world.games->game_of(ann)->id, 1u);
    EXPECT_TRUE(b.pushes().empty());

    // A newer connection picks the persona and joins a game of its own; then the older one ends.
    Client newer(world);
    newer.enter("Ann", "secret");
    const auto created = newer.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    // The older connection's seat in game 1 is given up through the newer connection, since the
    // directory knows Ann by her user id.
    EXPECT_EQ(field(created[1], "G"), "2");
    EXPECT_EQ(tags_of(b.pushes()), std::vector<std::string>{"+mgm"});  // Ann left game 1
    a.disconnect();
    EXPECT_EQ(world.games->game_of(ann)->id, 2u);
    EXPECT_TRUE(b.pushes().empty());  // no code 0 for Ann, who is still online
    // The presence was set through the older connection and outlives it, because the newer one
    // still stands for Ann.
    EXPECT_EQ(world.activity->presence(ann).presence, 4);
    EXPECT_TRUE(world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("")}));
    EXPECT_EQ(tags_of(newer.pushes()), std::vector<std::string>{"+msg"});
}

TEST_F(LobbySessionGames, TheOlderConnectionCleansUpOnceTheNewerOneHasEnded) {
    // Found by fuzzing: the newer connection ends first, then the older one takes a seat and
    // sets a presence; when it ends, nothing of the user may be left behind.
    b.disconnect();
    {
        Client newer(world);
        newer.enter("Ann", "secret");
    }
    a.ok(Tag("gpsc"), "MINSIZE=2 MAXSIZE=4");
    a.ok(Tag("fupr"), "PRES=4");
    ASSERT_TRUE(world.games->game_of(ann).has_value());
    a.disconnect();
    EXPECT_FALSE(world.games->game_of(ann).has_value());
    EXPECT_EQ(world.activity->presence(ann).presence, 0);
}

// The same ticket is tried before and after: it goes from known but in no shared game to unknown.
// A ticket must not keep working in the relay once its connection is gone.
TEST_F(LobbySessionLogin, DestructionRevokesTheRelayTicketAndClosesTheMailbox) {
    Client client(world);
    client.handshake();
    ASSERT_TRUE(client.log_in("Ann", "secret").code.is_zero());
    const std::string ticket = field(client.first(Tag("pers"), "PERS=Ann"), "RELAY");
    ASSERT_EQ(relay_check(world, ticket).error(), DropReason::NotInSameGame);
    client.disconnect();
    EXPECT_EQ(relay_check(world, ticket).error(), DropReason::UnknownTicket);
    EXPECT_FALSE(world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("")}));
}

// Picking the persona again hands the user's mailbox to the newer connection. Closing the older
// one must leave it open, or Ann would receive nothing for the rest of her newer session.
TEST_F(LobbySessionLogin, AnOlderConnectionEndingLeavesTheNewerMailboxOpen) {
    Client older(world);
    older.enter("Ann", "secret");
    Client newer(world);
    newer.enter("Ann", "secret");
    older.disconnect();
    EXPECT_TRUE(world.mailboxes->post(ann, Packet{Tag("+msg"), kZeroCode, body_of("")}));
    EXPECT_EQ(newer.pushes().size(), 1u);
}

// Sessions from the factory use system entropy, so the key cannot be predicted and just its length
// is checked: "$" and 32 hex digits make 33 characters.
TEST(LobbySessionFactory, MakesASessionPerClient) {
    World world;
    const ResponderFactory factory = lobby_session_factory(world.services);
    auto responder = factory(kLocalPeer);
    ASSERT_NE(responder, nullptr);
    EXPECT_FALSE(responder->keepalive().has_value());
    EXPECT_TRUE(responder->respond(Packet{Tag("addr"), kZeroCode, body_of("ADDR=1.2.3.4 PORT=1")})
                    .has_value());
    const auto key = responder->respond(Packet{Tag("skey"), kZeroCode, body_of("SKEY=$00")});
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(field(key->front(), "SKEY").size(), 33u);
}

}  // namespace
