#pragma once
// Hostile load on the built server's TLS side: the TLS tunnel, the HTTPS website ("web") and its
// plain-HTTP redirect port ("http"). First each listener's limits are overrun with connections
// that send nothing (1024 and 16 on the tunnel, 512 and 16 on the website and redirect ports);
// then, for the length of the storm, swarms of slow clients are kept at a steady number on each
// port and replaced as the server cuts them off: handshakes that stall half-way, handshakes
// trickled one byte a second, half a request head (or half a tunnel header) after a complete
// handshake, request heads trickled one byte a second, a hundred pipelined requests whose
// answers are never read, and bytes trickled into the lobby through the tunnel; beside them a few threads churn through short-lived connections (complete
// handshakes closed at once, noise instead of a handshake, resets, answered requests). Meanwhile
// one player plays a whole game through the tunnel (the scripted game client behind test
// proxies) and another uses the website (sign-up, account page, log-out, log-in, account page).
//
// Checked: the limits hold with one refusal line per kind and network in the minute; every slow client the
// server should cut off is cut off within its time-out and a grace; both players are served;
// memory stays within a budget per connection thread; descriptors and threads come back to
// their count at rest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"
#include "support/hostile_load.hpp"
#include "support/server_watch.hpp"

namespace testing_support {

struct TlsHostileLoadOptions {
    // The server's bind address; the tunnel (21841), website (443) and redirect (80) ports and
    // the UDP ports must be free there.
    IpAddress server = IpAddress::v4({127, 0, 5, 60});
    // The game player's address (its tunnel proxies listen there and connect from there) and
    // the website player's; none of the attackers'.
    IpAddress game_player = IpAddress::v4({127, 0, 5, 61});
    IpAddress web_player = IpAddress::v4({127, 0, 5, 62});
    // Where the hostile clients come from: at least 100 addresses.
    std::vector<IpAddress> attackers;
    std::chrono::milliseconds storm{60000};
    // Slow clients kept open at once on the tunnel; the website and redirect ports get half as
    // many each. Below the limits, so that the players find room.
    std::size_t tunnel_population = 900;
    int churn_threads = 6;
    // How much longer than its time-out the server may take to cut a slow client off.
    std::chrono::milliseconds grace{15000};
    // The longest wait for descriptors and threads to come back to rest.
    std::chrono::milliseconds settle{20000};
    std::function<void(std::string_view)> progress;
};

// One kind of slow client on one port.
struct SwarmFigures {
    std::string name;
    std::size_t kept = 0;          // the number kept open at once
    std::size_t opened = 0;
    std::size_t cut = 0;           // closed by the server after a second or more
    std::size_t turned_away = 0;   // failed to connect or hand-shake, or closed within a second
    std::size_t open_at_end = 0;
    std::size_t outlived = 0;      // cut off later than the time-out and the grace, or never
    std::chrono::milliseconds timeout{0};  // the server's, zero when it has none for this kind
    std::chrono::milliseconds longest_cut{0};
};

struct TlsHostileLoadReport {
    ProcessFigures resting;
    ProcessFigures peak;
    ProcessFigures after;
    std::vector<ListenerFigures> listeners;
    std::vector<SwarmFigures> swarms;
    std::uint64_t churned = 0;          // short-lived connections of the churn threads
    std::uint64_t slow_clients = 0;     // every swarm's opened, summed
    std::uint64_t handshake_lines = 0;  // "TLS handshake:" lines of the run
    std::uint64_t storm_refusals = 0;   // refusal lines written during the storm
    bool game_player_served = false;
    std::chrono::milliseconds game_player_took{0};
    bool web_player_served = false;
    std::chrono::milliseconds web_player_took{0};
    int failures = 0;
    std::vector<std::string> failed;
    std::chrono::milliseconds elapsed{0};
};

TlsHostileLoadReport run_tls_hostile_load(const TlsHostileLoadOptions& options);

std::string summary(const TlsHostileLoadReport& report);

}  // namespace testing_support
