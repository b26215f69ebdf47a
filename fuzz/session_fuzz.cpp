// The lobby session, as two clients drive it: any sequence of requests of any tag and body from
// either client, mixed with the steps a real game takes (the handshake, a password log-in with
// the session's key, a token log-in with a token it was given, the persona pick), reconnects,
// pushes, keepalives and time passing. Every reply and push must encode and hold a field list,
// and a refused request ends that client's connection, as the connection loop would.
//
// Each step is one byte: bit 7 picks the client, the rest the operation (see below).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.hpp"
#include "clock.hpp"
#include "friends.hpp"
#include "fuzz_support.hpp"
#include "games.hpp"
#include "lobby/encodings.hpp"
#include "lobby/friend_activity.hpp"
#include "lobby/friend_service.hpp"
#include "lobby/mailboxes.hpp"
#include "lobby/session.hpp"
#include "login_guard.hpp"
#include "login_tokens.hpp"
#include "private_file.hpp"
#include "random.hpp"
#include "relay.hpp"
#include "settings.hpp"
#include "signups.hpp"
#include "throttle.hpp"
// The game's password scrambling, as the whole-program tests use it.
#include "client/password_scrambler.hpp"

namespace {

constexpr Argon2Cost kCheapest{8, 1, 1};
const IpAddress kPublicAddress = IpAddress::v4(0xC0000207);

struct Someone {
    std::string_view name;
    std::string_view password;
    IpAddress peer;
};
const Someone kClients[] = {{"Racer", "hunter22", IpAddress::v4(0x7F000001)},
                            {"Friend", "Sk8ter Boi", IpAddress::v4(0x7F000002)}};

constexpr std::string_view kTags[] = {
    "addr", "skey", "news", "sele", "acct", "auth", "pers", "hchk", "rent", "slst", "rrlc",
    "gelo", "ocup", "rrup", "evup", "rvup", "rrgt", "pent", "ussv", "usld", "fget", "fupd",
    "fflu", "fupr", "gsea", "gdel", "glea", "gpsc", "gqwk", "gset", "~png", "@dir",
};

// The accounts file with both clients' accounts, made once (hashing is the slow part).
const std::string& accounts_file() {
    static const std::string text = [] {
        const fuzz::Scratch once;
        auto store = MemoryAccounts::open(once.dir() / "accounts.txt", FakeEntropy().boxed(), kCheapest).value();
        for (const Someone& someone : kClients) {
            (void)store->create(AccountName::parse(someone.name).value(), someone.password);
        }
        return read_limited(once.dir() / "accounts.txt", kLargeStateFileLimit).value().value();
    }();
    return text;
}

void check_packet(const Packet& packet) {
    fuzz::check(encode(packet).has_value(), "a packet that does not encode");
    fuzz::check(Fields::parse(packet.body, FieldLimits{1024, 64, 8192}).has_value(),
                "a reply or push that is not a field list");
}

class World {
public:
    explicit World(const fuzz::Scratch& scratch) {
        scratch.clear();
        const std::string& text = accounts_file();
        const auto accounts_path = scratch.file(
            "accounts.txt", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        auto accounts = MemoryAccounts::open(accounts_path, FakeEntropy().boxed(), kCheapest).value();
        auto tokens = MemoryLoginTokens::open(scratch.dir() / "tokens.txt", wall_->unix_seconds(),
                                              FakeEntropy().boxed())
                          .value();
        auto friend_store = MemoryFriends::open(scratch.dir() / "friends.txt").value();
        auto mailboxes = std::make_shared<Mailboxes>();

        services_.news = PublishedNews{1'700'000'000, kPublicAddress, 17552};
        services_.accounts = accounts;
        services_.login_guard = std::make_shared<LoginGuard>(kAddressThrottle, kAccountThrottle, clock_.boxed());
        services_.signup_limit = SignupLimit::create(kSignupsPerAddress, kSignupsTotal, kSignupWindow, clock_.boxed());
        services_.login_tokens = tokens;
        services_.wall_clock = wall_;
        services_.friends = std::make_shared<FriendService>(accounts, friend_store, activity_, mailboxes);
        services_.settings = std::make_shared<MemorySettings>();
        services_.games = games_;
        services_.mailboxes = mailboxes;
        services_.relay = std::make_shared<Relay>(games_, kRelayRateLimit, clock_.boxed());
        services_.game_host = GameHost{UserId{kGameHostUserId}, kPublicAddress};
        services_.buddy_address = kPublicAddress;
        services_.buddy_port = 13505;
        for (std::size_t i = 0; i < std::size(kClients); ++i) {
            connect(i);
        }
    }

    // A new connection for the client; the old one, if any, ends first.
    void connect(std::size_t client) {
        sessions_[client].reset();
        keys_[client].reset();
        names_[client].reset();
        personas_[client].reset();
        sessions_[client] = std::make_unique<LobbySession>(services_, kClients[client].peer, entropy_.boxed(),
                                                           [](std::string_view) {});
    }

    // Sends one request; a refusal ends the connection. The replies, when answered.
    std::optional<std::vector<Packet>> send(std::size_t client, Packet request) {
        const Tag tag = request.tag;
        auto reply = sessions_[client]->respond(std::move(request));
        if (!reply) {
            fuzz::check(reply.error().tag == tag, "a refusal naming another tag");
            fuzz::check(!reply.error().message.empty(), "a refusal without a reason");
            connect(client);
            return std::nullopt;
        }
        for (const Packet& packet : *reply) {
            check_packet(packet);
            remember(client, packet);
        }
        return std::move(*reply);
    }

    std::optional<std::vector<Packet>> send(std::size_t client, std::string_view tag, std::string_view fields) {
        std::vector<std::uint8_t> body(fields.begin(), fields.end());
        body.push_back(0);
        return send(client, Packet{Tag::from(tag), kZeroCode, std::move(body)});
    }

    // What the game does first: its address, its key (keeping the server's), the configuration.
    void handshake(std::size_t client) {
        if (send(client, "addr", "ADDR=10.0.0.2 PORT=3658")) {
            if (send(client, "skey", "SKEY=$5ac3a9f0d7e21b4c6f8091a2b3c4d5e6")) {
                (void)send(client, "news", "NAME=client.cfg");
            }
        }
    }

    // A password log-in as the game makes it, under the key the session sent.
    void log_in(std::size_t client, std::string_view padding) {
        if (!keys_[client]) {
            return;
        }
        const std::string escaped = testing_support::percent_escape(
            testing_support::scramble_password(*keys_[client], kClients[client].password, padding));
        (void)send(client, "auth", fmt::format("NAME={} PASS={} MAC=$00041f8a2b3c", kClients[client].name, escaped));
    }

    // A log-in with the last token a client was given (this one's or the other's, as when one
    // player logs in on two consoles), as that player or as an extra player.
    void log_in_with_token(std::size_t client, std::size_t owner, std::string_view suffix) {
        if (tokens_[owner]) {
            (void)send(client, "auth", fmt::format("TOKEN={}{}", *tokens_[owner], suffix));
        }
    }

    // Every connection closes. Nothing a session took for its user may outlive them all, also
    // when one account had a persona on both connections at once.
    void close_all() {
        for (auto& session : sessions_) {
            session.reset();
        }
        for (std::uint32_t id = 1; id <= 32; ++id) {
            fuzz::check(!games_->game_of(UserId{id}).has_value(),
                        "a game seat left behind after every connection closed");
            fuzz::check(activity_->presence(UserId{id}) == Presence{},
                        "a presence left behind after every connection closed");
        }
    }

    // The persona named like the account the client logged in to.
    void pick_persona(std::size_t client) {
        (void)send(client, "pers", fmt::format("PERS={}", names_[client].value_or(std::string(kClients[client].name))));
    }

    void take_pushes(std::size_t client) {
        for (const Packet& push : sessions_[client]->pushes()) {
            check_packet(push);
        }
    }

    void keepalive(std::size_t client) {
        if (auto ping = sessions_[client]->keepalive()) {
            check_packet(*ping);
        }
    }

    void wait(std::uint8_t seconds) {
        clock_.advance(std::chrono::seconds(seconds) * 10);
        wall_->advance(std::uint64_t{seconds} * 10);
    }

private:
    // The server's key from "skey", the token and the account's name from "auth", the persona
    // pick from "pers".
    void remember(std::size_t client, const Packet& packet) {
        if (packet.tag == Tag("pers") && packet.code.is_zero()) {
            personas_[client] = names_[client].value_or("?");
            return;
        }
        if (packet.tag != Tag("skey") && packet.tag != Tag("auth")) {
            return;
        }
        const auto fields = Fields::parse(packet.body, kLobbyFieldLimits);
        if (packet.tag == Tag("skey")) {
            const auto key = decode_dollar_hex(fields->get("SKEY").value_or(""));
            fuzz::check(key && key->size() == 16, "a session key that is not 16 bytes");
            keys_[client].emplace();
            std::copy(key->begin(), key->end(), keys_[client]->begin());
            return;
        }
        if (const auto token = fields->get("TOKEN")) {
            tokens_[client] = std::string(*token);
        }
        if (const auto name = fields->get("NAME")) {
            names_[client] = std::string(*name);
        }
    }

    FakeClock clock_;
    std::shared_ptr<FakeWallClock> wall_ = std::make_shared<FakeWallClock>(1'800'000'000);
    FakeEntropy entropy_;
    std::shared_ptr<GameDirectory> games_ = std::make_shared<GameDirectory>();
    std::shared_ptr<FriendActivity> activity_ = std::make_shared<FriendActivity>();
    LobbyServices services_;
    std::array<std::unique_ptr<LobbySession>, std::size(kClients)> sessions_;
    std::array<std::optional<std::array<std::uint8_t, 16>>, std::size(kClients)> keys_;
    std::array<std::optional<std::string>, std::size(kClients)> tokens_;
    std::array<std::optional<std::string>, std::size(kClients)> names_;  // of the account logged in to
    std::array<std::optional<std::string>, std::size(kClients)> personas_;  // that account, once picked
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    World world(scratch);
    fuzz::Reader input(data, size);
    while (!input.empty()) {
        const std::uint8_t step = input.byte();
        const std::size_t client = step >> 7;
        switch (step & 0x7F) {
            case 0: {  // any request: tag(1) code flag(1, odd: code(4)) length(2) body
                Packet request;
                request.tag = Tag::from(kTags[input.byte() % std::size(kTags)]);
                if ((input.byte() & 1) != 0) {
                    const auto code = input.bytes(4);
                    std::copy(code.begin(), code.end(), request.code.bytes.begin());
                }
                const auto body = input.bytes(input.u16());
                request.body.assign(body.begin(), body.end());
                (void)world.send(client, std::move(request));
                break;
            }
            case 1: world.handshake(client); break;
            case 2: {  // password log-in: padding length(1) padding
                const auto padding = fuzz::as_text(input.sized());
                const bool usable = !padding.empty() && std::all_of(padding.begin(), padding.end(), [](char c) {
                    return c >= 0x20 && c <= 0x7F;
                });
                world.log_in(client, usable ? padding : " ");
                break;
            }
            case 3: world.log_in_with_token(client, client, fuzz::as_text(input.sized())); break;  // suffix(1+n)
            case 4: world.pick_persona(client); break;
            case 5: world.take_pushes(client); break;
            case 6: world.keepalive(client); break;
            case 7: world.connect(client); break;
            case 8: world.wait(input.byte()); break;  // seconds(1), times 10
            case 9: world.log_in_with_token(client, 1 - client, fuzz::as_text(input.sized())); break;  // suffix(1+n)
            default: break;
        }
    }
    world.close_all();
    return 0;
}
