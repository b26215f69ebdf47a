#pragma once
// The server's figures for operators. Services add to counters as things happen; gauges are read
// from their sources when asked (connections open per listener, players online, games open, the
// process itself). Two readers: `exposition`, the Prometheus text format that GET /metrics
// serves, and `snapshot`, the same figures as a plain record, together with the relay's last
// minute and the log-ins and sign-ups of the last hour.
//
// Counting is cheap and never waits for a reader: counters are the metrics library's atomic
// counters and the windows take one short mutex each. The relay adds once per batch of
// datagrams. Services hold a std::shared_ptr<Metrics> that may be null (in most tests): then
// nothing is counted.
//
// Thread-safe. Sources are registered during start-up, before any reader runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "relay.hpp"

struct ListenerLimits;
class ServerStatus;

enum class LoginMethod { Password, Token, Companion };
enum class LoginResult { Accepted, Failed, Throttled };
enum class PushResult { Delivered, Failed, Gone };

// One listener's figures.
struct ListenerSnapshot {
    std::string name;
    std::size_t open = 0;
    std::size_t limit = 0;
    std::uint64_t accepted = 0;
    std::uint64_t refused_at_limit = 0;
    std::uint64_t refused_per_address = 0;
};

// Everything the admin status shows, read at one moment (each figure on its own: they are not
// one atomic picture).
struct MetricsSnapshot {
    std::string version;
    std::uint64_t uptime_seconds = 0;
    std::vector<ListenerSnapshot> listeners;  // in the order they were added
    std::size_t players_online = 0;
    std::size_t games_open = 0;
    std::uint64_t relay_forwarded_last_minute = 0;
    std::uint64_t relay_dropped_last_minute = 0;
    std::uint64_t relay_forwarded_total = 0;
    std::uint64_t relay_dropped_total = 0;
    std::uint64_t logins_last_hour = 0;  // accepted lobby log-ins
    std::uint64_t signups_last_hour = 0;
    std::uint64_t logins_total = 0;
    std::uint64_t signups_total = 0;
    std::uint64_t push_delivered = 0;
    std::uint64_t push_failed = 0;  // failed and gone
};

class Metrics {
public:
    // `clock` drives the windows.
    explicit Metrics(std::shared_ptr<const Clock> clock);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Sources, added during start-up. The status gives players, games, version and uptime.
    void set_status(std::shared_ptr<const ServerStatus> status);
    void add_listener(std::string name, const ListenerLimits& limits);
    // A counter or gauge read from its source at each exposition. The name and help follow the
    // exposition rules; labels are fixed pairs.
    using Labels = std::vector<std::pair<std::string, std::string>>;
    void add_pulled_counter(std::string name, std::string help, Labels labels, std::function<double()> read);
    void add_pulled_gauge(std::string name, std::string help, Labels labels, std::function<double()> read);

    // Counting.
    void login(LoginMethod method, LoginResult result);
    void signup();
    void relay_batch(const relay::Tally& tally);
    void web_request(std::string_view route, int status);
    void push_delivery(PushResult result);
    void store_save(std::string_view store, Duration took, bool succeeded);
    void gate_wait(Duration waited);

    // Reading.
    MetricsSnapshot snapshot() const;
    std::string exposition() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The label value of a drop reason: "malformed", "unknown_ticket", "rate_limited",
// "not_in_same_game", "peer_not_reachable".
std::string_view drop_label(DropReason reason);
