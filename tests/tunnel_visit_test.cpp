// A whole visit of scripted game clients through the TLS tunnel: the redirector, then the
// lobby (sign-up, password login, persona, a game with a second player, a friend's presence
// pushed), and the relay with the ticket the lobby gave. The clients speak the clear protocol to
// a test proxy that carries each connection into the tunnel.
// Loopback range: 127.0.9.* (server 127.0.9.50, proxies on 127.0.9.51, their TLS side from
// 127.0.9.52, players from 127.0.9.53 to 127.0.9.55).

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>

#include "relay.hpp"
#include "client/datagrams.hpp"
#include "client/lobby_client.hpp"
#include "support/lobby_server.hpp"
#include "support/process.hpp"
#include "support/tunnel_proxy.hpp"
#include "testing/test_certificates.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

const IpAddress kServer = IpAddress::v4({127, 0, 9, 50});
const IpAddress kProxy = IpAddress::v4({127, 0, 9, 51});
const IpAddress kProxyFrom = IpAddress::v4({127, 0, 9, 52});

IpAddress player_address(std::uint8_t index) { return IpAddress::v4({127, 0, 9, static_cast<std::uint8_t>(53 + index)}); }

void append(Bytes& bytes, std::span<const std::uint8_t> more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
void append(Bytes& bytes, std::string_view more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// To the relay with the ticket the lobby gave (hex) and the game's two bytes 12 34.
Bytes to_relay(std::string_view ticket_hex, std::array<std::uint8_t, 4> to, std::string_view payload) {
    const auto ticket = parse_ticket(ticket_hex);
    if (!ticket) {
        ADD_FAILURE() << "not a relay ticket: " << ticket_hex;
        return {};
    }
    return relay_datagram(*ticket, {0x12, 0x34}, to,
                          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// From the relay: magic, the sender's virtual address, the two bytes, payload.
Bytes forwarded(std::uint32_t from, std::string_view payload) {
    Bytes datagram;
    append(datagram, "VRY1");
    append(datagram, virtual_address_bytes(from));
    append(datagram, "\x12\x34");
    append(datagram, payload);
    return datagram;
}

std::optional<Bytes> receive_datagram(const Socket& socket) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) {
        return std::nullopt;
    }
    Bytes buffer(2048);
    auto got = receive_from(socket, buffer);
    if (!got) {
        return std::nullopt;
    }
    buffer.resize(got->first);
    return buffer;
}

struct Player {
    LobbyClient client;
    std::uint32_t id = 0;
    std::string relay;
};

// Handshake, password login and persona, all through the lobby proxy.
std::optional<Player> enter(const TunnelProxy& lobby, std::uint8_t index, std::string_view name,
                            std::string_view password) {
    auto client = LobbyClient::connect(lobby.address(), player_address(index));
    if (!client) {
        ADD_FAILURE() << "cannot reach the lobby proxy: " << client.error().text;
        return std::nullopt;
    }
    if (!client->enter_lobby(name, password)) {
        ADD_FAILURE() << name << " did not get into the lobby: " << client->end_reason();
        return std::nullopt;
    }
    const Packet* pers = nullptr;
    for (const auto& packet : client->received()) {
        if (packet.tag == Tag("pers")) {
            pers = &packet;
        }
    }
    Player player{std::move(*client), 0, pers ? field_of(*pers, "RELAY").value_or("") : ""};
    const auto who = player.client.receive(Tag("+who"));
    const auto id = who ? field_of(*who, "I") : std::nullopt;
    if (!id) {
        ADD_FAILURE() << "no +who for " << name;
        return std::nullopt;
    }
    player.id = static_cast<std::uint32_t>(std::stoul(*id));
    return player;
}

TEST(TunnelVisit, AGameClientPlaysAWholeVisitThroughTheTunnel) {
    TempDir dir;
    ASSERT_TRUE(make_certificate(dir / "chain.pem", dir / "key.pem"));
    // User IDs 1 and 2 are friends before the server starts.
    seed_accounts(dir / "accounts.txt", {{"Tunnel_Ann", "tunnel-ann-secret-1"}, {"Tunnel_Bo", "tunnel-bo-secret-2"}});
    std::ofstream(dir / "friends.txt") << "friend 1 2\n";
    ServerProcess server({"serve", "--bind", kServer.to_string(), "--tls-cert", "chain.pem", "--tls-key", "key.pem"},
                         dir.path());
    ASSERT_TRUE(server.wait_for_out(fmt::format("TLS tunnel listening tcp/{}:21841", kServer)))
        << server.out() << server.err();
    const SocketAddress tunnel{kServer, 21841};
    const game_client::TlsOptions tls{"localhost", dir / "chain.pem"};
    TunnelProxy redirector(tunnel, 21841, kProxy, kProxyFrom, tls);
    TunnelProxy lobby(tunnel, 10901, kProxy, kProxyFrom, tls);

    // The redirector names the lobby: the handed-out address and the lobby's inner port.
    {
        auto client = LobbyClient::connect(redirector.address(), player_address(0));
        ASSERT_TRUE(client) << client.error().text;
        ASSERT_TRUE(client->announce_cipher());
        const auto dir_reply = client->directory();
        ASSERT_TRUE(dir_reply) << client->end_reason();
        EXPECT_EQ(field_of(*dir_reply, "ADDR"), kServer.to_string());
        EXPECT_EQ(field_of(*dir_reply, "PORT"), "10901");
    }

    // A new player signs up, logs in by password and picks the persona.
    auto cy_client = LobbyClient::connect(lobby.address(), player_address(0));
    ASSERT_TRUE(cy_client) << cy_client.error().text;
    ASSERT_TRUE(cy_client->handshake()) << cy_client->end_reason();
    const auto created = cy_client->sign_up("Tunnel_Cy", "tunnel-cy-secret-3");
    ASSERT_TRUE(created && created->code.is_zero()) << cy_client->end_reason();
    const auto auth = cy_client->log_in("Tunnel_Cy", "tunnel-cy-secret-3");
    ASSERT_TRUE(auth && auth->code.is_zero()) << cy_client->end_reason();
    EXPECT_EQ(field_of(*auth, "ADDR"), kProxyFrom.to_string());
    const auto pers = cy_client->pick_persona("Tunnel_Cy");
    ASSERT_TRUE(pers && pers->code.is_zero()) << cy_client->end_reason();
    const std::string cy_relay = field_of(*pers, "RELAY").value_or("");
    const auto cy_who = cy_client->receive(Tag("+who"));
    ASSERT_TRUE(cy_who);
    const auto cy_id = static_cast<std::uint32_t>(std::stoul(field_of(*cy_who, "I").value_or("0")));
    EXPECT_EQ(cy_id, 3u);

    auto ann = enter(lobby, 1, "Tunnel_Ann", "tunnel-ann-secret-1");
    auto bo = enter(lobby, 2, "Tunnel_Bo", "tunnel-bo-secret-2");
    ASSERT_TRUE(ann && bo);

    // A game: Cy creates it, Ann joins by quick match; Cy is told.
    const Fields game = Fields().with("NAME", "Tunnel_Cup").with("MINSIZE", "2").with("MAXSIZE", "4").with("PRIV", "0");
    ASSERT_TRUE(cy_client->send(Tag("gpsc"), game));
    const auto made = cy_client->receive(Tag("gpsc"));
    ASSERT_TRUE(made && made->code.is_zero()) << cy_client->end_reason();
    ASSERT_TRUE(cy_client->receive(Tag("+mgm")));
    ASSERT_TRUE(ann->client.send(Tag("gqwk"), Fields()));
    const auto matched = ann->client.receive(Tag("gqwk"));
    ASSERT_TRUE(matched && matched->code.is_zero()) << ann->client.end_reason();
    const auto joined = cy_client->receive(Tag("+mgm"));
    ASSERT_TRUE(joined) << cy_client->end_reason();
    EXPECT_NE(joined->body_text().find("Tunnel_Ann"), std::string_view::npos) << joined->body_text();

    // Bo's presence reaches Ann, who is Bo's friend, without her asking.
    ASSERT_TRUE(bo->client.send(Tag("fupr"), Fields().with("PRES", "5").with("JOIN", "1")));
    const auto presence = ann->client.receive(Tag("+fup"));
    ASSERT_TRUE(presence) << ann->client.end_reason();
    EXPECT_NE(presence->body_text().find("Tunnel_Bo,13"), std::string_view::npos) << presence->body_text();

    // The relay carries the game's traffic with the tickets the lobby gave out.
    const SocketAddress relay{kServer, kRelayPort};
    Socket cy_udp = bind_udp(kServer, 0).value();
    Socket ann_udp = bind_udp(kServer, 0).value();
    const Bytes to_ann = to_relay(cy_relay, virtual_address_bytes(ann->id), "hello Ann");
    ASSERT_TRUE(send_to(ann_udp, to_relay(ann->relay, virtual_address_bytes(cy_id), "hello Cy"), relay));
    ASSERT_TRUE(send_to(cy_udp, to_ann, relay));
    const auto at_ann = receive_datagram(ann_udp);
    ASSERT_TRUE(at_ann) << "nothing relayed to Ann";
    EXPECT_EQ(*at_ann, forwarded(cy_id, "hello Ann"));
    ASSERT_TRUE(send_to(ann_udp, to_relay(ann->relay, virtual_address_bytes(cy_id), "hi back"), relay));
    const auto at_cy = receive_datagram(cy_udp);
    ASSERT_TRUE(at_cy) << "nothing relayed to Cy";
    EXPECT_EQ(*at_cy, forwarded(ann->id, "hi back"));

    // Every connection went through the tunnel, and its log is the event form without secrets.
    EXPECT_EQ(redirector.tunnelled(), 1);
    EXPECT_EQ(lobby.tunnelled(), 3);
    const std::string out = server.out();
    EXPECT_NE(out.find("] <- acct\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] <- gqwk\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("fields:"), std::string::npos) << out;
    for (const std::string_view secret : {"tunnel-ann-secret-1", "tunnel-bo-secret-2", "tunnel-cy-secret-3"}) {
        EXPECT_EQ((out + server.err()).find(secret), std::string::npos) << secret;
    }
}

}  // namespace
