/*
 * Judges a server process from outside, by its figures in /proc, the text on its standard error
 * and the state of client sockets. A caller takes a sample at rest, lets a Sampler gather peaks on
 * its own thread during the load, calls settle() for the figures afterwards and hands all three to
 * check_after_load(), which writes each miss to a FailureLog.
 */
#include "support/server_watch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "support/process.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The leading newline ties the key to the start of a line; the + 2 skips that newline and the
// colon, and >> skips the blanks, so "\nThreads:\t12" gives 12. A missing key gives 0.
std::size_t status_value(const std::string& status, std::string_view key) {
    const auto at = status.find(fmt::format("\n{}:", key));
    if (at == std::string::npos) {
        return 0;
    }
    std::size_t value = 0;
    std::istringstream(status.substr(at + key.size() + 2)) >> value;
    return value;
}

}  // namespace

// A process that no longer exists gives zeros: the directory iterator fails through error and
// read_file returns an empty string. The newline put in front lets the first line of the file
// match too.
ProcessFigures sample(pid_t pid) {
    ProcessFigures figures;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++figures.descriptors;
    }
    const std::string status = "\n" + read_file(fmt::format("/proc/{}/status", pid));
    figures.threads = status_value(status, "Threads");
    figures.rss_kib = status_value(status, "VmRSS");
    return figures;
}

Sampler::Sampler(pid_t pid)
    : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
              // Taken outside the lock, so that peak() does not wait for reads of /proc. The three
              // peaks may come from different samples.
              const auto now = sample(pid);
              {
                  std::lock_guard lock(mutex_);
                  peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
                  peak_.threads = std::max(peak_.threads, now.threads);
                  peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
              }
              std::this_thread::sleep_for(20ms);
          }
      }) {}

ProcessFigures Sampler::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

// progress_ is called with the mutex held, which keeps lines from several threads apart; it must
// not call fail() or note() itself, since the mutex is not recursive.
void FailureLog::fail(std::string what) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (progress_) {
        progress_(fmt::format("FAILURE: {}", what));
    }
    failed_.push_back(std::move(what));
}

void FailureLog::note(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (progress_) {
        progress_(line);
    }
}

void check_after_load(const ProcessFigures& resting, const ProcessFigures& peak, const ProcessFigures& after,
                      std::size_t kib_per_thread, bool running, const std::string& err, FailureLog& failures) {
    if (after.descriptors != resting.descriptors) {
        failures.fail(fmt::format("{} descriptors open after the load, {} at rest", after.descriptors,
                                  resting.descriptors));
    }
    if (after.threads != resting.threads) {
        failures.fail(fmt::format("{} threads after the load, {} at rest", after.threads, resting.threads));
    }
    // Each connection thread may cost its stack and buffers, but the load itself must not pile up
    // in memory: the peak stays within a fixed budget per thread.
    const std::size_t budget = resting.rss_kib + peak.threads * kib_per_thread;
    // With 10000 KiB at rest, 500 threads at the peak and 192 KiB for each, the budget is 106000
    // KiB.
    if (peak.rss_kib > budget) {
        failures.fail(fmt::format("the server's memory rose to {} KiB with {} threads, over the budget of {} KiB",
                                  peak.rss_kib, peak.threads, budget));
    }
    if (!running) {
        failures.fail(fmt::format("the server ended: {}", err.substr(err.size() > 2000 ? err.size() - 2000 : 0)));
    }
    if (err.find("internal fault") != std::string::npos) {
        failures.fail("the server reported an internal fault");
    }
}

// Memory is not waited for, and the last sample is returned even when it is not at rest, so the
// caller has to compare.
ProcessFigures settle(pid_t pid, const ProcessFigures& resting, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    ProcessFigures now = sample(pid);
    while (std::chrono::steady_clock::now() < until &&
           (now.descriptors != resting.descriptors || now.threads != resting.threads)) {
        std::this_thread::sleep_for(100ms);
        now = sample(pid);
    }
    return now;
}

// The name and the limit must match exactly: a line that gives another number of open connections
// counts as other.
RefusalLines refusal_lines(const std::string& err, const std::string& name, std::size_t open_limit) {
    RefusalLines lines;
    const std::string start = fmt::format("[{}] connection from ", name);
    const std::string limit = fmt::format(" refused: limit of {} open connections", open_limit);
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(start)) {
            continue;
        }
        if (line.ends_with(limit)) {
            ++lines.open_limit;
        } else if (line.ends_with(" refused: limit per address")) {
            ++lines.per_address;
        } else if (line.find(" refused: ") != std::string::npos) {
            ++lines.other;
        }
    }
    return lines;
}

// Counts matches that do not overlap, so "aaaa" holds "aa" twice; needle must not be empty, or the
// search would not advance.
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

bool closed_by_server(int fd) {
    char byte = 0;
    // MSG_PEEK leaves the byte in the socket for a later read.
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
        return true;
    }
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool closed_by_server(const Socket& socket) { return closed_by_server(socket.fd()); }

bool send_bytes(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void reset_on_close(const Socket& socket) {
    // Linger switched on with zero seconds makes close drop unsent data and send the reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

std::optional<Socket> open_from(const SocketAddress& to, const IpAddress& from) {
    auto socket = connect_tcp(to, from);
    if (!socket) {
        return std::nullopt;
    }
    return std::move(*socket);
}

std::size_t Held::open() const {
    return static_cast<std::size_t>(
        std::count_if(sockets.begin(), sockets.end(), [](const Socket& s) { return !closed_by_server(s); }));
}

}  // namespace testing_support
