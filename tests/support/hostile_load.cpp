#include "support/hostile_load.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "client/datagrams.hpp"
#include "client/lobby_client.hpp"
#include "support/process.hpp"
#include "support/server_watch.hpp"

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// These ports are fixed on the server's side, so a run needs them free on the bind address. The
// lobby port is also what game_visit expects the redirector to name in its directory answer.
constexpr std::uint16_t kRedirectorPort = 21841;
constexpr std::uint16_t kLobbyPort = 10901;
constexpr std::uint16_t kQosHttpPort = 17552;
constexpr std::uint16_t kProbePort = 17553;
constexpr std::uint16_t kRelayPort = 17560;
constexpr std::uint16_t kUdpPorts[] = {kProbePort, 17554, 17555, kRelayPort};

constexpr std::size_t kOpenLimit = 1024;
// The overrun opens kFromOneAddress connections from a single address, so 20 - 16 = 4 of them must
// be refused by the per-address limit.
constexpr std::size_t kPerAddressLimit = 16;
constexpr std::size_t kFromOneAddress = 20;
constexpr std::size_t kOverrunAddresses = 70;  // 16 from each: 1120, past the limit
constexpr std::size_t kHalfHeaderHolders = 150;  // per port, from addresses the churn does not use
constexpr std::size_t kIdleKept = 32;            // per port, when waiting for the idle time-out
// Index 0 is the address that exceeds its own limit, 1 to 70 fill the listeners and later feed the
// storm, and 71 to 80 hold the half-sent headers: 81 in all.
constexpr std::size_t kAttackersNeeded = 1 + kOverrunAddresses + 10;
constexpr int kFloodRequests = 300;
// The memory one connection thread may take at most: its stack as far as it is used, its
// buffers and its share of the allocator's arenas. The sanitizers' shadow memory and quarantine
// take several times that.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kMemoryPerThreadKib = 512;
#else
constexpr std::size_t kMemoryPerThreadKib = 128;
#endif

// The same names and password are used to add the accounts and to enter the lobby, so a change
// here reaches both sides.
const std::string kPlayerOne = "GoodOne";
const std::string kPlayerTwo = "GoodTwo";
const std::string kPlayerPassword = "steady-driver";

using Failures = FailureLog;

// ---------------------------------------------------------------------------------------------
// Hostile clients

// Reads and drops whatever comes until the server closes or the wait is over.
void drain(const Socket& socket, milliseconds wait) {
    // A fixed deadline rather than a wait per read: a server that keeps sending small pieces
    // cannot stretch the call beyond it.
    const auto until = SteadyClock::now() + wait;
    char buffer[4096];
    while (SteadyClock::now() < until) {
        pollfd ready{socket.fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
        // The remaining time is rounded down to whole milliseconds, so the last fraction would
        // give 0, or a negative value that poll takes as no time-out at all. The lower bound of 1
        // prevents both.
        if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) {
            return;
        }
        const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        // 0 means the server closed and a negative value that it reset the connection; the caller
        // only needs to know that waiting is over, so both end the same way.
        if (got <= 0) {
            return;
        }
    }
}

// Gives an empty string when the packet cannot be encoded, so callers can join the results without
// a check.
std::string wire(Tag tag, const Fields& fields) {
    const auto body = fields.encode();
    const auto bytes = encode(Packet{tag, kZeroCode, body});
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
}

// What the game sends the redirector first: "@tic" with its cipher's name.
std::string cipher_announcement() {
    // The explicit length of 11 keeps the terminating zero byte after the ten visible characters;
    // without it the view would stop at the zero and the body would be one byte short.
    constexpr std::string_view kCipher("RC4+MD5-V2\0", 11);
    const auto bytes = encode(Packet{Tag("@tic"), kZeroCode, std::vector<std::uint8_t>(kCipher.begin(), kCipher.end())});
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
}

// A header that announces a body of `length` bytes (the whole packet, header included).
std::string header(std::string_view tag, std::uint32_t length) {
    // Builds the 12 bytes by hand for a four-letter tag: the tag, four zero bytes for the code,
    // then the length with its highest byte first. A length of 5000 ends in 00 00 13 88. No body
    // follows, so the header can announce something that does not come.
    std::string bytes(tag);
    bytes.append(4, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return bytes;
}

// Shared by the storm threads without a lock, hence atomic. A connection that opened but could not
// send counts under both connections and refused_or_reset, so the two do not add up to the
// attempts.
struct Counters {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> refused_or_reset{0};
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> packet_floods{0};
};

// Tells churn_once which language the listener speaks: http selects HTTP text over packets, and
// redirector selects the cipher announcement and directory request over the lobby's first packet.
struct Target {
    std::uint16_t port;
    bool http;
    bool redirector;
};

// One short-lived hostile connection of a random kind.
void churn_once(const SocketAddress& to, const Target& target, const IpAddress& from, std::mt19937_64& random,
                Counters& counters) {
    // A failed connect is an expected result under this load, so it is counted and not treated as
    // a failure of the run.
    auto socket = connect_tcp(to, from);
    if (!socket) {
        ++counters.refused_or_reset;
        return;
    }
    ++counters.connections;
    bool sent = true;
    // Both ends of the range are included, so the six kinds are equally likely and the default
    // branch is reached only by 5.
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:  // gone at once
            break;
        case 1:  // half a header, or half an HTTP head
            // Six of the header's twelve bytes: the whole tag and half of the code, so the length
            // has not arrived when the socket is closed on return.
            sent = send_bytes(*socket, target.http ? "GET /qos/qos HTTP/1.1\r\nHo" : header("@dir", 12).substr(0, 6));
            break;
        case 2:  // a header announcing more than the server takes
            sent = send_bytes(*socket, target.http ? std::string(3000, 'A') : header("auth", 5000));
            // Keeps the socket open for up to a second so that the server can be the one to end
            // the connection.
            drain(*socket, 1s);
            break;
        case 3: {  // noise
            std::string noise(std::uniform_int_distribution<std::size_t>(1, 300)(random), '\0');
            for (auto& c : noise) {
                c = static_cast<char>(random());
            }
            sent = send_bytes(*socket, noise);
            break;
        }
        case 4:  // reset instead of a close
            // Only sets the option; the reset itself goes out when the socket is destroyed at the
            // end of the function.
            reset_on_close(*socket);
            break;
        default:  // a proper first request, answered
            if (target.http) {
                sent = send_bytes(*socket, "GET /qos/qos HTTP/1.1\r\nHost: qos\r\n\r\n");
            } else if (target.redirector) {
                sent = send_bytes(*socket, cipher_announcement() + wire(Tag("@dir"), dir_fields()));
            } else {
                sent = send_bytes(*socket, wire(Tag("skey"), skey_fields()));
            }
            drain(*socket, 500ms);
            break;
    }
    if (!sent) {
        ++counters.refused_or_reset;
    }
}

// A lobby connection that sends 300 requests at once: past the 256 a window allows.
void flood_packets(const SocketAddress& lobby, const IpAddress& from, Counters& counters) {
    auto socket = connect_tcp(lobby, from);
    if (!socket) {
        ++counters.refused_or_reset;
        return;
    }
    ++counters.connections;
    // The requests are joined first and sent in one go, so that they arrive close together and
    // fall within one window of the packet limit.
    std::string burst;
    const std::string one = wire(Tag("news"), news_fields("1"));
    for (int i = 0; i < kFloodRequests; ++i) {
        burst += one;
    }
    // The result is ignored because the server may close the connection while the burst is still
    // being sent, which is the outcome wanted here.
    send_bytes(*socket, burst);
    drain(*socket, 5s);
    // Counts floods sent, not floods cut off. run_hostile_load compares this with the server's own
    // "packet limit reached" lines.
    ++counters.packet_floods;
}

void flood_datagrams(const IpAddress& server, std::uint16_t port, const IpAddress& from, std::mt19937_64& random,
                     const std::atomic<bool>& stop, Counters& counters) {
    auto socket = bind_udp(from, 0);
    if (!socket) {
        return;
    }
    std::vector<std::uint8_t> datagram;
    const SocketAddress to{server, port};
    // The flag is looked at between bursts of 64, so after a stop at most one more burst and its 2
    // ms pause go by before the thread can be joined.
    while (!stop.load()) {
        for (int i = 0; i < 64; ++i) {
            // Mostly the lengths the server looks at, with the wrong contents; some of any length.
            static constexpr std::size_t kLengths[] = {8, 20, 64, 28, 100, 1428, 1429};
            // One datagram in four gets a length from 0 to 1499, so empty ones occur too; the
            // others take one of the seven listed lengths.
            const bool any = random() % 4 == 0;
            datagram.resize(any ? random() % 1500 : kLengths[random() % std::size(kLengths)]);
            for (auto& byte : datagram) {
                byte = static_cast<std::uint8_t>(random());
            }
            // Noise for the relay gets a fixed four-byte start, so that not all of it can be told
            // apart by its first bytes alone. Shorter datagrams stay fully random, since there is
            // no room for the four bytes.
            if (port == kRelayPort && datagram.size() >= 4) {
                datagram[0] = 'V';
                datagram[1] = 'R';
                datagram[2] = 'Y';
                datagram[3] = '1';
            }
            if (send_to(*socket, datagram, to)) {
                ++counters.datagrams;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
}

// ---------------------------------------------------------------------------------------------
// The well-behaved player

std::string http_exchange(const SocketAddress& to, const IpAddress& from, const std::string& request) {
    // Reads until the server closes the connection, because the response length is not parsed; a
    // server that kept it open would cost the full 10 s. Gives an empty string if connecting or
    // sending fails, and whatever had arrived if the time runs out.
    auto socket = connect_tcp(to, from);
    if (!socket || !send_bytes(*socket, request)) {
        return "";
    }
    std::string response;
    const auto until = SteadyClock::now() + 10s;
    char buffer[2048];
    while (SteadyClock::now() < until) {
        pollfd ready{socket->fd(), POLLIN, 0};
        // Waits in slices of a second and goes round again on a time-out, so that the overall
        // deadline is checked even when nothing arrives.
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(socket->fd(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(got));
    }
    return response;
}

std::uint32_t xml_number(const std::string& xml, const std::string& name) {
    // Reads the digits straight after the opening tag and stops at the next character that is not
    // one, so "<requestid>42</requestid>" gives 42. A missing element gives 0; an element without
    // digits makes std::stoul throw, which the player thread in run_hostile_load catches.
    const std::string open = "<" + name + ">";
    const auto at = xml.find(open);
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(xml.substr(at + open.size())));
}

void put_be32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::optional<std::vector<std::uint8_t>> receive_within(const Socket& socket, milliseconds wait) {
    pollfd ready{socket.fd(), POLLIN, 0};
    // Anything but exactly one ready socket, a time-out or an error alike, counts as no datagram;
    // the callers then simply send again.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(2048);
    auto got = receive_from(socket, buffer);
    if (!got) {
        return std::nullopt;
    }
    // Cut to the length received, because the callers recognise an answer by its size.
    buffer.resize(got->first);
    return buffer;
}

// One player in the lobby with a persona: the relay ticket and user ID it was given.
struct Seated {
    // Kept together with the ticket because game_visit goes on making its game requests over this
    // same connection after the seat is taken.
    LobbyClient client;
    std::array<std::uint8_t, 16> ticket{};
    std::uint32_t user = 0;
};

std::expected<Seated, std::string> take_a_seat(const SocketAddress& lobby, const IpAddress& from,
                                               const std::string& name) {
    auto client = LobbyClient::connect(lobby, from);
    if (!client) {
        return std::unexpected(fmt::format("{} cannot connect to the lobby: {}", name, client.error().text));
    }
    if (!client->enter_lobby(name, kPlayerPassword)) {
        return std::unexpected(fmt::format("{} did not get into the lobby: {}", name, client->end_reason()));
    }
    const auto who = client->receive(Tag("+who"));
    std::optional<std::string> relay;
    for (const auto& packet : client->received()) {
        if (packet.tag == Tag("pers")) {
            relay = field_of(packet, "RELAY");
        }
    }
    const auto ticket = relay ? parse_ticket(*relay) : std::nullopt;
    const auto user = who ? field_of(*who, "I") : std::nullopt;
    if (!ticket || !user) {
        return std::unexpected(fmt::format("{} got no relay ticket or user ID", name));
    }
    return Seated{std::move(*client), *ticket, static_cast<std::uint32_t>(std::stoul(*user))};
}

std::vector<std::uint8_t> relay_datagram(const Seated& from, const Seated& to, std::string_view payload) {
    // The sender is identified by its ticket and the receiver by the virtual address made from its
    // user ID, so both players must be seated before a datagram can be built.
    return game_client::relay_datagram(from.ticket, {0x12, 0x34}, virtual_address_bytes(to.user),
                                       std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Both players reach each other through the relay (UDP: lost datagrams are sent again).
bool relay_both_ways(const IpAddress& server, const IpAddress& from, const Seated& one, const Seated& two) {
    // Both sockets are bound to the same address with port 0, so the system picks a separate port
    // for each and the two players differ only by port.
    auto one_socket = bind_udp(from, 0);
    auto two_socket = bind_udp(from, 0);
    if (!one_socket || !two_socket) {
        return false;
    }
    const SocketAddress relay{server, kRelayPort};
    bool one_heard = false;
    bool two_heard = false;
    // Each round sends from both sides before listening to either, and a side once heard stays
    // counted. With two waits of 100 ms a round, 50 rounds give up after about 10 s.
    for (int round = 0; round < 50 && !(one_heard && two_heard); ++round) {
        (void)send_to(*two_socket, relay_datagram(two, one, "from two"), relay);
        (void)send_to(*one_socket, relay_datagram(one, two, "from one"), relay);
        // Both payloads are 8 characters long, so a relayed datagram of 18 bytes carries 10 more
        // in front of or around them. Only the size is compared, not the contents.
        if (auto got = receive_within(*two_socket, 100ms); got && got->size() == 18) {
            two_heard = true;
        }
        if (auto got = receive_within(*one_socket, 100ms); got && got->size() == 18) {
            one_heard = true;
        }
    }
    return one_heard && two_heard;
}

bool measure_qos(const SocketAddress& qos_http, const IpAddress& server, const IpAddress& from) {
    const std::string xml = http_exchange(qos_http, from, "GET /qos/qos HTTP/1.1\r\nHost: qos\r\n\r\n");
    // The probe must carry the two numbers the HTTP answer handed out, so the HTTP request has to
    // come first. An ID of 0 is what xml_number gives for a missing element and is taken as no
    // answer.
    const std::uint32_t id = xml_number(xml, "requestid");
    const std::uint32_t secret = xml_number(xml, "reqsecret");
    if (!xml.starts_with("HTTP/1.1 200 OK\r\n") || id == 0) {
        return false;
    }
    auto socket = bind_udp(from, 0);
    if (!socket) {
        return false;
    }
    // Three numbers with the highest byte first take 12 bytes, and zeros fill the probe up to 64.
    std::vector<std::uint8_t> probe;
    put_be32(probe, 0x01020304);
    put_be32(probe, id);
    put_be32(probe, secret);
    probe.resize(64, 0);
    // UDP may lose the probe or its reply, so the same probe is sent up to 20 times with 200 ms
    // for each answer, about 4 s in all. A reply counts by its size of 28 bytes.
    for (int attempt = 0; attempt < 20; ++attempt) {
        (void)send_to(*socket, probe, SocketAddress{server, kProbePort});
        if (auto reply = receive_within(*socket, 200ms); reply && reply->size() == 28) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The redirector, two players in the lobby, a game made by one and joined by the other, relayed
// traffic, a QoS measurement, and leaving. The first step that fails is the result.
std::optional<std::string> game_visit(const GameRoutes& routes, const IpAddress& from) {
    auto redirector = LobbyClient::connect(routes.redirector, from);
    if (!redirector || !redirector->announce_cipher()) {
        return "cannot reach the redirector";
    }
    const auto directory = redirector->directory();
    if (!directory || field_of(*directory, "PORT") != std::to_string(kLobbyPort)) {
        return fmt::format("the redirector did not answer: {}", redirector->end_reason());
    }
    // Closed before the lobby is entered, as the directory answer was all that was needed from it.
    redirector->close();
    auto one = take_a_seat(routes.lobby, from, kPlayerOne);
    if (!one) {
        return one.error();
    }
    auto two = take_a_seat(routes.lobby, from, kPlayerTwo);
    if (!two) {
        return two.error();
    }
    const auto created = one->client.request(
        Tag("gpsc"), Fields().with("NAME", "Evening").with("PARAMS", "track=3").with("MINSIZE", 2u).with("MAXSIZE", 4u));
    // A reply alone is not success: the server also answers refusals, with a code that is not
    // zero.
    if (!created || !created->code.is_zero()) {
        return fmt::format("the game was not created: {}", one->client.end_reason());
    }
    const auto joined = two->client.request(Tag("gqwk"), Fields());
    if (!joined || !joined->code.is_zero()) {
        return fmt::format("the game was not joined: {}", two->client.end_reason());
    }
    // Updates with another COUNT are read and passed over, since the host may be told of earlier
    // states of the game first. The loop ends with a COUNT of 3 or when receive has nothing more
    // to give.
    for (;;) {
        const auto update = one->client.receive(Tag("+mgm"));
        if (!update) {
            return "the host was not told of the second player";
        }
        if (field_of(*update, "COUNT") == "3") {
            break;
        }
    }
    if (!relay_both_ways(routes.udp, from, *one, *two)) {
        return "game traffic did not pass the relay";
    }
    if (!measure_qos(routes.qos_http, routes.udp, from)) {
        return "the QoS measurement failed";
    }
    // Pointers are used so that the loop works on the two seats themselves, whose connections are
    // needed to send the requests.
    for (auto* seated : {&*one, &*two}) {
        const auto left = seated->client.request(Tag("glea"), Fields());
        if (!left || !left->code.is_zero()) {
            return "leaving the game failed";
        }
    }
    return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The phases

void check_listener(const ListenerFigures& figures, Failures& failures) {
    for (auto& problem : listener_problems(figures)) {
        failures.fail(std::move(problem));
    }
}

bool start_accounts(const std::filesystem::path& dir, Failures& failures) {
    // False makes run_hostile_load return before it starts the server, since the visit could not
    // succeed without both accounts.
    if (auto problem = add_visit_accounts(dir)) {
        failures.fail(*problem);
        return false;
    }
    return true;
}

bool wait_started(ServerProcess& server) {
    const auto until = SteadyClock::now() + 20s;
    while (SteadyClock::now() < until && server.running()) {
        // The server counts as started once its output has a line ending in this port. If the
        // process exits first the loop ends early, without waiting out the 20 s.
        if (server.out().find(":13505\n") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace

ListenerFigures overrun_listener(ServerProcess& server, const std::string& name, const SocketAddress& to,
                                 std::size_t limit, const std::vector<IpAddress>& attackers, Held& one_address,
                                 Held& many) {
    ListenerFigures figures{name, to.port};
    figures.limit = limit;
    const std::size_t addresses = limit / kPerAddressLimit + kOverrunAddresses - kOpenLimit / kPerAddressLimit;
    const auto before = refusal_lines(server.err(), name, limit);
    for (std::size_t i = 0; i < kFromOneAddress; ++i) {
        one_address.add(open_from(to, attackers[0]));
    }
    for (std::size_t a = 1; a <= addresses && a < attackers.size(); ++a) {
        for (std::size_t i = 0; i < kPerAddressLimit; ++i) {
            many.add(open_from(to, attackers[a]));
        }
    }
    figures.attempted = one_address.sockets.size() + many.sockets.size();
    // The server refuses by closing at once; wait for its lines (QoS times silent clients out
    // after 5 s and TLS handshakes after 10 s, so the count must come before that). The attackers
    // share one /24, so each kind of refusal has one line in the minute, the rest counted for
    // its summary.
    const auto until = SteadyClock::now() + 3s;
    RefusalLines now = before;
    while (SteadyClock::now() < until) {
        now = refusal_lines(server.err(), name, limit);
        if (now.open_limit > before.open_limit && now.per_address > before.per_address) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    now = refusal_lines(server.err(), name, limit);
    figures.held_from_one_address = one_address.open();
    figures.held = figures.held_from_one_address + many.open();
    figures.open_limit_lines = now.open_limit - before.open_limit;
    figures.per_address_lines = now.per_address - before.per_address;
    return figures;
}

std::vector<std::string> listener_problems(const ListenerFigures& figures) {
    std::vector<std::string> problems;
    if (figures.held != figures.limit) {
        problems.push_back(fmt::format("{}: {} connections held open at once where the limit is {}", figures.name,
                                       figures.held, figures.limit));
    }
    if (figures.held_from_one_address != kPerAddressLimit) {
        problems.push_back(fmt::format("{}: {} connections held from one address where the limit is {}",
                                       figures.name, figures.held_from_one_address, kPerAddressLimit));
    }
    // One line for each kind of refusal from the attackers' network in the minute; the other
    // refusals are counted for the summary line a minute later.
    if (figures.per_address_lines != 1) {
        problems.push_back(fmt::format("{}: {} per-address refusal lines for {} refused from one network",
                                       figures.name, figures.per_address_lines, kFromOneAddress - kPerAddressLimit));
    }
    const std::size_t over = figures.attempted - figures.limit - (kFromOneAddress - kPerAddressLimit);
    if (figures.open_limit_lines != 1) {
        problems.push_back(fmt::format("{}: {} open-limit refusal lines for {} refused from one network",
                                       figures.name, figures.open_limit_lines, over));
    }
    return problems;
}

std::optional<std::string> add_visit_accounts(const std::filesystem::path& dir) {
    for (const auto& name : {kPlayerOne, kPlayerTwo}) {
        // Uses the server's own add-account command on the same state directory, with the password
        // as its input line. The first account that fails ends the loop and its error text becomes
        // the result.
        const auto outcome = run_server({"add-account", name}, kPlayerPassword + "\n", dir);
        if (outcome.status != 0) {
            return fmt::format("add-account {}: {}", name, outcome.err);
        }
    }
    return std::nullopt;
}

std::uint64_t raise_open_file_limit() {
    // Raises the soft limit to the hard one, which needs no privilege. The limit is then read
    // again, so the result is what is really in force even if the change was refused; 0 means it
    // could not be read at all and fails the caller's minimum.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

HostileLoadReport run_hostile_load(const HostileLoadOptions& options) {
    HostileLoadReport report;
    // Built on the report's own failure count and list, so every early return below hands back a
    // report that already contains its reason.
    Failures failures(report.failures, report.failed, options.progress);
    const auto began = SteadyClock::now();
    if (options.attackers.size() < kAttackersNeeded) {
        failures.fail(fmt::format("at least {} attacker addresses are needed", kAttackersNeeded));
        return report;
    }
    // Done before the server is started, because a child process inherits the limit and both ends
    // need a descriptor for each connection.
    const std::uint64_t open_files = raise_open_file_limit();
    if (open_files < kHostileLoadOpenFiles) {
        failures.fail(fmt::format("the open-file limit is {}, too low for this load", open_files));
        return report;
    }
    TempDir dir;
    if (!start_accounts(dir.path(), failures)) {
        return report;
    }
    ServerProcess server({"serve", "--bind", options.server.to_string()}, dir.path());
    if (!wait_started(server)) {
        failures.fail(fmt::format("the server did not start: {}", server.err()));
        return report;
    }
    // Gives start-up a moment to finish, since this sample is the baseline that the state after
    // the load is compared with.
    std::this_thread::sleep_for(300ms);
    report.resting = sample(server.pid());
    Sampler sampler(server.pid());
    failures.note(fmt::format("at rest: {} descriptors, {} threads, {} KiB", report.resting.descriptors,
                              report.resting.threads, report.resting.rss_kib));

    // The index is shared with names and with the pairs in held, so the order must stay the same
    // in all three. The names are also what the refusal lines in the server's output are searched
    // for.
    const Target targets[] = {{kRedirectorPort, false, true}, {kLobbyPort, false, false}, {kQosHttpPort, true, false}};
    const std::string names[] = {"redirector", "lobby", "qos"};

    // The limits, overrun on each listener in turn and held all at once.
    std::vector<Held> held(6);
    for (std::size_t i = 0; i < 3; ++i) {
        // Listener i keeps its single-address sockets in held[2 * i] and the others in held[2 * i
        // + 1].
        report.listeners.push_back(overrun_listener(server, names[i], {options.server, targets[i].port}, kOpenLimit,
                                                    options.attackers,
                                           held[2 * i], held[2 * i + 1]));
        check_listener(report.listeners.back(), failures);
        const auto& figures = report.listeners.back();
        failures.note(fmt::format("{}: {} attempted, {} held ({} from one address); refusal lines: {} open limit, "
                                  "{} per address",
                                  figures.name, figures.attempted, figures.held, figures.held_from_one_address,
                                  figures.open_limit_lines, figures.per_address_lines));
    }
    // Silent clients kept for the idle time-out; the rest let go.
    Held idle;
    const auto idle_since = SteadyClock::now();
    for (std::size_t i = 0; i < 6; ++i) {
        // Entries 1 and 3 are the many-address sockets of the redirector and the lobby. QoS is
        // left out because it drops silent clients after 5 s. Taking sockets from the front
        // matters: the first 1008 found room beside the 16 from the single address, while the
        // later ones were refused.
        if (options.wait_for_idle_timeouts && (i == 1 || i == 3)) {
            for (std::size_t k = 0; k < kIdleKept && k < held[i].sockets.size(); ++k) {
                idle.sockets.push_back(std::move(held[i].sockets[k]));
            }
        }
        held[i].sockets.clear();
    }
    report.idle_kept = idle.sockets.size();

    // The storm.
    Counters counters;
    std::atomic<bool> stop{false};
    Held half_headers;
    Held silent_qos;
    for (std::size_t k = 0; k < kHalfHeaderHolders; ++k) {
        // Spreads the 150 holders of each port over ten addresses, 15 on each, which stays below
        // the per-address limit of 16.
        const IpAddress& from = options.attackers[1 + kOverrunAddresses + k % 10];
        auto lobby = open_from({options.server, kLobbyPort}, from);
        auto redirector = open_from({options.server, kRedirectorPort}, from);
        auto qos = open_from({options.server, kQosHttpPort}, from);
        // Only connections that opened and took their partial request are kept, so the later
        // checks on them do not count clients that never got in.
        if (lobby && send_bytes(*lobby, header("addr", 40).substr(0, 6))) {
            half_headers.add(std::move(lobby));
        }
        if (redirector && send_bytes(*redirector, header("@dir", 40).substr(0, 7))) {
            half_headers.add(std::move(redirector));
        }
        if (qos && send_bytes(*qos, "GET /qos/qos HTTP/1.1\r\nHost: q")) {
            silent_qos.add(std::move(qos));
        }
    }
    report.half_headers = half_headers.sockets.size() + silent_qos.sockets.size();
    report.silent_qos = silent_qos.sockets.size();
    const auto storm_started = SteadyClock::now();
    std::vector<std::jthread> threads;
    for (int t = 0; t < options.churn_threads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own generator with a fixed seed, so the choices repeat from run
            // to run even though the timing does not.
            std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
            while (!stop.load()) {
                const auto& target = targets[random() % 3];
                const auto& from = options.attackers[1 + random() % kOverrunAddresses];
                churn_once({options.server, target.port}, target, from, random, counters);
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937_64 random(99);
        while (!stop.load()) {
            flood_packets({options.server, kLobbyPort}, options.attackers[1 + random() % kOverrunAddresses], counters);
            std::this_thread::sleep_for(100ms);
        }
    });
    for (std::size_t p = 0; p < std::size(kUdpPorts); ++p) {
        threads.emplace_back([&, p] {
            std::mt19937_64 random(1000 + p);
            flood_datagrams(options.server, kUdpPorts[p], options.attackers[1 + p], random, stop, counters);
        });
    }
    // Starts out as a failure and is cleared only by a visit that returns without a problem. Only
    // the player thread writes it, and it is read after the join.
    std::optional<std::string> player_problem = "the visit did not end";
    std::jthread player([&] {
        // Waits for a third of the storm so that the visit takes place under full load.
        std::this_thread::sleep_for(options.storm / 3);
        const auto start = SteadyClock::now();
        // An exception leaving a thread's function would end the whole test program, so malformed
        // answers that make a parser throw are turned into a failed visit.
        try {
            player_problem = game_visit(GameRoutes::direct(options.server), options.player);
        } catch (const std::exception& e) {
            player_problem = e.what();
        }
        report.player_took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    });
    std::this_thread::sleep_for(options.storm);
    // Must come before threads.clear(), which joins the threads: they loop until this flag is set,
    // and the join would otherwise wait forever. The player is not stopped by it and finishes its
    // visit in its own time.
    stop = true;
    player.join();
    threads.clear();
    report.player_served = !player_problem;
    if (player_problem) {
        failures.fail(fmt::format("the well-behaved player was not served: {}", *player_problem));
    }
    // In a storm shorter than this the 5 s time-out may not have passed yet, so the silent clients
    // are not judged.
    if (SteadyClock::now() - storm_started > 6s) {
        // The 5 s start when the server takes a connection up, which a loaded machine may do a
        // while after the client connected: give them a bounded while longer.
        const auto qos_deadline = SteadyClock::now() + 10s;
        while (silent_qos.open() != 0 && SteadyClock::now() < qos_deadline) {
            std::this_thread::sleep_for(100ms);
        }
        report.silent_closed_by_server = silent_qos.sockets.size() - silent_qos.open();
        if (report.silent_closed_by_server != silent_qos.sockets.size()) {
            failures.fail(fmt::format("{} of {} silent QoS clients outlived the 5 s time-out",
                                      silent_qos.open(), silent_qos.sockets.size()));
        }
    }
    const std::size_t half_headers_cut = half_headers.sockets.size() - half_headers.open();
    // After 55 s a close may come from the idle time-out itself, so closed connections count as a
    // failure only before then.
    if (SteadyClock::now() - storm_started < 55s && half_headers_cut > 0) {
        failures.fail(fmt::format("{} half-sent lobby and redirector headers were cut off before the idle time-out",
                                  half_headers_cut));
    }
    half_headers.sockets.clear();
    silent_qos.sockets.clear();
    // The half-sent headers were opened outside churn_once and flood_packets, so the counters do
    // not include them.
    report.connections = counters.connections + report.half_headers;
    report.refused_or_reset = counters.refused_or_reset;
    report.datagrams = counters.datagrams;
    report.packet_floods = counters.packet_floods;
    failures.note(fmt::format("storm over: {} connections, {} datagrams, {} packet floods; the player {} in {} ms",
                              report.connections, report.datagrams, report.packet_floods,
                              report.player_served ? "was served" : "was NOT served", report.player_took.count()));

    // The silent clients kept back are closed by the server's idle time-out.
    if (!idle.sockets.empty()) {
        // Measured from when the connections were already open, not from here, so the time the
        // storm took counts towards the 75 s.
        const auto until = idle_since + 75s;
        while (SteadyClock::now() < until && idle.open() > 0) {
            std::this_thread::sleep_for(250ms);
        }
        report.idle_closed = idle.sockets.size() - idle.open();
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - idle_since);
        failures.note(fmt::format("{} of {} silent clients closed by the idle time-out ({} s after they connected)",
                                  report.idle_closed, idle.sockets.size(), waited.count()));
        if (report.idle_closed != idle.sockets.size()) {
            failures.fail(fmt::format("{} silent clients outlived the idle time-out", idle.open()));
        }
        idle.sockets.clear();
    }

    // Nothing left behind.
    report.after = settle(server.pid(), report.resting, options.settle);
    report.peak = sampler.peak();
    // Copied once after settling, so that the counts below come from the same text and include
    // lines written while the connections were closing.
    const std::string out = server.out();
    const std::string err = server.err();
    report.accepted = occurrences(out, "] connection from ");
    report.packet_limit_closes = occurrences(out, "] packet limit reached\n");
    report.refusal_lines = occurrences(err, " refused: limit ");
    // Asks for at least one such line, not one for each flood, because some of the floods may have
    // been cut short under load.
    if (report.packet_floods > 0 && report.packet_limit_closes == 0) {
        failures.fail("no packet flood was closed with \"packet limit reached\"");
    }
    check_after_load(report.resting, report.peak, report.after, kMemoryPerThreadKib, server.running(), err, failures);
    report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
    return report;
}

std::string summary(const HostileLoadReport& report) {
    // Gives several lines with no line break after the last. The listener lines are added in the
    // order they were overrun, so a report from a run that ended early simply has fewer of them.
    std::string text = fmt::format(
        "server at rest: {} descriptors, {} threads, {} KiB; peak: {} descriptors, {} threads, {} KiB; "
        "after: {} descriptors, {} threads, {} KiB\n",
        report.resting.descriptors, report.resting.threads, report.resting.rss_kib, report.peak.descriptors,
        report.peak.threads, report.peak.rss_kib, report.after.descriptors, report.after.threads,
        report.after.rss_kib);
    for (const auto& listener : report.listeners) {
        text += fmt::format("{} (tcp/{}): {} attempted, {} held, {} from one address; refused {} at the open limit, {} "
                            "per address\n",
                            listener.name, listener.port, listener.attempted, listener.held,
                            listener.held_from_one_address, listener.open_limit_lines, listener.per_address_lines);
    }
    text += fmt::format(
        "storm: {} connections ({} refused or reset at once), {} half-sent headers ({} of {} silent QoS clients "
        "timed out), {} packet floods ({} closed at the packet limit), {} datagrams\n"
        "server lines: {} connections accepted by the redirector and lobby, {} refusals\n"
        "idle time-out: {} of {} silent clients closed\n"
        "well-behaved player: {} in {} ms\n"
        "failures {} | {:.1f} s",
        report.connections, report.refused_or_reset, report.half_headers, report.silent_closed_by_server,
        report.silent_qos, report.packet_floods, report.packet_limit_closes, report.datagrams, report.accepted,
        report.refusal_lines, report.idle_closed, report.idle_kept, report.player_served ? "served" : "NOT served",
        report.player_took.count(), report.failures, static_cast<double>(report.elapsed.count()) / 1000.0);
    return text;
}

}  // namespace testing_support
