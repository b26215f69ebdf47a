// The relay of the running server: players who picked a persona in the lobby and share a game
// exchange datagrams through UDP port 17560 with the ticket of their "pers" reply, and get them
// marked with the sender's virtual address. Anything malformed, unknown or between different
// games is dropped. Servers on 127.0.6.70 to 127.0.6.79.

#include <poll.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "relay.hpp"
#include "support/lobby_server.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ticket_bytes(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// A datagram to the relay: magic, ticket, two bytes for the game, destination, two ignored bytes,
// payload.
Bytes to_relay(const Bytes& ticket, std::array<std::uint8_t, 2> value, std::array<std::uint8_t, 4> to,
               std::string_view payload, std::string_view magic = "VRY1") {
    Bytes datagram(magic.begin(), magic.end());
    datagram.insert(datagram.end(), ticket.begin(), ticket.end());
    datagram.insert(datagram.end(), value.begin(), value.end());
    datagram.insert(datagram.end(), to.begin(), to.end());
    datagram.push_back(0xEE);
    datagram.push_back(0xEE);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

// What the destination must receive: magic, the sender's virtual address, the two bytes, payload.
Bytes forwarded(std::uint32_t from, std::array<std::uint8_t, 2> value, std::string_view payload) {
    Bytes datagram{'V', 'R', 'Y', '1'};
    const auto address = virtual_address_bytes(from);
    datagram.insert(datagram.end(), address.begin(), address.end());
    datagram.insert(datagram.end(), value.begin(), value.end());
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

// One player's game socket.
class UdpPeer {
public:
    explicit UdpPeer(const IpAddress& ip) {
        auto bound = bind_udp(ip, 0);
        if (!bound) {
            ADD_FAILURE() << "cannot bind a UDP socket: " << bound.error().text;
            return;
        }
        socket_ = std::move(*bound);
    }

    void send(const SocketAddress& to, const Bytes& datagram) {
        auto sent = send_to(socket_, datagram, to);
        ASSERT_TRUE(sent) << sent.error().text;
        ASSERT_EQ(*sent, datagram.size());
    }

    // The next datagram and its sender, or nothing when none comes in time.
    std::optional<std::pair<Bytes, SocketAddress>> receive(std::chrono::milliseconds timeout = 2s) {
        pollfd ready{socket_.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        Bytes buffer(2048);
        auto got = receive_from(socket_, buffer);
        if (!got) {
            return std::nullopt;
        }
        buffer.resize(got->first);
        return std::pair{std::move(buffer), got->second};
    }

private:
    Socket socket_;
};

std::string text_of(const std::optional<std::pair<Bytes, SocketAddress>>& datagram) {
    if (!datagram) {
        return "(nothing)";
    }
    return std::string(datagram->first.begin(), datagram->first.end());
}

Fields new_game(bool priv = false) {
    return Fields().with("NAME", "Relay_Cup").with("MINSIZE", "2").with("MAXSIZE", "4").with("PRIV", priv ? "1" : "0");
}

// Three packets: the reply, "+who", "+mgm".
bool join(LobbyClient& client, Tag tag, const Fields& fields) {
    if (!client.send(tag, fields)) {
        return false;
    }
    const auto reply = client.receive(tag);
    return reply && reply->code.is_zero() && client.receive(Tag("+who")) && client.receive(Tag("+mgm"));
}

class RelayProgram : public LobbyProgramTest {};

TEST_F(RelayProgram, PlayersOfOneGameExchangeDatagramsAndEverythingElseIsDropped) {
    start(70, {{"Relay_Ann", "relay-ann-secret-70"},
               {"Relay_Bob", "relay-bob-secret-71"},
               {"Relay_Cyd", "relay-cyd-secret-72"}});
    ASSERT_TRUE(started());
    ASSERT_TRUE(server().wait_for_out(fmt::format("relay listening udp/{}:17560\n", bind())));
    auto ann = enter("Relay_Ann", "relay-ann-secret-70");
    auto bob = enter("Relay_Bob", "relay-bob-secret-71");
    auto cyd = enter("Relay_Cyd", "relay-cyd-secret-72");
    ASSERT_TRUE(ann && bob && cyd);
    ASSERT_TRUE(join(ann->client, Tag("gpsc"), new_game()));
    ASSERT_TRUE(join(bob->client, Tag("gqwk"), Fields()));
    ASSERT_TRUE(join(cyd->client, Tag("gpsc"), new_game(true)));  // a game of its own
    const Bytes ann_ticket = ticket_bytes(ann->relay);
    const Bytes bob_ticket = ticket_bytes(bob->relay);
    const Bytes cyd_ticket = ticket_bytes(cyd->relay);
    ASSERT_EQ(ann_ticket.size(), 16u);
    const auto to_ann = virtual_address_bytes(ann->id);
    const auto to_bob = virtual_address_bytes(bob->id);
    const auto to_cyd = virtual_address_bytes(cyd->id);
    const SocketAddress relay{bind(), kRelayPort};
    UdpPeer ann_udp(bind());
    UdpPeer bob_udp(bind());
    UdpPeer cyd_udp(bind());

    // Bob cannot be reached before his own traffic has arrived; Ann's datagram still makes her
    // reachable.
    ann_udp.send(relay, to_relay(ann_ticket, {0, 1}, to_bob, "too early"));
    bob_udp.send(relay, to_relay(bob_ticket, {0x12, 0x34}, to_ann, "hello from bob"));
    const auto at_ann = ann_udp.receive();
    ASSERT_TRUE(at_ann) << "nothing forwarded to Ann";
    EXPECT_EQ(at_ann->first, forwarded(bob->id, {0x12, 0x34}, "hello from bob")) << text_of(at_ann);
    EXPECT_EQ(at_ann->second, relay);
    ann_udp.send(relay, to_relay(ann_ticket, {0x56, 0x78}, to_bob, "hello back"));
    const auto at_bob = bob_udp.receive();
    ASSERT_TRUE(at_bob) << "nothing forwarded to Bob";
    EXPECT_EQ(at_bob->first, forwarded(ann->id, {0x56, 0x78}, "hello back")) << text_of(at_bob);
    cyd_udp.send(relay, to_relay(cyd_ticket, {0, 0}, to_ann, "not your game"));

    // Drops: too short, too long, another magic, a ticket nobody holds, one's own address, a
    // player of another game. Then one that passes: it is the first thing Bob gets.
    Bytes too_short = to_relay(ann_ticket, {0, 0}, to_bob, "");
    too_short.pop_back();
    const Bytes too_long = to_relay(ann_ticket, {0, 0}, to_bob, std::string(1401, 'L'));
    Bytes unknown = ann_ticket;
    unknown[0] ^= 0xFF;
    ann_udp.send(relay, too_short);
    ann_udp.send(relay, too_long);
    ann_udp.send(relay, to_relay(ann_ticket, {0, 0}, to_bob, "bad magic", "VRY2"));
    ann_udp.send(relay, to_relay(unknown, {0, 0}, to_bob, "unknown ticket"));
    ann_udp.send(relay, to_relay(ann_ticket, {0, 0}, to_ann, "to myself"));
    ann_udp.send(relay, to_relay(ann_ticket, {0, 0}, to_cyd, "other game"));
    ann_udp.send(relay, to_relay(ann_ticket, {0, 2}, to_bob, ""));  // exactly 28 bytes
    ann_udp.send(relay, to_relay(ann_ticket, {0, 3}, to_bob, std::string(1400, 'M')));
    const auto first = bob_udp.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, forwarded(ann->id, {0, 2}, "")) << text_of(first);
    EXPECT_EQ(first->first.size(), kForwardHeaderSize);
    const auto largest = bob_udp.receive();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->first, forwarded(ann->id, {0, 3}, std::string(1400, 'M')));
    for (auto* peer : {&bob_udp, &ann_udp, &cyd_udp}) {
        const auto stray = peer->receive(200ms);
        EXPECT_FALSE(stray) << text_of(stray);
    }

    // Ann moves to another port: her next datagram from there makes it her endpoint.
    UdpPeer ann_moved(bind());
    ann_moved.send(relay, to_relay(ann_ticket, {0, 4}, to_bob, "moved"));
    const auto moved = bob_udp.receive();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->first, forwarded(ann->id, {0, 4}, "moved"));
    bob_udp.send(relay, to_relay(bob_ticket, {0, 5}, to_ann, "found you"));
    const auto found = ann_moved.receive();
    ASSERT_TRUE(found) << "nothing at Ann's new port";
    EXPECT_EQ(found->first, forwarded(bob->id, {0, 5}, "found you"));
    EXPECT_FALSE(ann_udp.receive(200ms));

    // Bob's lobby connection ends: his ticket and his seat go, and nothing passes either way.
    bob->client.close();
    std::optional<Packet> update;
    do {
        update = ann->client.receive(Tag("+mgm"), 3s);
    } while (update && field_of(*update, "COUNT") != "2");
    ASSERT_TRUE(update) << "Ann never saw Bob leave";
    bob_udp.send(relay, to_relay(bob_ticket, {0, 6}, to_ann, "after the end"));
    ann_moved.send(relay, to_relay(ann_ticket, {0, 7}, to_bob, "anyone there"));
    EXPECT_FALSE(ann_moved.receive(300ms));
    EXPECT_FALSE(bob_udp.receive(300ms));
}

TEST_F(RelayProgram, RecordsForwardedPayloadsWhenAsked) {
    TempDir recordings;
    const auto dump = recordings.path() / "relay";
    start(71, {{"Tape_Ann", "tape-ann-secret-73"}, {"Tape_Bob", "tape-bob-secret-74"}}, {},
          {"--relay-dump", dump.string()});
    ASSERT_TRUE(started());
    EXPECT_TRUE(server().wait_for_out(fmt::format("relay recording forwarded game traffic to {}\n", dump.string())))
        << server().out();
    auto ann = enter("Tape_Ann", "tape-ann-secret-73");
    auto bob = enter("Tape_Bob", "tape-bob-secret-74");
    ASSERT_TRUE(ann && bob);
    ASSERT_TRUE(join(ann->client, Tag("gpsc"), new_game()));
    ASSERT_TRUE(join(bob->client, Tag("gqwk"), Fields()));
    const SocketAddress relay{bind(), kRelayPort};
    UdpPeer ann_udp(bind());
    UdpPeer bob_udp(bind());
    ann_udp.send(relay, to_relay(ticket_bytes(ann->relay), {0, 0}, virtual_address_bytes(bob->id), "knock"));
    bob_udp.send(relay, to_relay(ticket_bytes(bob->relay), {0, 0}, virtual_address_bytes(ann->id), "lap times"));
    ASSERT_TRUE(ann_udp.receive());

    const auto file =
        dump / fmt::format("000001-{}-to-{}.bin", virtual_address(bob->id), virtual_address(ann->id));
    // The file appears before its bytes are written: wait for the content, not the name.
    for (int i = 0; i < 1000 && read_file(file) != "lap times"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(read_file(file), "lap times");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dump), std::filesystem::directory_iterator()), 1);
}

}  // namespace
