// Load tool for the relay: how many datagrams a second the relay thread forwards on loopback with
// 256 tickets in 64 games of 4, against a minimal forwarder that only receives and sends on one
// UDP socket. Both are driven the same way and counted the same way, at the receiving clients.
//
//   build/relay_load
//
// Runs for about seven seconds. The per-ticket rate limit is raised out of the way (it is still
// checked on every datagram) so that the figure is the relay's cost and not the limit.

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clock.hpp"
#include "games.hpp"
#include "net.hpp"
#include "relay.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kGames = 64;
constexpr int kPlayersPerGame = 4;
constexpr int kPlayers = kGames * kPlayersPerGame;
constexpr int kClientThreads = 4;
constexpr std::size_t kPayloadSize = 100;
constexpr std::int64_t kInFlight = 128;
constexpr auto kWarmUp = 50ms;
constexpr auto kMeasured = 100ms;
// Many short runs of the two in turn, so that changes in the machine's other load fall on both
// alike; the median ratio of neighbouring runs is the figure.
constexpr int kRounds = 21;

const IpAddress kLoopback = IpAddress::v4(0x7F000001);

UserId user_of(int player) { return UserId{static_cast<std::uint32_t>(player + 1)}; }

Ticket ticket_of(int player) {
    Ticket ticket;
    for (std::size_t i = 0; i < ticket.bytes.size(); ++i) {
        ticket.bytes[i] = static_cast<std::uint8_t>(player * 31 + static_cast<int>(i) * 7 + 1);
    }
    ticket.bytes[0] = static_cast<std::uint8_t>(player);
    ticket.bytes[1] = static_cast<std::uint8_t>(player >> 8);
    return ticket;
}

std::vector<std::uint8_t> to_relay(int from, int to) {
    std::vector<std::uint8_t> datagram(kRelayMinDatagram + kPayloadSize, 0x5A);
    std::copy(kRelayMagic.begin(), kRelayMagic.end(), datagram.begin());
    const Ticket ticket = ticket_of(from);
    std::copy(ticket.bytes.begin(), ticket.bytes.end(), datagram.begin() + 4);
    const std::uint32_t address = virtual_address_bits(user_of(to));
    for (int i = 0; i < 4; ++i) {
        datagram[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    }
    return datagram;
}

Socket must_bind() {
    auto socket = bind_udp(kLoopback, 0);
    if (!socket) {
        fmt::print(stderr, "relay_load: cannot bind a UDP socket: {}\n", socket.error().text);
        std::exit(1);
    }
    return std::move(*socket);
}

struct Client {
    Socket socket;
    std::vector<std::vector<std::uint8_t>> datagrams;  // one for each game mate
};

// Every client thread sends one datagram from each of its sockets in turn and then drains them
// all without waiting, counting what arrives. The datagrams in flight are kept below what the
// forwarder's receive buffer holds, so that nothing is lost in the kernel and the forwarder is
// never idle: the count is the forwarder's own rate.
class Load {
public:
    Load(std::vector<Client>& clients, SocketAddress server) : clients_(clients), server_(server) {}

    void start() {
        for (int t = 0; t < kClientThreads; ++t) {
            threads_.emplace_back([this, t](std::stop_token stop) { drive(stop, t); });
        }
    }

    std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    // After a stall (a datagram the forwarder dropped, as the relay does while endpoints are
    // still unknown) the window opens again.
    void reopen() { in_flight_.store(0); }

    void stop() {
        for (auto& thread : threads_) {
            thread.request_stop();
        }
        threads_.clear();
    }

private:
    void drive(const std::stop_token& stop, int t) {
        socklen_t length = 0;
        const sockaddr_storage to = server_.to_sockaddr(length);
        std::array<std::uint8_t, 2048> buffer{};
        std::size_t turn = 0;
        while (!stop.stop_requested()) {
            for (std::size_t i = static_cast<std::size_t>(t); i < clients_.size(); i += kClientThreads) {
                if (in_flight_.load(std::memory_order_relaxed) >= kInFlight) {
                    break;
                }
                in_flight_.fetch_add(1, std::memory_order_relaxed);
                const auto& datagram = clients_[i].datagrams[turn % clients_[i].datagrams.size()];
                ::sendto(clients_[i].socket.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&to), length);
            }
            ++turn;
            std::int64_t got = 0;
            for (std::size_t i = static_cast<std::size_t>(t); i < clients_.size(); i += kClientThreads) {
                while (::recv(clients_[i].socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                    ++got;
                }
            }
            in_flight_.fetch_sub(got, std::memory_order_relaxed);
            received_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        }
    }

    std::vector<Client>& clients_;
    SocketAddress server_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::int64_t> in_flight_{0};
    std::vector<std::jthread> threads_;
};

// Sleeps for the duration, reopening the load's window whenever nothing arrived for 5 ms.
void run_for(Load& load, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::uint64_t seen = load.received();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        const std::uint64_t now = load.received();
        if (now == seen) {
            load.reopen();
        }
        seen = now;
    }
}

double measure(std::vector<Client>& clients, SocketAddress server) {
    Load load(clients, server);
    load.start();
    run_for(load, kWarmUp);
    const std::uint64_t before = load.received();
    const auto began = std::chrono::steady_clock::now();
    run_for(load, kMeasured);
    const std::uint64_t after = load.received();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    load.stop();
    return static_cast<double>(after - before) / took.count();
}

std::vector<Client> make_clients() {
    std::vector<Client> clients;
    for (int p = 0; p < kPlayers; ++p) {
        Client client{must_bind(), {}};
        const int first = p / kPlayersPerGame * kPlayersPerGame;
        for (int mate = first; mate < first + kPlayersPerGame; ++mate) {
            if (mate != p) {
                client.datagrams.push_back(to_relay(p, mate));
            }
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

std::shared_ptr<Relay> make_relay() {
    auto games = std::make_shared<GameDirectory>();
    GameSettings settings;
    settings.min_size = 1;
    settings.max_size = kPlayersPerGame + 1;  // quick match fills exactly four seats
    for (int p = 0; p < kPlayers; ++p) {
        const UserId user = user_of(p);
        Player player{fmt::format("player{}", p), "", user, virtual_address(user), virtual_address(user), 0};
        const bool host = p % kPlayersPerGame == 0;
        const bool placed = host ? games->create(std::move(player), settings).has_value()
                                 : games->quick_join(std::move(player)).has_value();
        if (!placed) {
            fmt::print(stderr, "relay_load: could not seat player {}\n", p);
            std::exit(1);
        }
    }
    const RateLimit unlimited{std::chrono::seconds(1), std::numeric_limits<std::uint32_t>::max()};
    auto relay = std::make_shared<Relay>(games, unlimited, std::make_unique<SystemClock>());
    for (int p = 0; p < kPlayers; ++p) {
        relay->issue(ticket_of(p), user_of(p));
    }
    return relay;
}

double relay_rate(std::vector<Client>& clients) {
    Socket server = must_bind();
    const SocketAddress address = *server.local_address();
    std::stop_source stop;
    std::thread thread =
        relay::spawn(std::move(server), make_relay(), std::nullopt, [](std::string_view) {}, stop.get_token());
    const double rate = measure(clients, address);
    stop.request_stop();
    thread.join();
    return rate;
}

// The reference: receive a datagram and send one of the size the relay would send to the same
// player the relay would, found by indexing a table with the destination's address. No checks.
double reference_rate(std::vector<Client>& clients) {
    Socket server = must_bind();
    const SocketAddress address = *server.local_address();
    std::vector<sockaddr_storage> endpoints(kPlayers + 1);
    socklen_t endpoint_length = 0;
    for (int p = 0; p < kPlayers; ++p) {
        const SocketAddress client = *clients[static_cast<std::size_t>(p)].socket.local_address();
        endpoints[static_cast<std::size_t>(p) + 1] = client.to_sockaddr(endpoint_length);
    }
    std::jthread forwarder([&](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "reference");
        std::stop_callback wake(stop, [&server] { ::shutdown(server.fd(), SHUT_RD); });
        std::array<std::uint8_t, kRelayReceiveBuffer> buffer{};
        while (!stop.stop_requested()) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(server.fd(), buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < static_cast<ssize_t>(kRelayMinDatagram) || length == 0) {
                continue;
            }
            const std::size_t to = buffer[25] + (std::size_t{buffer[24]} << 8);
            if (to >= endpoints.size()) {
                continue;
            }
            const auto size = static_cast<std::size_t>(got) - (kRelayMinDatagram - kForwardHeaderSize);
            ::sendto(server.fd(), buffer.data(), size, 0, reinterpret_cast<const sockaddr*>(&endpoints[to]),
                     endpoint_length);
        }
    });
    const double rate = measure(clients, address);
    forwarder.request_stop();
    forwarder.join();
    return rate;
}

// What `Relay::handle` costs alone, without sockets: the datagrams of every player in turn.
double handle_nanoseconds() {
    auto relay = make_relay();
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int p = 0; p < kPlayers; ++p) {
        const SocketAddress source{kLoopback, static_cast<std::uint16_t>(20000 + p)};
        (void)relay->handle(source, to_relay(p, p));  // learn the endpoint
        const int mate = p / kPlayersPerGame * kPlayersPerGame + (p + 1) % kPlayersPerGame;
        datagrams.push_back(to_relay(p, mate));
    }
    constexpr int kCalls = 1'000'000;
    std::size_t forwarded = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const int p = i % kPlayers;
        const SocketAddress source{kLoopback, static_cast<std::uint16_t>(20000 + p)};
        forwarded += relay->handle(source, datagrams[static_cast<std::size_t>(p)]).has_value() ? 1 : 0;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - began;
    if (forwarded != kCalls) {
        fmt::print(stderr, "relay_load: only {} of {} datagrams forwarded\n", forwarded, kCalls);
        std::exit(1);
    }
    return took.count() / kCalls;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main() {
    std::vector<Client> clients = make_clients();
    std::vector<double> relay_rates;
    std::vector<double> reference_rates;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        double relay = 0;
        double reference = 0;
        if (round % 2 == 0) {
            relay = relay_rate(clients);
            reference = reference_rate(clients);
        } else {
            reference = reference_rate(clients);
            relay = relay_rate(clients);
        }
        relay_rates.push_back(relay);
        reference_rates.push_back(reference);
        ratios.push_back(relay / reference);
    }
    fmt::print("{} tickets in {} games of {}, {}-byte payloads, on loopback; medians of {} rounds of {} ms each\n",
               kPlayers, kGames, kPlayersPerGame, kPayloadSize, kRounds, kMeasured.count());
    fmt::print("relay:     {:>9.0f} datagrams/s forwarded\n", median(relay_rates));
    fmt::print("reference: {:>9.0f} datagrams/s (receive and send on one UDP socket)\n", median(reference_rates));
    fmt::print("ratio:     {:>9.2f} (goal >= 0.90)\n", median(ratios));
    std::ranges::sort(ratios);
    fmt::print("ratios of the rounds, sorted: {:.2f}\n", fmt::join(ratios, " "));
    fmt::print("handle:    {:>9.0f} ns per datagram in Relay::handle alone, without sockets\n",
               handle_nanoseconds());
    return 0;
}
