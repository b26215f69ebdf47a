#include "relay.hpp"

#include "private_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;

Ticket ticket_for(std::uint8_t n) {
    Ticket ticket;
    ticket.bytes.fill(n);
    ticket.bytes[15] = static_cast<std::uint8_t>(~n);
    return ticket;
}

std::vector<std::uint8_t> payload_of(std::string_view text) { return {text.begin(), text.end()}; }

// A datagram to the relay: magic, ticket, the two passed-on bytes, the destination's virtual
// address, two ignored bytes, payload.
void append(std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> more) {
    for (std::uint8_t byte : more) {
        bytes.push_back(byte);
    }
}

void append_be32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A datagram to the relay: magic, ticket, the two passed-on bytes, the destination's virtual
// address, two ignored bytes, payload.
std::vector<std::uint8_t> to_relay(const Ticket& ticket, UserId destination, std::span<const std::uint8_t> payload,
                                   std::array<std::uint8_t, 2> passed = {0x12, 0x34}) {
    std::vector<std::uint8_t> datagram;
    append(datagram, kRelayMagic);
    append(datagram, ticket.bytes);
    append(datagram, passed);
    append_be32(datagram, virtual_address_bits(destination));
    append(datagram, std::array<std::uint8_t, 2>{0xEE, 0xEE});
    append(datagram, payload);
    return datagram;
}

// What the relay sends on: magic, the sender's virtual address, the passed-on bytes, payload.
std::vector<std::uint8_t> from_relay(UserId sender, std::span<const std::uint8_t> payload,
                                     std::array<std::uint8_t, 2> passed = {0x12, 0x34}) {
    std::vector<std::uint8_t> datagram;
    append(datagram, kRelayMagic);
    append_be32(datagram, virtual_address_bits(sender));
    append(datagram, passed);
    append(datagram, payload);
    return datagram;
}

std::string contents_of(const std::filesystem::path& path) {
    auto text = read_limited(path, 4096);
    return text && *text ? **text : std::string("(unreadable)");
}

Player player(UserId user) {
    return Player{fmt::format("p{}", user), "", user, virtual_address(user), virtual_address(user), 0};
}

GameSettings settings() {
    GameSettings s;
    s.min_size = 1;
    s.max_size = 9;
    return s;
}

SocketAddress endpoint(std::uint16_t port) { return SocketAddress{IpAddress::v4(0x0A000001), port}; }

const UserId kAlice{1};
const UserId kBob{2};
const UserId kCarol{0x400003};  // virtual address 100.64.0.3

// Alice and Bob in one game, Carol in another, each holding a ticket.
class RelayTest : public ::testing::Test {
protected:
    RelayTest() : relay_(std::make_shared<Relay>(games_, kRelayRateLimit, clock_.boxed())) {
        EXPECT_TRUE(games_->create(player(kAlice), settings()).has_value());
        EXPECT_TRUE(games_->quick_join(player(kBob)).has_value());
        GameSettings hidden = settings();
        hidden.is_private = true;
        EXPECT_TRUE(games_->create(player(kCarol), hidden).has_value());
        relay_->issue(alice_, kAlice);
        relay_->issue(bob_, kBob);
        relay_->issue(carol_, kCarol);
    }

    // Lets the player's endpoint be known by one accepted datagram (to nobody reachable).
    void announce(const Ticket& ticket, UserId user, std::uint16_t port) {
        auto outcome = relay_->handle(endpoint(port), to_relay(ticket, user, {}));
        EXPECT_EQ(outcome.error(), DropReason::NotInSameGame);
    }

    FakeClock clock_;
    std::shared_ptr<GameDirectory> games_ = std::make_shared<GameDirectory>();
    std::shared_ptr<Relay> relay_;
    Ticket alice_ = ticket_for(1);
    Ticket bob_ = ticket_for(2);
    Ticket carol_ = ticket_for(3);
};

TEST(DropReason, Texts) {
    EXPECT_EQ(to_string(DropReason::Malformed), "malformed");
    EXPECT_EQ(to_string(DropReason::UnknownTicket), "unknown ticket");
    EXPECT_EQ(to_string(DropReason::RateLimited), "rate limited");
    EXPECT_EQ(to_string(DropReason::NotInSameGame), "not in the same game");
    EXPECT_EQ(fmt::format("{}", DropReason::PeerNotReachable), "peer not reachable yet");
}

TEST_F(RelayTest, ForwardsWithTheSendersVirtualAddressToTheLatestEndpoint) {
    announce(bob_, kBob, 2000);
    const auto payload = payload_of("hello bob");
    auto outcome = relay_->handle(endpoint(1000), to_relay(alice_, kBob, payload, {0xAB, 0xCD}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->destination, endpoint(2000));
    EXPECT_EQ(outcome->datagram, from_relay(kAlice, payload, {0xAB, 0xCD}));
    EXPECT_EQ(outcome->sender.to_string(), "100.64.0.1");
    EXPECT_EQ(outcome->receiver.to_string(), "100.64.0.2");
    EXPECT_EQ(std::vector<std::uint8_t>(outcome->payload().begin(), outcome->payload().end()), payload);

    // Alice's endpoint was learnt from that datagram, so Bob reaches her now.
    auto back = relay_->handle(endpoint(2000), to_relay(bob_, kAlice, payload));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->destination, endpoint(1000));
}

TEST_F(RelayTest, MalformedDatagrams) {
    announce(bob_, kBob, 2000);
    const std::vector<std::uint8_t> full = to_relay(alice_, kBob, std::vector<std::uint8_t>(1400, 7));
    ASSERT_EQ(full.size(), kRelayMaxDatagram);
    ASSERT_TRUE(relay_->handle(endpoint(1000), full).has_value());

    std::vector<std::uint8_t> too_long = to_relay(alice_, kBob, std::vector<std::uint8_t>(1401, 7));
    std::vector<std::uint8_t> too_short = to_relay(alice_, kBob, {});
    too_short.pop_back();
    std::vector<std::uint8_t> bad_magic = to_relay(alice_, kBob, payload_of("x"));
    bad_magic[3] = '2';
    for (const auto& datagram : {too_long, too_short, bad_magic, std::vector<std::uint8_t>{}}) {
        auto outcome = relay_->handle(endpoint(1000), datagram);
        ASSERT_FALSE(outcome.has_value()) << datagram.size();
        EXPECT_EQ(outcome.error(), DropReason::Malformed) << datagram.size();
    }

    auto empty = relay_->handle(endpoint(1000), to_relay(alice_, kBob, {}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->datagram.size(), kForwardHeaderSize);
}

TEST_F(RelayTest, UnknownRevokedAndReplacedTickets) {
    announce(bob_, kBob, 2000);
    EXPECT_EQ(relay_->handle(endpoint(1000), to_relay(ticket_for(9), kBob, {})).error(), DropReason::UnknownTicket);

    // Alice picks a persona again on another connection: only the new ticket counts.
    const Ticket renewed = ticket_for(11);
    relay_->issue(renewed, kAlice);
    EXPECT_EQ(relay_->handle(endpoint(1000), to_relay(alice_, kBob, {})).error(), DropReason::UnknownTicket);
    EXPECT_TRUE(relay_->handle(endpoint(1001), to_relay(renewed, kBob, {})).has_value());

    relay_->revoke(renewed);
    relay_->revoke(renewed);  // twice is harmless
    EXPECT_EQ(relay_->handle(endpoint(1001), to_relay(renewed, kBob, {})).error(), DropReason::UnknownTicket);
    // With her ticket gone Alice is not reachable either, though she is still in the game.
    EXPECT_EQ(relay_->handle(endpoint(2000), to_relay(bob_, kAlice, {})).error(), DropReason::PeerNotReachable);
}

TEST_F(RelayTest, ANewTicketStartsWithoutEndpoint) {
    announce(alice_, kAlice, 1000);
    announce(bob_, kBob, 2000);
    const Ticket renewed = ticket_for(12);
    relay_->issue(renewed, kBob);
    EXPECT_EQ(relay_->handle(endpoint(1000), to_relay(alice_, kBob, {})).error(), DropReason::PeerNotReachable);
}

TEST_F(RelayTest, NotInTheSameGame) {
    announce(alice_, kAlice, 1000);
    announce(carol_, kCarol, 3000);
    const UserId stranger{77};
    relay_->issue(ticket_for(77), stranger);  // in no game
    announce(ticket_for(77), stranger, 7700);

    struct Case {
        const char* what;
        Ticket from;
        UserId to;
    };
    const Case cases[] = {
        {"own address", alice_, kAlice},
        {"player of another game", alice_, kCarol},
        {"address of nobody in the game", alice_, UserId{3}},
        {"sender in no game", ticket_for(77), kAlice},
        {"to a player in no game", alice_, stranger},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relay_->handle(endpoint(5000), to_relay(c.from, c.to, {})).error(), DropReason::NotInSameGame)
            << c.what;
    }
}

TEST_F(RelayTest, LeavingTheGameStopsForwardingAtOnce) {
    announce(alice_, kAlice, 1000);
    ASSERT_TRUE(relay_->handle(endpoint(2000), to_relay(bob_, kAlice, {})).has_value());
    games_->leave(kAlice);
    EXPECT_EQ(relay_->handle(endpoint(2000), to_relay(bob_, kAlice, {})).error(), DropReason::NotInSameGame);
}

// Every change to a game after the players' records were built (by datagrams that went through)
// shows in the very next datagram: a record never forwards into a game a player has left, nor
// misses a player who has joined, nor goes to a ticket that is gone.
class RelayRecordTest : public RelayTest {
protected:
    static constexpr UserId kDave{4};
    static constexpr std::uint16_t kAlicePort = 1000;
    static constexpr std::uint16_t kBobPort = 2000;
    static constexpr std::uint16_t kDavePort = 4000;

    RelayRecordTest() {
        relay_->issue(dave_, kDave);
        announce(dave_, kDave, kDavePort);  // in no game yet
        announce(alice_, kAlice, kAlicePort);
        // Both records now hold the game of Alice and Bob.
        EXPECT_EQ(route(bob_, kAlice, kBobPort), endpoint(kAlicePort));
        EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(kBobPort));
    }

    // Where the datagram went, or why it was dropped.
    std::expected<SocketAddress, DropReason> route(const Ticket& from, UserId to, std::uint16_t port) {
        auto outcome = relay_->handle(endpoint(port), to_relay(from, to, {}));
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        return outcome->destination;
    }

    GameId game_of(UserId user) const { return games_->game_of(user)->id; }

    Ticket dave_ = ticket_for(4);
};

TEST_F(RelayRecordTest, APlayerWhoJoinsIsReachableAtOnceBothWays) {
    EXPECT_EQ(route(alice_, kDave, kAlicePort).error(), DropReason::NotInSameGame);
    ASSERT_EQ(games_->quick_join(player(kDave))->id, game_of(kAlice));
    EXPECT_EQ(route(alice_, kDave, kAlicePort), endpoint(kDavePort));
    EXPECT_EQ(route(dave_, kBob, kDavePort), endpoint(kBobPort));
    EXPECT_EQ(route(bob_, kDave, kBobPort), endpoint(kDavePort));
}

TEST_F(RelayRecordTest, APlayerWhoLeavesIsCutOffBothWays) {
    ASSERT_TRUE(games_->leave(kBob).has_value());
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::NotInSameGame);
    EXPECT_EQ(route(bob_, kAlice, kBobPort).error(), DropReason::NotInSameGame);
}

TEST_F(RelayRecordTest, APlayerWhoMovesToAnotherGameReachesOnlyThatOne) {
    ASSERT_TRUE(games_->leave(kBob).has_value());
    GameSettings closed = settings();
    closed.is_private = true;  // so that Dave's quick match passes Alice's game over
    ASSERT_TRUE(games_->change_settings(kAlice, game_of(kAlice), closed).has_value());
    ASSERT_TRUE(games_->create(player(kBob), settings()).has_value());
    ASSERT_EQ(games_->quick_join(player(kDave))->id, game_of(kBob));
    EXPECT_EQ(route(bob_, kAlice, kBobPort).error(), DropReason::NotInSameGame);
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::NotInSameGame);
    EXPECT_EQ(route(bob_, kDave, kBobPort), endpoint(kDavePort));
    EXPECT_EQ(route(dave_, kBob, kDavePort), endpoint(kBobPort));
}

TEST_F(RelayRecordTest, TheHostLeavingHandsTheGameOverAndCutsTheHostOff) {
    ASSERT_TRUE(games_->quick_join(player(kDave)).has_value());
    EXPECT_EQ(route(bob_, kDave, kBobPort), endpoint(kDavePort));
    const auto after = games_->leave(kAlice);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->players.front().user, kBob);
    EXPECT_EQ(route(bob_, kDave, kBobPort), endpoint(kDavePort));
    EXPECT_EQ(route(dave_, kBob, kDavePort), endpoint(kBobPort));
    EXPECT_EQ(route(bob_, kAlice, kBobPort).error(), DropReason::NotInSameGame);
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::NotInSameGame);
    EXPECT_EQ(route(dave_, kAlice, kDavePort).error(), DropReason::NotInSameGame);
}

TEST_F(RelayRecordTest, AKickedPlayerIsCutOffAndAStaleKickChangesNothing) {
    const GameId game = game_of(kAlice);
    EXPECT_FALSE(games_->leave(kBob, game + 100).has_value());  // decided on another game
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(kBobPort));
    ASSERT_TRUE(games_->leave(kBob, game).has_value());
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::NotInSameGame);
    EXPECT_EQ(route(bob_, kAlice, kBobPort).error(), DropReason::NotInSameGame);
}

TEST_F(RelayRecordTest, TheLastPlayerLeavingAndANewGameOfTheSamePlayers) {
    ASSERT_TRUE(games_->leave(kBob).has_value());
    EXPECT_FALSE(games_->leave(kAlice).has_value());  // the game closes
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::NotInSameGame);
    ASSERT_TRUE(games_->create(player(kAlice), settings()).has_value());
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::NotInSameGame);
    ASSERT_TRUE(games_->quick_join(player(kBob)).has_value());
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(kBobPort));
}

TEST_F(RelayRecordTest, ARevokedTicketIsUnreachableAndItsSuccessorIsFoundAtItsOwnEndpoint) {
    relay_->revoke(bob_);
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::PeerNotReachable);
    EXPECT_EQ(route(bob_, kAlice, kBobPort).error(), DropReason::UnknownTicket);
    // Bob picks his persona again: the new ticket counts once its own traffic has arrived.
    const Ticket renewed = ticket_for(22);
    relay_->issue(renewed, kBob);
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::PeerNotReachable);
    EXPECT_EQ(route(renewed, kAlice, 2222), endpoint(kAlicePort));
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(2222));
    // Replaced without a revoke in between, as a pick on another connection does.
    const Ticket again = ticket_for(23);
    relay_->issue(again, kBob);
    EXPECT_EQ(route(alice_, kBob, kAlicePort).error(), DropReason::PeerNotReachable);
    EXPECT_EQ(route(again, kAlice, 2323), endpoint(kAlicePort));
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(2323));
}

TEST_F(RelayRecordTest, APeerWithoutATicketWhenTheRecordWasBuiltIsFoundOnceItHasOne) {
    const UserId erin{5};
    ASSERT_TRUE(games_->quick_join(player(erin)).has_value());
    EXPECT_EQ(route(alice_, erin, kAlicePort).error(), DropReason::PeerNotReachable);
    const Ticket erins = ticket_for(5);
    relay_->issue(erins, erin);
    EXPECT_EQ(route(erins, kAlice, 5000), endpoint(kAlicePort));
    EXPECT_EQ(route(alice_, erin, kAlicePort), endpoint(5000));
}

TEST_F(RelayRecordTest, TwoPlayersAtOneVirtualAddressTheFirstToJoinAndAfterItLeavesTheOther) {
    const UserId twin{0x400002};  // 100.64.0.2, like Bob, who joined first
    ASSERT_EQ(virtual_address_bits(twin), virtual_address_bits(kBob));
    ASSERT_TRUE(games_->quick_join(player(twin)).has_value());
    const Ticket twins = ticket_for(6);
    relay_->issue(twins, twin);
    EXPECT_EQ(route(twins, kAlice, 6000), endpoint(kAlicePort));
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(kBobPort));
    ASSERT_TRUE(games_->leave(kBob).has_value());
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(6000));
}

// Users whose IDs share the directory's membership version (the low bits agree) do not stand in
// for each other: a change to one leaves the other's game as it is.
TEST_F(RelayRecordTest, AChangeToAUserSharingTheVersionChangesNothingForTheOther) {
    const UserId neighbour{kAlice.value + 4096};
    ASSERT_TRUE(games_->create(player(neighbour), settings()).has_value());
    ASSERT_TRUE(games_->leave(neighbour).has_value() == false);
    EXPECT_EQ(route(alice_, kBob, kAlicePort), endpoint(kBobPort));
    EXPECT_EQ(route(bob_, kAlice, kBobPort), endpoint(kAlicePort));
}

// While another thread takes Bob out of the game and puts him back, over and over, every
// datagram from Alice to Bob that is handled wholly inside one period, with Bob in or out for
// all of it, is forwarded when he is in and dropped when he is out: a record is never stale.
TEST(RelayRecordRace, ADatagramHandledWhileAPlayerIsOutIsNeverForwarded) {
    auto games = std::make_shared<GameDirectory>();
    FakeClock clock;
    auto relay =
        std::make_shared<Relay>(games, RateLimit{1s, std::numeric_limits<std::uint32_t>::max()}, clock.boxed());
    ASSERT_TRUE(games->create(player(kAlice), settings()).has_value());
    ASSERT_TRUE(games->quick_join(player(kBob)).has_value());
    const Ticket alice = ticket_for(1);
    const Ticket bob = ticket_for(2);
    relay->issue(alice, kAlice);
    relay->issue(bob, kBob);
    ASSERT_TRUE(relay->handle(endpoint(2000), to_relay(bob, kAlice, {})).error() == DropReason::PeerNotReachable);

    // Even periods: Bob is in the game; odd ones: he is out. A change happens between periods.
    std::atomic<std::uint64_t> period{0};
    std::jthread mover([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            period.fetch_add(1);  // now odd: he leaves
            games->leave(kBob);
            period.fetch_add(1);  // even: he comes back
            games->quick_join(player(kBob));
        }
    });
    const auto datagram = to_relay(alice, kBob, {});
    int in = 0;
    int out = 0;
    int wrong = 0;
    for (int i = 0; i < 200000 && (in < 200 || out < 200) && wrong == 0; ++i) {
        // The period counts up before each change starts, so equal readings around the call mean
        // that the call fell wholly between the end of one change and the start of the next.
        const std::uint64_t before = period.load();
        const bool was_in = before % 2 == 0 && games->game_of(kBob).has_value();
        const bool was_out = before % 2 == 1 && !games->game_of(kBob).has_value();
        const auto outcome = relay->handle(endpoint(1000), datagram);
        if (period.load() != before) {
            continue;
        }
        if (was_in) {
            ++in;
            wrong += outcome.has_value() ? 0 : 1;
        } else if (was_out) {
            ++out;
            wrong += !outcome.has_value() && outcome.error() == DropReason::NotInSameGame ? 0 : 1;
        }
    }
    mover.request_stop();
    mover.join();
    EXPECT_EQ(wrong, 0) << "with Bob in the game " << in << " times and out " << out << " times";
    EXPECT_GT(in + out, 0);
}

TEST_F(RelayTest, PeerNotReachableUntilItSendsAndThenItsNewestSourceWins) {
    EXPECT_EQ(relay_->handle(endpoint(1000), to_relay(alice_, kBob, {})).error(), DropReason::PeerNotReachable);
    announce(bob_, kBob, 2000);
    EXPECT_EQ(relay_->handle(endpoint(1000), to_relay(alice_, kBob, {}))->destination, endpoint(2000));
    announce(bob_, kBob, 2001);  // Bob's port changed
    EXPECT_EQ(relay_->handle(endpoint(1000), to_relay(alice_, kBob, {}))->destination, endpoint(2001));
}

TEST_F(RelayTest, RateLimitPerTicketWithANewWindowAfterIt) {
    announce(bob_, kBob, 2000);  // Bob's first datagram; Alice's window is her own
    const auto datagram = to_relay(alice_, kBob, {});
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_TRUE(relay_->handle(endpoint(1000), datagram).has_value()) << i;
        if (i % 100 == 0) {
            clock_.advance(99ms);  // still inside the first second
        }
    }
    EXPECT_EQ(relay_->handle(endpoint(1000), datagram).error(), DropReason::RateLimited);
    // A rate-limited datagram does not move the endpoint.
    EXPECT_EQ(relay_->handle(endpoint(1999), to_relay(alice_, kBob, {})).error(), DropReason::RateLimited);
    EXPECT_TRUE(relay_->handle(endpoint(2000), to_relay(bob_, kAlice, {})).has_value());
    EXPECT_EQ(relay_->handle(endpoint(2000), to_relay(bob_, kAlice, {}))->destination, endpoint(1000));

    clock_.advance(10ms);  // one second since the window began
    ASSERT_TRUE(relay_->handle(endpoint(1000), datagram).has_value());
    // The new window counts from one: 999 more fit, then the limit again.
    for (int i = 2; i <= 1000; ++i) {
        ASSERT_TRUE(relay_->handle(endpoint(1000), datagram).has_value()) << i;
    }
    EXPECT_EQ(relay_->handle(endpoint(1000), datagram).error(), DropReason::RateLimited);
}

TEST_F(RelayTest, MaximumOfZeroDropsEverything) {
    auto strict = std::make_shared<Relay>(games_, RateLimit{1s, 0}, clock_.boxed());
    strict->issue(alice_, kAlice);
    EXPECT_EQ(strict->handle(endpoint(1000), to_relay(alice_, kBob, {})).error(), DropReason::RateLimited);
    clock_.advance(2s);
    EXPECT_EQ(strict->handle(endpoint(1000), to_relay(alice_, kBob, {})).error(), DropReason::RateLimited);
}

TEST(DropTally, WrittenAsAMapByReasonText) {
    relay::DropTally tally;
    EXPECT_TRUE(tally.empty());
    EXPECT_EQ(tally.to_string(), "{}");
    tally.add(DropReason::UnknownTicket);
    EXPECT_EQ(tally.to_string(), R"({"unknown ticket": 1})");
    tally.add(DropReason::UnknownTicket);
    tally.add(DropReason::UnknownTicket);
    tally.add(DropReason::Malformed);
    tally.add(DropReason::RateLimited);
    EXPECT_EQ(tally.to_string(), R"({"malformed": 1, "rate limited": 1, "unknown ticket": 3})");
    tally.clear();
    EXPECT_TRUE(tally.empty());
}

struct Sent {
    SocketAddress to;
    std::vector<std::uint8_t> datagram;
};

class LoggedLines {
public:
    Logger logger() {
        return [this](std::string_view line) {
            std::lock_guard guard(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class RelayWorkerTest : public RelayTest {
protected:
    relay::Worker worker(std::optional<RelayRecording> recording = std::nullopt) {
        return relay::Worker(relay_, std::move(recording), log_.logger(),
                             [this](const SocketAddress& to, std::span<const std::uint8_t> datagram) {
                                 sent_.push_back(Sent{to, {datagram.begin(), datagram.end()}});
                             });
    }

    std::filesystem::path scratch(std::string_view name) {
        auto path = std::filesystem::temp_directory_path() /
                    fmt::format("relay-test-{}-{}-{}", ::getpid(),
                                ::testing::UnitTest::GetInstance()->current_test_info()->name(), name);
        std::filesystem::remove_all(path);
        cleanup_.push_back(path);
        return path;
    }

    ~RelayWorkerTest() override {
        for (const auto& path : cleanup_) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }

    LoggedLines log_;
    std::vector<Sent> sent_;
    std::vector<std::filesystem::path> cleanup_;
};

TEST_F(RelayWorkerTest, DropReportAtMostOnceAMinuteWhileDatagramsArrive) {
    relay::Worker relay_thread = worker();
    const auto unknown = to_relay(ticket_for(9), kBob, {});
    relay_thread.on_datagram(endpoint(1), unknown);
    relay_thread.on_datagram(endpoint(1), {});
    clock_.advance(59s);
    relay_thread.on_datagram(endpoint(1), unknown);
    EXPECT_TRUE(log_.lines().empty());

    clock_.advance(1s);
    relay_thread.on_datagram(endpoint(1), unknown);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{R"(dropped in the last minute: {"malformed": 1, "unknown ticket": 3})"});

    // The next minute counts from that report; with nothing dropped nothing is reported.
    clock_.advance(120s);
    announce(bob_, kBob, 2000);
    relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, {}));
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(log_.lines().size(), 1u);

    // A drop after more than a minute is reported with the datagram that brought it.
    relay_thread.on_datagram(endpoint(1), unknown);
    ASSERT_EQ(log_.lines().size(), 2u);
    EXPECT_EQ(log_.lines()[1], R"(dropped in the last minute: {"unknown ticket": 1})");
    clock_.advance(30s);
    relay_thread.on_datagram(endpoint(1), unknown);
    EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(RelayWorkerTest, RecordsEachForwardedPayloadInNumberedFiles) {
    const auto directory = scratch("dump") / "nested";
    auto recording = RelayRecording::create(directory);
    ASSERT_TRUE(recording.has_value()) << recording.error().text;
    relay::Worker relay_thread = worker(std::move(*recording));
    announce(bob_, kBob, 2000);
    relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, payload_of("first")));
    relay_thread.on_datagram(endpoint(2000), to_relay(bob_, kAlice, payload_of("second")));
    relay_thread.on_datagram(endpoint(2000), to_relay(bob_, kBob, payload_of("dropped")));

    ASSERT_EQ(sent_.size(), 2u);
    const auto first = directory / "000001-100.64.0.1-to-100.64.0.2.bin";
    const auto second = directory / "000002-100.64.0.2-to-100.64.0.1.bin";
    EXPECT_EQ(contents_of(first), "first");
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 2);
    EXPECT_TRUE(relay_thread.recording());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RelayWorkerTest, RecordingStopsAtItsLimitAndRelayingGoesOn) {
    const auto directory = scratch("dump");
    auto recording = RelayRecording::create(directory, 2);
    ASSERT_TRUE(recording.has_value());
    relay::Worker relay_thread = worker(std::move(*recording));
    announce(bob_, kBob, 2000);
    for (int i = 0; i < 4; ++i) {
        relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, payload_of("x")));
    }
    EXPECT_EQ(sent_.size(), 4u);
    EXPECT_FALSE(relay_thread.recording());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"recording limit reached; recording stopped"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 2);
}

TEST_F(RelayWorkerTest, RecordingFailureStopsRecordingAndRelayingGoesOn) {
    const auto directory = scratch("dump");
    auto recording = RelayRecording::create(directory);
    ASSERT_TRUE(recording.has_value());
    relay::Worker relay_thread = worker(std::move(*recording));
    // The directory disappears under the running server and a file takes its name.
    std::filesystem::remove_all(directory);
    std::ofstream(directory) << "not a directory";

    announce(bob_, kBob, 2000);
    relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, payload_of("x")));
    relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, payload_of("y")));
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_FALSE(relay_thread.recording());
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("recording failed, stopped: ")) << lines[0];
}

// A link planted at the next recording's name is not written through: that payload is not
// recorded, the skip is said, and recording goes on under the next number.
TEST_F(RelayWorkerTest, ALinkPlantedAtTheNextNameIsSkippedAndRecordingGoesOn) {
    const auto directory = scratch("dump");
    auto recording = RelayRecording::create(directory);
    ASSERT_TRUE(recording.has_value());
    const auto target = scratch("unrelated.txt");
    std::ofstream(target) << "keep me";
    const auto planted = directory / "000001-100.64.0.1-to-100.64.0.2.bin";
    std::filesystem::create_symlink(target, planted);
    relay::Worker relay_thread = worker(std::move(*recording));
    announce(bob_, kBob, 2000);
    relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, payload_of("first")));
    relay_thread.on_datagram(endpoint(1000), to_relay(alice_, kBob, payload_of("second")));

    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(contents_of(target), "keep me");
    EXPECT_TRUE(relay_thread.recording());
    EXPECT_EQ(contents_of(directory / "000002-100.64.0.1-to-100.64.0.2.bin"), "second");
    EXPECT_EQ(log_.lines(), std::vector<std::string>{fmt::format("recording skipped: {}: {}", planted.string(),
                                                                 IoError::from_errno(EEXIST).text)});
}

TEST_F(RelayWorkerTest, RecordingDirectoryThatCannotBeMadeIsAnError) {
    const auto blocker = scratch("file");
    std::ofstream(blocker) << "x";
    auto recording = RelayRecording::create(blocker / "dump");
    ASSERT_FALSE(recording.has_value());
    EXPECT_NE(recording.error().text.find(blocker.string()), std::string::npos) << recording.error().text;
}

// Over real sockets on loopback, with the relay thread running in this process.
class RelayThreadTest : public ::testing::Test {
protected:
    static Socket client() {
        auto socket = bind_udp(IpAddress::v4(0x7F000001), 0);
        EXPECT_TRUE(socket.has_value());
        EXPECT_TRUE(socket->set_receive_timeout(std::chrono::seconds(3)).has_value());
        return std::move(*socket);
    }

    void SetUp() override {
        // Alice and Bob fill game 1, so Dave's quick match lands in Carol's game 2.
        GameSettings for_two = settings();
        for_two.max_size = 3;
        ASSERT_TRUE(games_->create(player(kAlice), for_two).has_value());
        ASSERT_TRUE(games_->quick_join(player(kBob)).has_value());
        ASSERT_TRUE(games_->create(player(kCarol), settings()).has_value());
        ASSERT_EQ(games_->quick_join(player(kDave))->id, 2u);
        relay_->issue(alice_, kAlice);
        relay_->issue(bob_, kBob);
        relay_->issue(carol_, kCarol);
        relay_->issue(dave_, kDave);

        directory_ = std::filesystem::temp_directory_path() / fmt::format("relay-thread-test-{}", ::getpid());
        std::filesystem::remove_all(directory_);
        auto recording = RelayRecording::create(directory_);
        ASSERT_TRUE(recording.has_value());

        auto server = bind_udp(IpAddress::v4(0x7F000001), 0);
        ASSERT_TRUE(server.has_value());
        server_address_ = *server->local_address();
        thread_ = relay::spawn(std::move(*server), relay_, std::move(*recording), log_.logger(), stop_.get_token());
    }

    void TearDown() override {
        stop_.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        std::filesystem::remove_all(directory_);
    }

    void send(const Socket& from, std::span<const std::uint8_t> datagram) {
        ASSERT_TRUE(send_to(from, datagram, server_address_).has_value());
    }

    std::vector<std::uint8_t> receive(const Socket& at) {
        std::array<std::uint8_t, 2048> buffer{};
        auto got = receive_from(at, buffer);
        if (!got) {
            ADD_FAILURE() << "nothing received: " << got.error().text;
            return {};
        }
        EXPECT_EQ(got->second, server_address_);
        return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->first)};
    }

    // Waits, boundedly, for the relay thread to write a line.
    std::vector<std::string> lines_once(std::size_t count) {
        for (int i = 0; i < 300 && log_.lines().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return log_.lines();
    }

    static constexpr UserId kDave{4};
    FakeClock clock_;
    std::shared_ptr<GameDirectory> games_ = std::make_shared<GameDirectory>();
    std::shared_ptr<Relay> relay_ = std::make_shared<Relay>(games_, kRelayRateLimit, clock_.boxed());
    Ticket alice_ = ticket_for(1);
    Ticket bob_ = ticket_for(2);
    Ticket carol_ = ticket_for(3);
    Ticket dave_ = ticket_for(4);
    std::filesystem::path directory_;
    SocketAddress server_address_;
    LoggedLines log_;
    std::stop_source stop_;
    std::thread thread_;
};

TEST_F(RelayThreadTest, PlayersOfOneGameExchangeDatagramsAndEverythingElseIsDropped) {
    Socket a = client();
    Socket b = client();
    Socket c = client();
    Socket d = client();
    const auto text = [](std::string_view t) { return payload_of(t); };

    send(a, to_relay(alice_, kBob, text("too early")));  // Bob has sent nothing yet
    send(b, to_relay(bob_, kAlice, text("hi alice"), {0x27, 0x10}));
    EXPECT_EQ(receive(a), from_relay(kBob, text("hi alice"), {0x27, 0x10}));
    send(a, to_relay(alice_, kBob, text("hi bob")));
    EXPECT_EQ(receive(b), from_relay(kAlice, text("hi bob")));  // not "too early"

    send(c, to_relay(carol_, kAlice, text("carol here")));  // another game: dropped

    std::vector<std::uint8_t> bad_magic = to_relay(alice_, kBob, text("bad"));
    bad_magic[0] = 'X';
    const std::vector<std::vector<std::uint8_t>> drops = {
        std::vector<std::uint8_t>(27, 'V'),
        to_relay(alice_, kBob, std::vector<std::uint8_t>(1401, 1)),  // 1429 bytes
        to_relay(alice_, kBob, std::vector<std::uint8_t>(1972, 1)),  // 2000 bytes
        bad_magic,
        to_relay(ticket_for(99), kBob, text("unknown ticket")),
        to_relay(alice_, kAlice, text("to myself")),
        to_relay(alice_, kCarol, text("to another game")),
    };
    for (const auto& datagram : drops) {
        send(a, datagram);
    }
    // What arrives next at each socket shows that none of the drops went anywhere.
    send(a, to_relay(alice_, kBob, text("marker b")));
    send(b, to_relay(bob_, kAlice, text("marker a")));
    send(d, to_relay(dave_, kCarol, text("marker c")));
    EXPECT_EQ(receive(b), from_relay(kAlice, text("marker b")));
    EXPECT_EQ(receive(a), from_relay(kBob, text("marker a")));
    EXPECT_EQ(receive(c), from_relay(kDave, text("marker c")));

    // Bob's client changes its port; the relay follows his newest source.
    Socket b2 = client();
    send(b2, to_relay(bob_, kAlice, text("moved")));
    EXPECT_EQ(receive(a), from_relay(kBob, text("moved")));
    send(a, to_relay(alice_, kBob, text("to the new port")));
    EXPECT_EQ(receive(b2), from_relay(kAlice, text("to the new port")));
    send(b, to_relay(bob_, kAlice, text("back")));
    EXPECT_EQ(receive(a), from_relay(kBob, text("back")));
    send(a, to_relay(alice_, kBob, text("old port again")));
    EXPECT_EQ(receive(b), from_relay(kAlice, text("old port again")));

    // The first forwarded payload was Bob's to Alice.
    EXPECT_EQ(contents_of(directory_ / "000001-100.64.0.2-to-100.64.0.1.bin"), "hi alice");

    // A minute later the next datagram handled brings the report of what was dropped. That may
    // still be the one just received, whose handling ends after its forwarding is sent, so the
    // datagram that follows is forwarded too and the report is the same either way.
    EXPECT_TRUE(log_.lines().empty());
    clock_.advance(std::chrono::seconds(61));
    send(a, to_relay(alice_, kBob, text("a minute later")));
    EXPECT_EQ(receive(b), from_relay(kAlice, text("a minute later")));
    EXPECT_EQ(lines_once(1), std::vector<std::string>{
                                 R"(dropped in the last minute: {"malformed": 4, "not in the same game": 3, )"
                                 R"("peer not reachable yet": 1, "unknown ticket": 1})"});
}

// Datagrams that queue up while the thread is busy are taken and sent in batches: each one,
// forwarded or dropped, is still handled on its own, and every forwarding leaves with its own
// bytes, in the order received.
TEST_F(RelayThreadTest, AQueueOfDatagramsMixedWithDropsComesOutWholeAndInOrder) {
    Socket a = client();
    Socket b = client();
    send(a, to_relay(alice_, kAlice, payload_of("announce")));  // dropped: to herself
    send(b, to_relay(bob_, kAlice, payload_of("start")));
    EXPECT_EQ(receive(a), from_relay(kBob, payload_of("start")));

    constexpr int kCount = 90;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = fmt::format("lap {:03} {}", i, std::string(static_cast<std::size_t>(i), 'x'));
        send(b, to_relay(bob_, kAlice, payload_of(text), {static_cast<std::uint8_t>(i), 0x5A}));
        if (i % 3 == 0) {
            send(b, to_relay(ticket_for(99), kAlice, payload_of("unknown")));
        }
    }
    for (int i = 0; i < kCount; ++i) {
        const std::string text = fmt::format("lap {:03} {}", i, std::string(static_cast<std::size_t>(i), 'x'));
        ASSERT_EQ(receive(a), from_relay(kBob, payload_of(text), {static_cast<std::uint8_t>(i), 0x5A})) << i;
    }
    clock_.advance(std::chrono::seconds(61));
    send(b, to_relay(bob_, kAlice, payload_of("report")));
    EXPECT_EQ(receive(a), from_relay(kBob, payload_of("report")));
    EXPECT_EQ(lines_once(1), std::vector<std::string>{
                                 R"(dropped in the last minute: {"not in the same game": 1, "unknown ticket": 30})"});
}

}  // namespace
