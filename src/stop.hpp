#pragma once
// The clean stop of `serve`. SIGTERM and SIGINT are taken by the main thread: it writes the
// "stopping" line, tells systemd STOPPING=1, stops every listener accepting, ends every open
// connection (their reading side is shut, so a lobby or website connection ends as if the
// client had left, and a TLS connection still sends its close alert), closes the push queue,
// and waits at most 5 seconds from the signal for the connections to end, for the push
// deliveries queued to go and for store saves already started to finish. Then no new save may
// begin, the "stopped" line is written and the process exits with status 0. A second SIGTERM or
// SIGINT during the stop ends the process at once, by that signal. SIGHUP changes nothing (the
// certificate files are reread when they change) and is said so once.
//
// The signals must be blocked before any other thread starts, so that only the waiting thread
// receives them: block_stop_signals() first thing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"
#include "serving.hpp"

namespace push {
class FriendNotifier;
}

inline constexpr Duration kStopTime = std::chrono::seconds(5);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts.
void block_stop_signals();

class ServeStop {
public:
    void add_listener(const ListenerLimits& limits);
    void add_notifier(std::shared_ptr<push::FriendNotifier> notifier);

    // Waits for SIGTERM or SIGINT, then stops as above; does not return.
    [[noreturn]] void wait_and_stop();

private:
    std::size_t open_connections() const;
    // Waits until the open connections are gone or the time is `until`.
    void wait_for_connections(Instant until) const;

    std::vector<ListenerLimits> listeners_;
    std::vector<std::shared_ptr<push::FriendNotifier>> notifiers_;
};
