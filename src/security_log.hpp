#pragma once
// Security lines under attack. A few addresses can make the server write thousands of refusal
// lines a minute (throttled log-ins, refused connections), enough to fill a small host's
// journal. So, per kind of line, per network it is about (an IPv4 /24, an IPv6 /64; IPv4 mapped
// into IPv6 counts as IPv4) and per detail (what else the line says that is not its address or
// connection: the account name, the handshake's error), the first line of a minute is written
// as it is and the repeats within that minute are only counted; once the minute is over, one
// line says how many there were:
//   "{prefix}… and {n} more {what} from {network} in the last minute\n"
//   "{prefix}… and {n} more {what} ({detail}) from {network} in the last minute\n"
// with n written with thousands separators ("1,234") and the network as "192.0.2.0/24" or
// "2001:db8:1:2::/64". Nothing a line says is lost but its repetition and the exact address
// within the network: every line that says something new is still written whole.
//
// There is no timer: a summary is written by the first write or flush at or after the end of
// its minute (the listeners flush on every accepted connection, the site on every request, the
// lobby on every new session). At most kMaxWindows minutes are
// open at once; a line of a kind and network that finds no room is written as it is.
//
// Shared between threads: the state is guarded by the log's own mutex, which is held while a
// line is handed to the sink, so that a line and its summaries come out in order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "clock.hpp"
#include "net.hpp"

// A kind of security line: what the summary line starts with and what it calls the lines.
struct SecurityKind {
    std::string_view prefix;  // "[web] security: ", "security: ", "[web] "
    std::string_view what;    // "refused log-ins", "connections refused (limit per address)"
};

inline constexpr Duration kSecuritySummaryWindow = std::chrono::minutes(1);
inline constexpr std::size_t kMaxSecurityWindows = 4096;

class SecurityLog {
public:
    using Sink = std::function<void(std::string_view)>;

    SecurityLog(std::shared_ptr<const Clock> clock, Sink sink);

    // Writes `line` (whole, line feed included), or counts it when a line of this kind and detail
    // about this address's network was written less than a minute ago; first writes the
    // summaries of the minutes that are over.
    void write(const SecurityKind& kind, const IpAddress& about, std::string_view detail, std::string_view line);

    // Writes the summaries of the minutes that are over.
    void flush();

    // "192.0.2.0/24" or "2001:db8:1:2::/64": the network a line is counted under.
    static std::string network_of(const IpAddress& address);

    // The number of minutes open (tests).
    std::size_t open_windows() const;

private:
    struct Window {
        Instant start;
        std::string prefix;
        std::string what;
        std::string detail;
        std::string network;
        std::uint64_t repeats = 0;
    };
    using Key = std::tuple<std::string, std::string, std::string, std::string>;  // prefix, what, network, detail

    void close_ended_locked(Instant now);

    std::shared_ptr<const Clock> clock_;
    Sink sink_;
    mutable std::mutex mutex_;
    std::map<Key, Window> windows_;
    // The open minutes oldest first: all last as long, so the first to end is always in front.
    std::deque<std::map<Key, Window>::iterator> by_start_;
};

// "1,234,567": a count with thousands separators.
std::string with_thousands(std::uint64_t count);
