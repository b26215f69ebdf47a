#pragma once
// Hostile load against the built server: its connection limits overrun on the redirector, lobby
// and QoS HTTP ports, then a storm of short-lived connections, half-sent headers, silent clients
// and packet floods (TCP and UDP) from many loopback addresses, while one well-behaved player
// (two clients) goes through a whole visit: redirector, login, persona, a game created and
// joined, relayed game traffic, a QoS measurement, leaving. Afterwards every hostile client is
// gone and the server's descriptors and threads must come back to their count at rest.
//
// The server is watched from outside through /proc/PID: open descriptors, threads and VmRSS,
// sampled all along; its refusal lines are counted on its standard error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"
#include "support/server_watch.hpp"

namespace testing_support {

struct HostileLoadOptions {
    // The server's bind address; its fixed ports must be free there.
    IpAddress server = IpAddress::v4({127, 0, 5, 30});
    // Where the hostile clients come from: at least 80 addresses, so that 16 from each of 65
    // overrun the limit of 1024 open connections.
    std::vector<IpAddress> attackers;
    // The well-behaved player's address; none of the attackers'.
    IpAddress player = IpAddress::v4({127, 0, 5, 31});
    // How long the storm goes on; the player's visit starts a third of the way in.
    std::chrono::milliseconds storm{60000};
    int churn_threads = 12;
    // Keep some silent lobby and redirector clients after the storm until the server's own idle
    // time-out (60 seconds) closes them, and check that it does.
    bool wait_for_idle_timeouts = false;
    // The longest wait for descriptors and threads to come back to rest.
    std::chrono::milliseconds settle{15000};
    std::function<void(std::string_view)> progress;
};

// One TCP listener's limits put to the test: 20 connections from one address, then 16 from
// each of as many more as overrun its limit by 96 (70 for 1024, 38 for 512).
struct ListenerFigures {
    std::string name;
    std::uint16_t port = 0;
    std::size_t limit = 1024;
    std::size_t attempted = 0;
    std::size_t held = 0;                 // open once the server had refused what it refuses
    std::size_t held_from_one_address = 0;
    std::size_t open_limit_lines = 0;     // "refused: limit of 1024 open connections"
    std::size_t per_address_lines = 0;    // "refused: limit per address"
};

struct HostileLoadReport {
    ProcessFigures resting;  // before any client
    ProcessFigures peak;     // the largest of each, sampled all along
    ProcessFigures after;    // once every client was gone
    std::vector<ListenerFigures> listeners;
    // The storm.
    std::uint64_t connections = 0;       // TCP connections the hostile clients opened
    std::uint64_t refused_or_reset = 0;  // of those, the ones that could not even send
    std::uint64_t half_headers = 0;      // held with half a header or half an HTTP head
    std::uint64_t silent_closed_by_server = 0;  // of the QoS ones, closed by its 5 s time-out
    std::uint64_t silent_qos = 0;
    std::uint64_t packet_floods = 0;     // lobby connections that sent 300 requests at once
    std::uint64_t packet_limit_closes = 0;  // "packet limit reached" on the server's output
    std::uint64_t datagrams = 0;         // UDP junk sent to the QoS and relay ports
    std::uint64_t accepted = 0;          // "connection from" lines of the redirector and lobby
    std::uint64_t refusal_lines = 0;     // every refusal line of the run
    std::uint64_t idle_closed = 0;       // silent clients closed by the 60 s idle time-out
    std::uint64_t idle_kept = 0;
    bool player_served = false;
    std::chrono::milliseconds player_took{0};
    int failures = 0;
    std::vector<std::string> failed;
    std::chrono::milliseconds elapsed{0};
};

HostileLoadReport run_hostile_load(const HostileLoadOptions& options);

// The figures in a few lines.
std::string summary(const HostileLoadReport& report);

// Where a visit finds the game's services: their TCP addresses, straight or through tunnel
// proxies, and the server's address for the relay and the QoS probes (UDP, never tunnelled).
struct GameRoutes {
    SocketAddress redirector;
    SocketAddress lobby;
    SocketAddress qos_http;
    IpAddress udp;

    static GameRoutes direct(const IpAddress& server) {
        return {{server, 21841}, {server, 10901}, {server, 17552}, server};
    }
};

class ServerProcess;

// Overruns one listener of the running server with connections that send nothing, all held
// open in `one_address` and `many`, and counts what it held and the refusal lines it wrote. The
// count is taken within about 3 seconds, before any of the server's time-outs. Needs at least
// limit / 16 + 7 attacker addresses.
ListenerFigures overrun_listener(ServerProcess& server, const std::string& name, const SocketAddress& to,
                                 std::size_t limit, const std::vector<IpAddress>& attackers, Held& one_address,
                                 Held& many);
// What is wrong with the figures: held exactly the limit, 16 from the one address, one refusal
// line for each kind of refusal from the attackers' network (the rest go into its summary).
std::vector<std::string> listener_problems(const ListenerFigures& figures);

// Adds the two accounts a visit logs in with; the problem when add-account failed.
std::optional<std::string> add_visit_accounts(const std::filesystem::path& dir);

// One player's whole visit from `from`: the redirector, two clients in the lobby, a game made
// by one and joined by the other, game traffic both ways through the relay, a QoS measurement,
// leaving. Nothing when all went well, else the first step that failed.
std::optional<std::string> game_visit(const GameRoutes& routes, const IpAddress& from);

// The open-file limit that the load needs, in the tool and in the server alike.
inline constexpr std::uint64_t kHostileLoadOpenFiles = 6000;

// Raises this process's soft limit of open files to its hard limit (children inherit it);
// returns the new soft limit.
std::uint64_t raise_open_file_limit();

}  // namespace testing_support
