#pragma once
// The server's public status: players online, games open, the version and the uptime, with no
// names. The website and the QoS HTTP port serve it as /status.json, the home page shows its
// line, and the metrics read the same counts.
//
// Thread-safe: the counts come from the sources' own locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"

class ServerStatus {
public:
    using Count = std::function<std::size_t()>;

    // `players` and `games` are read on every call; the uptime runs from this construction.
    ServerStatus(Count players, Count games, std::shared_ptr<const Clock> clock,
                 std::string version = "");

    std::size_t players_online() const { return players_(); }
    std::size_t games_open() const { return games_(); }
    std::uint64_t uptime_seconds() const;
    const std::string& version() const { return version_; }

    // {"players_online":1,"games_open":0,"version":"0.1.0","uptime_seconds":42}
    std::string json() const;
    // "{n} players online · {m} games open".
    std::string line() const;

private:
    Count players_;
    Count games_;
    std::shared_ptr<const Clock> clock_;
    Instant started_;
    std::string version_;
};

// How long a client may keep the status before asking again, in seconds.
inline constexpr int kStatusMaxAge = 15;
