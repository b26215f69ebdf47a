// Load tool for the relay of the running server: how many datagrams a second reach the intended
// player, intact, through the server's relay, against a bare forwarder in this process that
// receives one datagram and sends it on, one at a time, measured in the same run.
//
//   build/relay_load [--tickets N] [--rounds N] [--round-ms N] [--metrics-scrape-ms N]
//
// With --metrics-scrape-ms the server runs with --metrics on 127.0.9.250:9109 and this tool
// scrapes GET /metrics every N ms throughout, as a Prometheus would: the ratio then includes
// what counting and exposition cost the relay.
//
// Starts the built valdrome-server on 127.0.9.250 in a scratch directory whose accounts file
// holds N accounts (default 1024; one Argon2id hash at the server's cost shared by all, so the
// file is written at once). N scripted lobby clients, from 127.0.109.1 up (15 per address,
// below the server's limit per address), log in by password and pick their persona; the ticket
// of each "pers" reply is that player's relay ticket. The players then form games of four, by
// "gpsc" and "gqwk", each checked against the game's "+mgm". Each player has a UDP socket of its
// own and sends to the three others of its game, round robin over all players, so that every
// ticket stays well inside the server's limit of 1000 datagrams a second.
//
// The reference forwarder needs no tickets: it finds the sender by its source port and the
// destination by its virtual address in two tables, writes the same forwarded datagram in place
// and sends it with one sendto per recvfrom.
//
// What counts: every payload carries this run's nonce, sender, target, a sequence number per
// sender and target, and filler derived from them; the forwarded header must carry
// the sender's virtual address and the passed-on bytes. A datagram counts only when it arrives
// at the target's own socket, from the forwarder being measured, with all of that intact and a
// sequence number above the last one counted for that pair (so duplicates never count). Before
// measuring, the tool proves the check: a forwarder that delivers every datagram into the next
// game must score zero.
//
// Each round measures both, in alternating order; the figure is the median of the rounds'
// ratios, with their range. About 30 s for the logins and 15 s for 21 rounds.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "games.hpp"
#include "lobby/fields.hpp"
#include "net.hpp"
#include "password_hash.hpp"
#include "private_file.hpp"
#include "random.hpp"
#include "relay.hpp"
#include "client/datagrams.hpp"
#include "client/lobby_client.hpp"
#include "metrics_scraper.hpp"
#include "support/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing_support::LobbyClient;

const IpAddress kServerAddress = IpAddress::v4({127, 0, 9, 250});
const IpAddress kReferenceAddress = IpAddress::v4({127, 0, 9, 251});
// Every player's game socket: one address, so that the ports tell the players apart.
const IpAddress kUdpAddress = IpAddress::v4({127, 0, 109, 250});
constexpr std::uint16_t kLobbyPort = 10901;
constexpr int kClientsPerAddress = 15;
constexpr int kPlayersPerGame = 4;
constexpr int kLoginThreads = 32;
constexpr int kLoadThreads = 4;
constexpr std::size_t kPayloadSize = 100;
constexpr std::size_t kDatagramSize = game_client::kRelayHeaderSize + kPayloadSize;
// Datagrams in flight per load thread: few enough that no socket buffer on the way overflows,
// enough that the forwarder never waits for work.
constexpr std::int64_t kInFlightPerThread = 32;
constexpr auto kWarmUp = 50ms;
constexpr auto kStallReset = 50ms;
constexpr std::string_view kPassword = "relay-load-password";

struct Options {
    int tickets = 1024;
    int rounds = 21;
    int round_ms = 200;
    int scrape_ms = 0;  // 0: no --metrics
};

// What a failure must not leave behind: the server and the scratch directory.
std::atomic<pid_t> g_server_pid{-1};
std::filesystem::path g_scratch;

// Callable from any thread.
[[noreturn]] void fail(const std::string& message) {
    fmt::print(stderr, "relay_load: {}\n", message);
    std::fflush(stderr);
    if (const pid_t pid = g_server_pid.exchange(-1); pid > 0) {
        ::kill(pid, SIGKILL);
    }
    if (!g_scratch.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(g_scratch, ignored);
    }
    std::_Exit(1);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            fail(fmt::format("{} needs a value; usage: relay_load [--tickets N] [--rounds N] [--round-ms N] "
                             "[--metrics-scrape-ms N]",
                             arg));
        }
        const int value = std::atoi(argv[++i]);
        if (arg == "--tickets") {
            options.tickets = value;
        } else if (arg == "--rounds") {
            options.rounds = value;
        } else if (arg == "--round-ms") {
            options.round_ms = value;
        } else if (arg == "--metrics-scrape-ms") {
            options.scrape_ms = value;
        } else {
            fail(fmt::format("unknown option {}", arg));
        }
    }
    if (options.tickets < kPlayersPerGame * 2 || options.tickets % kPlayersPerGame != 0 || options.tickets > 3000) {
        fail(fmt::format("--tickets must be a multiple of {} from {} to 3000", kPlayersPerGame, 2 * kPlayersPerGame));
    }
    if (options.rounds < 1 || options.round_ms < 10) {
        fail("--rounds must be at least 1 and --round-ms at least 10");
    }
    return options;
}

std::string account_name(int index) { return fmt::format("Relay{:04}", index + 1); }

IpAddress client_address(int index) {
    return IpAddress::v4({127, 0, 109, static_cast<std::uint8_t>(1 + index / kClientsPerAddress)});
}

// ---------------------------------------------------------------------------------------------
// The server and its players

void write_accounts(const std::filesystem::path& file, int count) {
    OsEntropy entropy;
    std::array<std::uint8_t, 16> salt{};
    if (!entropy.fill(salt)) {
        fail("cannot draw a salt");
    }
    const auto hash = argon2id_hash(kPassword, salt, Argon2Cost{});
    if (!hash) {
        fail(fmt::format("argon2id: {}", hash.error()));
    }
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += fmt::format("{} {} {}\n", account_name(i), i + 1, *hash);
    }
    if (auto wrote = write_private(file, text); !wrote) {
        fail(fmt::format("{}: {}", file.string(), wrote.error().text));
    }
}

struct Racer {
    LobbyClient lobby;
    std::uint32_t user = 0;
    std::array<std::uint8_t, 16> ticket{};
    Socket udp;
    std::uint16_t udp_port = 0;
};

// Handshake, password login and persona pick: the player's user ID and relay ticket.
std::optional<Racer> enter_lobby(int index) {
    const SocketAddress lobby{kServerAddress, kLobbyPort};
    auto client = LobbyClient::connect(lobby, client_address(index), 10s);
    if (!client) {
        return std::nullopt;
    }
    client->answer_keepalives(true);
    if (!client->handshake()) {
        return std::nullopt;
    }
    const auto auth = client->log_in(account_name(index), kPassword);
    if (!auth || !auth->code.is_zero()) {
        return std::nullopt;
    }
    const auto pers = client->pick_persona(account_name(index));
    if (!pers || !pers->code.is_zero()) {
        return std::nullopt;
    }
    const auto relay = testing_support::field_of(*pers, "RELAY");
    const auto who = client->receive(Tag("+who"));
    const auto id = who ? testing_support::field_of(*who, "I") : std::nullopt;
    const auto ticket = relay ? game_client::parse_ticket(*relay) : std::nullopt;
    if (!id || !ticket) {
        return std::nullopt;
    }
    Racer player{std::move(*client), static_cast<std::uint32_t>(std::stoul(*id)), *ticket, {}, 0};
    auto udp = bind_udp(kUdpAddress, 0);
    if (!udp) {
        fail(fmt::format("cannot bind a UDP socket: {}", udp.error().text));
    }
    player.udp_port = udp->local_address()->port;
    player.udp = std::move(*udp);
    return player;
}

std::vector<Racer> enter_everyone(int count) {
    std::vector<std::optional<Racer>> entered(static_cast<std::size_t>(count));
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kLoginThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = t; i < count; i += kLoginThreads) {
                    entered[static_cast<std::size_t>(i)] = enter_lobby(i);
                    if (!entered[static_cast<std::size_t>(i)]) {
                        ++failures;
                    }
                }
            });
        }
    }
    if (failures > 0) {
        fail(fmt::format("{} of {} players could not log in and pick their persona", failures.load(), count));
    }
    std::vector<Racer> players;
    for (auto& player : entered) {
        players.push_back(std::move(*player));
    }
    return players;
}

// The game in the "+mgm" that follows a game request's reply, or none.
std::optional<std::string> join_game(LobbyClient& client, Tag tag, const Fields& fields) {
    if (!client.send(tag, fields)) {
        return std::nullopt;
    }
    const auto reply = client.receive(tag);
    if (!reply || !reply->code.is_zero()) {
        return std::nullopt;
    }
    const auto game = client.receive(Tag("+mgm"));
    return game ? testing_support::field_of(*game, "IDENT") : std::nullopt;
}

// Games of four in order: each host creates one with four seats for quick match, then the next
// three quick-join it. Done one player after another, so that each quick match finds that game.
void form_games(std::vector<Racer>& players) {
    const Fields create = Fields()
                              .with("NAME", "Relay_Load")
                              .with("MINSIZE", "2")
                              .with("MAXSIZE", std::uint64_t{kPlayersPerGame + 1})
                              .with("PRIV", "0");
    for (std::size_t host = 0; host < players.size(); host += kPlayersPerGame) {
        const auto game = join_game(players[host].lobby, Tag("gpsc"), create);
        if (!game) {
            fail(fmt::format("player {} could not create a game", host));
        }
        for (std::size_t k = 1; k < kPlayersPerGame; ++k) {
            const auto joined = join_game(players[host + k].lobby, Tag("gqwk"), Fields());
            if (joined != game) {
                fail(fmt::format("player {} joined game {} instead of {}", host + k, joined.value_or("none"), *game));
            }
        }
    }
}

// Answers the server's keepalives on every lobby connection while the load runs, so that no
// session ends (and takes its ticket with it) for want of traffic.
void keep_alive(std::vector<Racer>& players, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        for (Racer& player : players) {
            while (player.lobby.receive(0ms)) {
            }
            if (player.lobby.closed()) {
                fail(fmt::format("the server closed the lobby connection of user {}: {}", player.user,
                                 player.lobby.end_reason()));
            }
        }
        std::this_thread::sleep_for(500ms);
    }
}

// ---------------------------------------------------------------------------------------------
// Payloads and their check

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

void put64(std::uint8_t* out, std::uint64_t value) { std::memcpy(out, &value, sizeof value); }
std::uint64_t get64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    std::memcpy(&value, in, sizeof value);
    return value;
}
void put32(std::uint8_t* out, std::uint32_t value) { std::memcpy(out, &value, sizeof value); }
std::uint32_t get32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// nonce 0-7, sender 8-11, target 12-15, sequence 16-23, then filler that follows from all four,
// so that any byte changed on the way shows.
constexpr std::size_t kFillerStart = 24;
constexpr std::size_t kFillerSize = kPayloadSize - kFillerStart;

using Filler = std::array<std::uint8_t, (kFillerSize + 7) / 8 * 8>;

Filler filler(std::uint64_t nonce, std::uint32_t sender, std::uint32_t target, std::uint64_t sequence) {
    const std::uint64_t seed = mix(nonce ^ (std::uint64_t{sender} << 32) ^ target ^ mix(sequence));
    Filler bytes{};
    for (std::size_t k = 0; k < bytes.size() / 8; ++k) {
        put64(bytes.data() + 8 * k, mix(seed + k));
    }
    return bytes;
}

// The two bytes the relay passes on carry the low half of the sequence number.
std::array<std::uint8_t, 2> sequence_bytes(std::uint64_t sequence) {
    return {static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
}

void write_datagram(std::uint8_t* out, const std::array<std::uint8_t, 16>& ticket, std::uint64_t nonce,
                    std::uint32_t sender, std::uint32_t target, std::uint64_t sequence) {
    game_client::write_relay_header(std::span<std::uint8_t, game_client::kRelayHeaderSize>(out, game_client::kRelayHeaderSize),
                                    ticket, sequence_bytes(sequence), game_client::virtual_address_bytes(target));
    std::uint8_t* payload = out + game_client::kRelayHeaderSize;
    put64(payload, nonce);
    put32(payload + 8, sender);
    put32(payload + 12, target);
    put64(payload + 16, sequence);
    const Filler bytes = filler(nonce, sender, target, sequence);
    std::memcpy(payload + kFillerStart, bytes.data(), kFillerSize);
}

// The sender and sequence of a forwarded datagram that is intact and meant for `receiver`.
struct Delivery {
    std::uint32_t sender;
    std::uint64_t sequence;
};

std::optional<Delivery> check_forwarded(std::span<const std::uint8_t> datagram, std::uint64_t nonce,
                                        std::uint32_t receiver) {
    const auto forwarded = game_client::view_forwarded(datagram);
    if (!forwarded || forwarded->payload.size() != kPayloadSize) {
        return std::nullopt;
    }
    const std::uint8_t* payload = forwarded->payload.data();
    const std::uint32_t sender = get32(payload + 8);
    const std::uint64_t sequence = get64(payload + 16);
    if (get64(payload) != nonce || get32(payload + 12) != receiver ||
        forwarded->from != game_client::virtual_address_bytes(sender) || forwarded->value != sequence_bytes(sequence)) {
        return std::nullopt;
    }
    const Filler bytes = filler(nonce, sender, receiver, sequence);
    if (std::memcmp(payload + kFillerStart, bytes.data(), kFillerSize) != 0) {
        return std::nullopt;
    }
    return Delivery{sender, sequence};
}

// ---------------------------------------------------------------------------------------------
// CPU time of one thread (the first field of /proc/PID/task/TID/schedstat, in nanoseconds), to
// show whether the forwarder or the load sets the pace, and what a datagram costs the forwarder
// whatever else runs on the machine.

double thread_cpu_seconds(pid_t pid, pid_t tid) {
    const std::string stat = testing_support::read_file(fmt::format("/proc/{}/task/{}/schedstat", pid, tid));
    return stat.empty() ? 0 : std::stod(stat.substr(0, stat.find(' '))) / 1e9;
}

// The thread of that name in the process, or -1.
pid_t thread_named(pid_t pid, std::string_view name) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ignored)) {
        std::string comm = testing_support::read_file(entry.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm == name) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return -1;
}

// A forwarder thread to measure: its process and thread IDs.
struct ForwarderThread {
    pid_t pid = -1;
    pid_t tid = -1;
    double cpu() const { return thread_cpu_seconds(pid, tid); }
};

// ---------------------------------------------------------------------------------------------
// The load

// What each player's socket sends and what it has counted. Players are grouped in games of
// four by index; the k-th mate of player p is the k-th other player of its group.
struct Lane {
    int player = 0;
    std::array<std::uint64_t, kPlayersPerGame> next_sequence{};  // by mate's place in the game
    std::array<std::uint64_t, kPlayersPerGame> last_counted{};
};

struct Counts {
    std::atomic<std::uint64_t> verified{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> stalls{0};
};

class Load {
public:
    Load(std::vector<Racer>& players, std::uint64_t nonce) : players_(players), nonce_(nonce) {
        for (int p = 0; p < static_cast<int>(players.size()); ++p) {
            lanes_.push_back(Lane{p, {}, {}});
        }
    }

    // Drives the forwarder at `target` from every player until stopped, counting at the players.
    void start(SocketAddress target) {
        target_ = target;
        for (int t = 0; t < kLoadThreads; ++t) {
            threads_.emplace_back([this, t](std::stop_token stop) { drive(stop, t); });
        }
    }

    void stop() {
        for (auto& thread : threads_) {
            thread.request_stop();
        }
        threads_.clear();
    }

    const Counts& counts() const { return counts_; }

    // Reads and throws away whatever still arrives, until nothing has for 20 ms.
    void drain() {
        std::array<std::uint8_t, 2048> buffer{};
        auto quiet_since = SteadyClock::now();
        while (SteadyClock::now() - quiet_since < 20ms) {
            bool any = false;
            for (Racer& player : players_) {
                while (::recv(player.udp.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                    any = true;
                }
            }
            if (any) {
                quiet_since = SteadyClock::now();
            }
        }
    }

private:
    int place_in_game(std::uint32_t user, int group_first) const {
        for (int k = 0; k < kPlayersPerGame; ++k) {
            if (players_[static_cast<std::size_t>(group_first + k)].user == user) {
                return k;
            }
        }
        return -1;
    }

    // One datagram to each of the player's mates, in one call; the number sent.
    int send_round(Lane& lane, const sockaddr_storage& to, socklen_t length) {
        constexpr std::size_t kMates = kPlayersPerGame - 1;
        const int first = lane.player / kPlayersPerGame * kPlayersPerGame;
        const Racer& from = players_[static_cast<std::size_t>(lane.player)];
        std::array<std::array<std::uint8_t, kDatagramSize>, kMates> datagrams{};
        std::array<iovec, kMates> vectors{};
        std::array<mmsghdr, kMates> messages{};
        std::size_t n = 0;
        for (int k = 0; k < kPlayersPerGame; ++k) {
            if (first + k == lane.player) {
                continue;
            }
            const Racer& mate = players_[static_cast<std::size_t>(first + k)];
            write_datagram(datagrams[n].data(), from.ticket, nonce_, from.user, mate.user,
                           ++lane.next_sequence[static_cast<std::size_t>(k)]);
            vectors[n] = iovec{datagrams[n].data(), datagrams[n].size()};
            messages[n].msg_hdr = msghdr{};
            messages[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
            messages[n].msg_hdr.msg_namelen = length;
            messages[n].msg_hdr.msg_iov = &vectors[n];
            messages[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        const int sent = ::sendmmsg(from.udp.fd(), messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        return std::max(sent, 0);
    }

    // Everything waiting at one player's socket; the number of datagrams read.
    std::int64_t receive_all(Lane& lane) {
        constexpr unsigned kBatch = 32;
        std::array<std::array<std::uint8_t, 2048>, kBatch> buffers;
        std::array<iovec, kBatch> vectors{};
        std::array<sockaddr_storage, kBatch> sources{};
        std::array<mmsghdr, kBatch> messages{};
        const Racer& at = players_[static_cast<std::size_t>(lane.player)];
        const int first = lane.player / kPlayersPerGame * kPlayersPerGame;
        std::int64_t read = 0;
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
                messages[i].msg_hdr = msghdr{};
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof sources[i];
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(at.udp.fd(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0) {
                return read;
            }
            read += got;
            for (int i = 0; i < got; ++i) {
                const auto& message = messages[static_cast<std::size_t>(i)];
                const bool from_target = SocketAddress::from_sockaddr(sources[static_cast<std::size_t>(i)]) == target_;
                const auto delivery = check_forwarded(
                    std::span(buffers[static_cast<std::size_t>(i)].data(), message.msg_len), nonce_, at.user);
                const int place = delivery ? place_in_game(delivery->sender, first) : -1;
                if (!from_target || place < 0 ||
                    delivery->sequence <= lane.last_counted[static_cast<std::size_t>(place)]) {
                    counts_.rejected.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                lane.last_counted[static_cast<std::size_t>(place)] = delivery->sequence;
                counts_.verified.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Each thread owns every kLoadThreads-th player: it sends from them in turn while its
    // datagrams in flight are below its window, and reads whatever epoll says has arrived.
    void drive(const std::stop_token& stop, int t) {
        socklen_t length = 0;
        const sockaddr_storage to = target_.to_sockaddr(length);
        UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
        std::vector<Lane*> mine;
        for (std::size_t p = static_cast<std::size_t>(t); p < lanes_.size(); p += kLoadThreads) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = mine.size();
            ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, players_[p].udp.fd(), &event);
            mine.push_back(&lanes_[p]);
        }
        std::array<epoll_event, 64> ready{};
        std::int64_t in_flight = 0;
        std::size_t turn = 0;
        auto last_arrival = SteadyClock::now();
        while (!stop.stop_requested()) {
            while (in_flight < kInFlightPerThread) {
                in_flight += send_round(*mine[turn], to, length);
                turn = (turn + 1) % mine.size();
            }
            const int events = ::epoll_wait(poller.get(), ready.data(), static_cast<int>(ready.size()), 0);
            std::int64_t got = 0;
            for (int e = 0; e < events; ++e) {
                got += receive_all(*mine[ready[static_cast<std::size_t>(e)].data.u64]);
            }
            in_flight -= got;
            const auto now = SteadyClock::now();
            if (got > 0) {
                last_arrival = now;
            } else if (now - last_arrival > kStallReset) {
                // Something was lost on the way (or dropped by the forwarder): open the window.
                in_flight = 0;
                last_arrival = now;
                counts_.stalls.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    std::vector<Racer>& players_;
    std::uint64_t nonce_;
    std::vector<Lane> lanes_;
    SocketAddress target_;
    Counts counts_;
    std::vector<std::jthread> threads_;
};

struct Measured {
    double rate = 0;  // verified datagrams a second
    std::uint64_t verified = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stalls = 0;
    double seconds = 0;
    double cpu_seconds = 0;  // of the forwarder's thread
};

Measured measure(Load& load, SocketAddress target, std::chrono::milliseconds duration,
                 ForwarderThread forwarder = {}) {
    const Counts& counts = load.counts();
    load.start(target);
    std::this_thread::sleep_for(kWarmUp);
    const std::uint64_t verified = counts.verified.load();
    const std::uint64_t rejected = counts.rejected.load();
    const std::uint64_t stalls = counts.stalls.load();
    const double cpu = forwarder.tid > 0 ? forwarder.cpu() : 0;
    const auto began = SteadyClock::now();
    std::this_thread::sleep_for(duration);
    const std::uint64_t verified_after = counts.verified.load();
    const std::chrono::duration<double> took = SteadyClock::now() - began;
    const double cpu_after = forwarder.tid > 0 ? forwarder.cpu() : 0;
    const std::uint64_t rejected_after = counts.rejected.load();
    const std::uint64_t stalls_after = counts.stalls.load();
    load.stop();
    load.drain();
    return Measured{static_cast<double>(verified_after - verified) / took.count(),
                    verified_after - verified,
                    rejected_after - rejected,
                    stalls_after - stalls,
                    took.count(),
                    cpu_after - cpu};
}

// ---------------------------------------------------------------------------------------------
// The reference forwarder

// Receives one datagram at a time and sends it on to the player at its destination address,
// marked with the sender's virtual address: what a relay does, without tickets, rate or games.
// With `misroute` it sends every datagram to the player of the same place in the next game.
class ReferenceForwarder {
public:
    ReferenceForwarder(const std::vector<Racer>& players, bool misroute) {
        auto socket = bind_udp(kReferenceAddress, 0);
        if (!socket) {
            fail(fmt::format("cannot bind the reference forwarder: {}", socket.error().text));
        }
        socket_ = std::move(*socket);
        address_ = *socket_.local_address();
        sender_of_port_.assign(65536, 0);
        std::uint32_t largest = 0;
        for (const Racer& player : players) {
            largest = std::max(largest, virtual_address_bits(UserId{player.user}) & 0x3FFFFFu);
        }
        endpoint_of_address_.resize(largest + 1);
        for (std::size_t p = 0; p < players.size(); ++p) {
            const Racer& player = players[p];
            sender_of_port_[player.udp_port] = virtual_address_bits(UserId{player.user});
            const Racer& to = misroute ? players[(p + kPlayersPerGame) % players.size()] : player;
            socklen_t length = 0;
            endpoint_of_address_[virtual_address_bits(UserId{player.user}) & 0x3FFFFFu] =
                to.udp.local_address()->to_sockaddr(length);
            length_ = length;
        }
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    ~ReferenceForwarder() {
        thread_.request_stop();
        ::shutdown(socket_.fd(), SHUT_RD);
    }

    SocketAddress address() const { return address_; }
    ForwarderThread thread() const {
        while (tid_.load() <= 0) {
            std::this_thread::yield();
        }
        return ForwarderThread{::getpid(), tid_.load()};
    }

private:
    void serve(const std::stop_token& stop) {
        ::pthread_setname_np(::pthread_self(), "reference");
        tid_ = ::gettid();
        std::array<std::uint8_t, kRelayReceiveBuffer> buffer{};
        while (!stop.stop_requested()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < static_cast<ssize_t>(kRelayMinDatagram)) {
                continue;
            }
            const std::uint32_t sender = sender_of_port_[ntohs(from.sin_port)];
            const std::uint32_t to = ((std::uint32_t{buffer[22]} << 24) | (std::uint32_t{buffer[23]} << 16) |
                                      (std::uint32_t{buffer[24]} << 8) | buffer[25]) &
                                     0x3FFFFFu;
            if (sender == 0 || to >= endpoint_of_address_.size()) {
                continue;
            }
            const auto forwarded = relay::forward_in_place(std::span(buffer.data(), static_cast<std::size_t>(got)),
                                                           sender);
            ::sendto(socket_.fd(), forwarded.data(), forwarded.size(), 0,
                     reinterpret_cast<const sockaddr*>(&endpoint_of_address_[to]), length_);
        }
    }

    Socket socket_;
    SocketAddress address_;
    std::vector<std::uint32_t> sender_of_port_;
    std::vector<sockaddr_storage> endpoint_of_address_;
    socklen_t length_ = 0;
    std::atomic<pid_t> tid_{-1};
    std::jthread thread_;
};

// ---------------------------------------------------------------------------------------------

// Every player sends one datagram to each of its mates through the relay, until each has
// arrived intact at least once (the first ones only teach the relay the endpoints).
void check_every_pair(Load& load, SocketAddress relay, std::size_t pairs) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Measured got = measure(load, relay, 100ms);
        if (got.verified >= pairs && got.rejected == 0) {
            return;
        }
    }
    fail("the relay did not forward between every pair of players of a game");
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void raise_open_files() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    raise_open_files();  // the server started below inherits it
    testing_support::TempDir scratch;
    g_scratch = scratch.path();
    write_accounts(scratch.path() / "accounts.txt", options.tickets);
    std::vector<std::string> serve_args{"serve", "--bind", kServerAddress.to_string()};
    const SocketAddress metrics_at{kServerAddress, 9109};
    if (options.scrape_ms > 0) {
        serve_args.insert(serve_args.end(), {"--metrics", metrics_at.to_string()});
    }
    testing_support::ServerProcess server(serve_args, scratch.path());
    g_server_pid = server.pid();
    if (!server.wait_for_out(fmt::format("lobby listening tcp/{}:{}\n", kServerAddress, kLobbyPort), 30s) ||
        server.out().find(fmt::format("relay listening udp/{}:{}\n", kServerAddress, kRelayPort)) ==
            std::string::npos) {
        fail(fmt::format("the server did not start:\n{}{}", server.out(), server.err()));
    }

    const auto login_start = SteadyClock::now();
    std::vector<Racer> players = enter_everyone(options.tickets);
    form_games(players);
    fmt::print("{} players logged in by password, persona picked (their relay tickets) and in {} games of {}, "
               "in {:.1f} s\n",
               players.size(), players.size() / kPlayersPerGame, kPlayersPerGame,
               std::chrono::duration<double>(SteadyClock::now() - login_start).count());
    std::fflush(stdout);
    std::jthread keepalives([&players](std::stop_token stop) { keep_alive(players, stop); });

    std::uint64_t nonce = 0;
    OsEntropy entropy;
    if (!entropy.fill(std::span(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce))) {
        fail("cannot draw a nonce");
    }
    Load load(players, nonce);
    const SocketAddress relay{kServerAddress, kRelayPort};
    check_every_pair(load, relay, players.size() * (kPlayersPerGame - 1));

    // The proof that only the intended player counts: everything delivered into another game.
    {
        ReferenceForwarder wrong(players, true);
        const Measured misrouted = measure(load, wrong.address(), 100ms);
        fmt::print("check: a forwarder that delivers into the next game: {} datagrams counted, {} rejected "
                   "(must be 0 counted)\n",
                   misrouted.verified, misrouted.rejected);
        if (misrouted.verified != 0 || misrouted.rejected == 0) {
            fail("the delivery check does not tell the intended player from another");
        }
    }

    ReferenceForwarder reference(players, false);
    const ForwarderThread reference_thread = reference.thread();
    const ForwarderThread relay_thread{server.pid(), thread_named(server.pid(), "relay")};
    if (relay_thread.tid < 0) {
        fail("the server has no thread named relay");
    }
    double relay_cpu = 0;
    double relay_time = 0;
    double reference_cpu = 0;
    double reference_time = 0;
    std::vector<double> relay_rates;
    std::vector<double> reference_rates;
    std::vector<double> ratios;
    std::vector<double> cost_ratios;  // of datagrams per second of the forwarder's CPU
    std::optional<MetricsScraper> scraper;
    if (options.scrape_ms > 0) {
        scraper.emplace(metrics_at, std::chrono::milliseconds(options.scrape_ms));
    }
    std::uint64_t rejected = 0;
    std::uint64_t relay_stalls = 0;
    const std::chrono::milliseconds round(options.round_ms);
    for (int r = 0; r < options.rounds; ++r) {
        Measured at_relay;
        Measured at_reference;
        if (r % 2 == 0) {
            at_relay = measure(load, relay, round, relay_thread);
            at_reference = measure(load, reference.address(), round, reference_thread);
        } else {
            at_reference = measure(load, reference.address(), round, reference_thread);
            at_relay = measure(load, relay, round, relay_thread);
        }
        relay_cpu += at_relay.cpu_seconds;
        relay_time += at_relay.seconds;
        reference_cpu += at_reference.cpu_seconds;
        reference_time += at_reference.seconds;
        rejected += at_relay.rejected + at_reference.rejected;
        relay_stalls += at_relay.stalls;
        relay_rates.push_back(at_relay.rate);
        reference_rates.push_back(at_reference.rate);
        ratios.push_back(at_relay.rate / at_reference.rate);
        if (at_relay.cpu_seconds > 0 && at_reference.cpu_seconds > 0) {
            cost_ratios.push_back((static_cast<double>(at_relay.verified) / at_relay.cpu_seconds) /
                                  (static_cast<double>(at_reference.verified) / at_reference.cpu_seconds));
        }
    }
    keepalives.request_stop();

    fmt::print("{} tickets in {} games of {}, {}-byte payloads, on loopback; {} rounds of {} ms each\n",
               players.size(), players.size() / kPlayersPerGame, kPlayersPerGame, kPayloadSize, options.rounds,
               options.round_ms);
    if (scraper) {
        fmt::print("metrics on: GET /metrics every {} ms during the rounds, {} scrapes answered, {} failed\n",
                   options.scrape_ms, scraper->scrapes(), scraper->failures());
    } else {
        fmt::print("metrics off (no --metrics)\n");
    }
    fmt::print("relay (server pid {}):  {:>9.0f} datagrams/s delivered intact (median), {:.0f} per ticket "
               "(limit 1000)\n",
               server.pid(), median(relay_rates), median(relay_rates) / static_cast<double>(players.size()));
    fmt::print("reference forwarder:    {:>9.0f} datagrams/s (one recvfrom and one sendto per datagram)\n",
               median(reference_rates));
    std::ranges::sort(ratios);
    fmt::print("ratio relay/reference:  {:>9.2f} median, range {:.2f} to {:.2f} (goal >= 1.00)\n", median(ratios),
               ratios.front(), ratios.back());
    fmt::print("ratios of the rounds, sorted: {:.2f}\n", fmt::join(ratios, " "));
    fmt::print("rejected at the players: {}; window reopened after a loss: {} times at the relay\n", rejected,
               relay_stalls);
    fmt::print("forwarder thread on a CPU while measured: relay {:.0f}%, reference {:.0f}% (near 100%: the "
               "forwarder sets the pace; well below: the machine is busy and the rates are the scheduler's)\n",
               100 * relay_cpu / relay_time, 100 * reference_cpu / reference_time);
    if (!cost_ratios.empty()) {
        std::ranges::sort(cost_ratios);
        fmt::print("datagrams per CPU second of the forwarder thread, relay/reference: {:.2f} median, range {:.2f} "
                   "to {:.2f} (the same comparison, less sensitive to other load)\n",
                   median(cost_ratios), cost_ratios.front(), cost_ratios.back());
    }
    const std::string errors = server.err();
    if (!errors.empty()) {
        fmt::print("server standard error:\n{}", errors);
    }
    return 0;
}
