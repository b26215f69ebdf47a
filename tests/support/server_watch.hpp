#pragma once
// Watching the built server from outside while a load runs: its open descriptors, threads and
// VmRSS read from /proc/PID (sampled all along by a Sampler that keeps the largest of each), its
// refusal lines counted on its standard error, and the small socket helpers the hostile clients
// share: whether the server closed a connection, sending every byte, and a set of held sockets.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net.hpp"

namespace testing_support {

struct ProcessFigures {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::size_t rss_kib = 0;
};

ProcessFigures sample(pid_t pid);

// Samples the process every 20 ms and keeps the largest of each figure.
class Sampler {
public:
    explicit Sampler(pid_t pid);
    ProcessFigures peak() const;

private:
    mutable std::mutex mutex_;
    ProcessFigures peak_;
    std::jthread thread_;  // last, so that it stops before the rest goes
};

// A load's failures as they come: counted and kept in the report's `failures` and `failed`, and
// told to `progress` (when set) like the notes. Safe to call from several threads.
class FailureLog {
public:
    FailureLog(int& count, std::vector<std::string>& failed, const std::function<void(std::string_view)>& progress)
        : count_(count), failed_(failed), progress_(progress) {}
    void fail(std::string what);
    void note(std::string_view line);

private:
    int& count_;
    std::vector<std::string>& failed_;
    const std::function<void(std::string_view)>& progress_;
    std::mutex mutex_;
};

// After a load: descriptors and threads back at rest, the peak memory within the resting
// memory and `kib_per_thread` for each thread at the peak, the server still running and no
// "internal fault" on its standard error. Each miss is a failure.
void check_after_load(const ProcessFigures& resting, const ProcessFigures& peak, const ProcessFigures& after,
                      std::size_t kib_per_thread, bool running, const std::string& err, FailureLog& failures);

// Waits until descriptors and threads are back at rest (or the wait is over); the last sample.
ProcessFigures settle(pid_t pid, const ProcessFigures& resting, std::chrono::milliseconds wait);

// The listener `name`'s refusal lines on the server's standard error.
struct RefusalLines {
    std::size_t open_limit = 0;   // "refused: limit of {open_limit} open connections"
    std::size_t per_address = 0;  // "refused: limit per address"
    std::size_t other = 0;        // any other " refused: " line of that listener
};
RefusalLines refusal_lines(const std::string& err, const std::string& name, std::size_t open_limit);

std::size_t occurrences(const std::string& text, std::string_view needle);

// Whether the server has closed (or reset) the connection; data waiting counts as open.
bool closed_by_server(const Socket& socket);
bool closed_by_server(int fd);

bool send_bytes(const Socket& socket, std::string_view bytes);

// Close with a reset instead of a FIN.
void reset_on_close(const Socket& socket);

std::optional<Socket> open_from(const SocketAddress& to, const IpAddress& from);

struct Held {
    std::vector<Socket> sockets;
    void add(std::optional<Socket> socket) {
        if (socket) {
            sockets.push_back(std::move(*socket));
        }
    }
    // How many the server has not closed.
    std::size_t open() const;
};

}  // namespace testing_support
