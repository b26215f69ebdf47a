/*
 * Accepts connections on listening sockets, holds them to a limit on open connections and a limit
 * per client address, and runs each admitted one on its own detached thread. A listener thread
 * claims from both limiters, registers a duplicate descriptor with the shared stop object, and
 * gathers all of it in a connection object whose destruction undoes those steps. Traffic passes
 * through a stream that turns its timeouts and an optional overall deadline into socket options
 * before each read or write. A stop sets a flag first and then shuts down the reading side of the
 * sockets, so that blocked calls return and the threads can finish on their own.
 */
#include "serving.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <functional>

#include "console.hpp"

// Repeats partial writes until nothing is left; empty input succeeds without a write. After an
// error some of the bytes may already have been sent, and the caller is not told how many.
std::expected<void, IoError> TimedStream::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto wrote = write(bytes);
        if (!wrote) {
            if (wrote.error().kind == IoKind::Interrupted) {
                continue;
            }
            return std::unexpected(wrote.error());
        }
        // No progress without an error would otherwise repeat this loop forever.
        if (*wrote == 0) {
            return std::unexpected(IoError{IoKind::Other, "failed to write whole buffer"});
        }
        bytes = bytes.subspan(*wrote);
    }
    return {};
}

std::expected<void, IoError> TimedStream::write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Fills the whole buffer or fails; on failure its front part may already hold received bytes. A
// timeout applies to each read separately, so a peer that sends slowly can take many timeouts in
// total unless a deadline is set.
std::expected<void, IoError> TimedStream::read_exact(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = read(buffer);
        if (!got) {
            if (got.error().kind == IoKind::Interrupted) {
                continue;
            }
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return std::unexpected(IoError{IoKind::UnexpectedEof, "failed to fill whole buffer"});
        }
        buffer = buffer.subspan(*got);
    }
    return {};
}

// Only stores the limits. The next read or write applies them, shortened by the deadline if there
// is one.
std::expected<void, IoError> DeadlineStream::set_timeouts(std::optional<Duration> read_timeout,
                                                          std::optional<Duration> write_timeout) {
    read_timeout_ = read_timeout;
    write_timeout_ = write_timeout;
    return {};
}

// Gives the shorter of the timeout and the time left before the deadline, where an empty result
// means no limit. With a timeout of 30 s and 5 s left it gives 5 s; with no timeout it gives the
// same 5 s. Once the deadline is reached it is an error, so time left is always positive.
std::expected<std::optional<Duration>, IoError> DeadlineStream::wait_for(
    std::optional<Duration> timeout) const {
    if (!deadline_) {
        return timeout;
    }
    const Instant now = std::chrono::steady_clock::now();
    if (now >= *deadline_) {
        return std::unexpected(IoError{IoKind::TimedOut, "connection deadline passed"});
    }
    const Duration left = *deadline_ - now;
    return timeout ? std::min(*timeout, left) : left;
}

namespace {

// Rounds up to whole microseconds so that a tiny positive wait never becomes "no limit".
std::optional<std::chrono::microseconds> socket_timeout(std::optional<Duration> wait) {
    if (!wait) {
        return std::nullopt;
    }
    auto micros = std::chrono::ceil<std::chrono::microseconds>(*wait);
    // The lower bound covers a wait of zero, which the socket option would take as no limit at
    // all. A wait of 300 ns has already been rounded up to 1 microsecond.
    return std::max(micros, std::chrono::microseconds(1));
}

}  // namespace

// Skips the system call when the socket already has this value, which is the usual case without a
// deadline. With a deadline the time left shrinks from call to call, so the option is normally set
// again.
std::expected<void, IoError> DeadlineStream::apply_receive_timeout(std::optional<Duration> wait) {
    const auto value = socket_timeout(wait);
    if (receive_timeout_set_.known && receive_timeout_set_.value == value) {
        return {};
    }
    // Forgotten before the call, so that after a failure the next read sets the option again
    // instead of relying on a value that may not be in force.
    receive_timeout_set_.known = false;
    if (auto set = socket_.set_receive_timeout(value); !set) {
        return set;
    }
    receive_timeout_set_ = {true, value};
    return {};
}

std::expected<void, IoError> DeadlineStream::apply_send_timeout(std::optional<Duration> wait) {
    const auto value = socket_timeout(wait);
    if (send_timeout_set_.known && send_timeout_set_.value == value) {
        return {};
    }
    send_timeout_set_.known = false;
    if (auto set = socket_.set_send_timeout(value); !set) {
        return set;
    }
    send_timeout_set_ = {true, value};
    return {};
}

// Shuts down both directions but keeps the descriptor open, so its number cannot be reused while
// the stream still holds it.
void DeadlineStream::hang_up() { ::shutdown(socket_.fd(), SHUT_RDWR); }

// Waits for input without consuming any. False means that the time ran out or that only the wake
// descriptor fired; an interrupting signal comes back as an error, not as a retry.
std::expected<bool, IoError> DeadlineStream::wait_readable(int wake, Duration timeout) {
    auto wait = wait_for(timeout);
    if (!wait) {
        return std::unexpected(wait.error());
    }
    // The wait always holds a value here, because a timeout was passed in. A wait of 1.5 s splits
    // into 1 s and 500,000,000 ns.
    const auto nanos = std::chrono::ceil<std::chrono::nanoseconds>(std::max(**wait, Duration::zero()));
    const timespec limit{.tv_sec = static_cast<time_t>(nanos.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(nanos.count() % 1'000'000'000)};
    // A negative descriptor is skipped by ppoll, so "no wake descriptor" needs no special case.
    pollfd watched[2] = {{.fd = socket_.fd(), .events = POLLIN, .revents = 0},
                         {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::ppoll(watched, 2, &limit, nullptr) < 0) {
        return std::unexpected(IoError::last());
    }
    // Hang-ups and errors count as readable: the read that follows reports them.
    return watched[0].revents != 0;
}

// Ends the sending side, then reads and discards what the peer still sends until it closes, the
// time is up or the byte limit is reached. Closing a TCP socket with unread input can send a
// reset, which may destroy a reply the peer has not read yet.
void DeadlineStream::linger(Duration within, std::size_t bytes) {
    if (::shutdown(socket_.fd(), SHUT_WR) != 0) {
        return;
    }
    // Replaces any earlier deadline. It bounds the loop as a whole, including retries after a
    // signal.
    set_deadline(std::chrono::steady_clock::now() + within);
    std::array<std::uint8_t, 4096> sink{};
    for (std::size_t taken = 0; taken < bytes;) {
        // Never asks for more than the limit still allows: with a limit of 5000, a first read of
        // 4096 bytes leaves at most 904 for the next.
        auto got = read(std::span(sink).first(std::min(sink.size(), bytes - taken)));
        if (!got && got.error().kind == IoKind::Interrupted) {
            continue;
        }
        if (!got || *got == 0) {
            return;
        }
        taken += *got;
    }
}

// The deadline is checked before the socket, so once it has passed the read fails even if data is
// waiting. For a buffer that is not empty, zero means the peer has finished sending.
std::expected<std::size_t, IoError> DeadlineStream::read(std::span<std::uint8_t> buffer) {
    auto wait = wait_for(read_timeout_);
    if (!wait) {
        return std::unexpected(wait.error());
    }
    if (auto set = apply_receive_timeout(*wait); !set) {
        return std::unexpected(set.error());
    }
    const ssize_t got = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
        return std::unexpected(IoError::last());
    }
    return static_cast<std::size_t>(got);
}

std::expected<std::size_t, IoError> DeadlineStream::write(std::span<const std::uint8_t> bytes) {
    auto wait = wait_for(write_timeout_);
    if (!wait) {
        return std::unexpected(wait.error());
    }
    if (auto set = apply_send_timeout(*wait); !set) {
        return std::unexpected(set.error());
    }
    // Without this flag, writing to a connection the peer has closed would raise SIGPIPE, which by
    // default ends the process. The call may take only part of the bytes.
    const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        return std::unexpected(IoError::last());
    }
    return static_cast<std::size_t>(sent);
}

// The count is raised only from a value below the maximum, so it never passes the limit even
// briefly. A failed exchange reloads the current value: with a maximum of 2 and one open, two
// racing threads both try for 2, and the loser then sees 2 and is refused.
bool ConnectionLimiter::try_acquire() {
    std::size_t current = open_.load();
    while (current < maximum_) {
        if (open_.compare_exchange_weak(current, current + 1)) {
            return true;
        }
    }
    return false;
}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
    if (this != &other) {
        // The claim already held must go back before it is overwritten, or its address would stay
        // counted.
        release();
        limiter_ = std::move(other.limiter_);
        address_ = other.address_;
    }
    return *this;
}

// Dropping the limiter pointer marks the claim as returned, so a second call does nothing.
void AddressSlot::release() {
    if (limiter_) {
        limiter_->give_back(address_);
        limiter_.reset();
    }
}

// Check and increment happen under one lock, so two claims cannot both take the last place. The
// slot shares ownership of the limiter, which therefore lives as long as any claim on it.
std::optional<AddressSlot> AddressLimiter::claim(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(address);
    const std::size_t current = found == counts_.end() ? 0 : found->second;
    if (current >= maximum_) {
        return std::nullopt;
    }
    counts_[address] = current + 1;
    return AddressSlot(shared_from_this(), address);
}

void AddressLimiter::give_back(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(address);
    if (found == counts_.end()) {
        return;
    }
    // Entries that reach zero are erased, so the map does not grow with every address ever seen
    // and its size is the number of addresses with a claim.
    if (--found->second == 0) {
        counts_.erase(found);
    }
}

std::size_t AddressLimiter::count(const IpAddress& address) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(address);
    return found == counts_.end() ? 0 : found->second;
}

std::size_t AddressLimiter::addresses() const {
    std::lock_guard lock(mutex_);
    return counts_.size();
}

void ListenerStop::stop() {
    // Set before the lock is taken. A connection being added at the same time is then either
    // already in the map for the loop below, or its adder sees the flag and shuts it down. Only
    // reading is shut down, so replies can still be sent.
    stopping_.store(true);
    std::lock_guard lock(mutex_);
    if (listening_ >= 0) {
        ::shutdown(listening_, SHUT_RD);
    }
    for (const auto& [key, fd] : connections_) {
        ::shutdown(fd, SHUT_RD);
    }
}

void ListenerStop::set_listening(int fd) {
    std::lock_guard lock(mutex_);
    listening_ = fd;
}

// The duplicate refers to the same socket as the original, so shutting it down also ends reads on
// the original. This object owns it and closes it on removal. A negative descriptor gets a key but
// no entry, and removing that key does nothing.
std::uint64_t ListenerStop::add_connection(int duplicate) {
    std::lock_guard lock(mutex_);
    const std::uint64_t key = ++next_key_;
    if (duplicate >= 0) {
        connections_.emplace(key, duplicate);
        if (stopping_.load()) {
            ::shutdown(duplicate, SHUT_RD);  // accepted just as the stop began
        }
    }
    return key;
}

void ListenerStop::remove_connection(std::uint64_t key) {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        auto found = connections_.find(key);
        if (found == connections_.end()) {
            return;
        }
        fd = found->second;
        // Erased under the lock before the descriptor is closed, so a stop running alongside
        // cannot shut down a number that the system has since given to another socket.
        connections_.erase(found);
    }
    ::close(fd);
}

namespace {

// Everything a connection thread owns; dropping it closes the socket, then lets the stop forget
// it, then gives back the open count, then the address claim, in that order.
struct Connection {
    Socket socket;
    std::shared_ptr<ConnectionLimiter> limiter;
    std::optional<AddressSlot> slot;
    std::shared_ptr<ListenerStop> stop;
    std::uint64_t stop_key = 0;
    SocketAddress client;
    std::uint64_t number = 0;

    Connection() = default;
    Connection(Connection&&) = default;
    ~Connection() {
        // Left to themselves the members would be destroyed in reverse order, the socket last. The
        // duplicate held by the stop keeps the TCP connection open too, so both are closed before
        // the claims are given back and a newcomer is let in.
        socket.close();
        if (stop) {
            stop->remove_connection(stop_key);
        }
        if (limiter) {
            limiter->release();
        }
        slot.reset();
    }
};

// When the process runs out of descriptors, the connection at the head of the queue stays there
// and every accept fails again at once: a listener that went straight back would spin and write
// hundreds of thousands of lines a second. So a failed accept waits a moment before the next,
// and failures are reported at most once a second.
constexpr auto kAfterFailedAccept = std::chrono::milliseconds(10);
constexpr auto kFailedAcceptReport = std::chrono::seconds(1);

constexpr std::string_view kOpenLimitRefusals = "connections refused (limit of open connections)";
constexpr std::string_view kPerAddressRefusals = "connections refused (limit per address)";

void run_listener(const std::string& name, const Socket& listener, const ListenerLimits& limits,
                  const std::shared_ptr<const ConnectionRunner>& runner) {
    const std::string prefix = fmt::format("[{}] ", name);
    // Counts every accept attempt, including failed and refused ones, so the numbers of served
    // connections can have gaps.
    std::uint64_t number = 0;
    std::optional<std::chrono::steady_clock::time_point> last_report;
    limits.stop->set_listening(listener.fd());
    for (;;) {
        ++number;
        auto accepted = accept_connection(listener);
        // Tested before the result, because the stop itself makes accept fail and that should not
        // be reported as a failure.
        if (limits.stop->stopping()) {
            return;  // a connection accepted as the stop began is closed unserved
        }
        if (!accepted) {
            const auto now = std::chrono::steady_clock::now();
            // The first failure is reported at once. With a pause of 10 ms, later ones can come
            // about a hundred times a second, and those within the next second are dropped without
            // being counted.
            if (!last_report || now - *last_report >= kFailedAcceptReport) {
                write_stderr(fmt::format("[{}] accept failed: {}\n", name, accepted.error()));
                last_report = now;
            }
            std::this_thread::sleep_for(kAfterFailedAccept);
            continue;
        }
        auto client = accepted->peer_address();
        // Without an address the per-address limit cannot be applied, so the connection is dropped
        // before any claim is made.
        if (!client) {
            continue;
        }
        // The listener's summaries of repeated refusals come due here, if nowhere else.
        limits.security_log->flush();
        if (!limits.connections->try_acquire()) {
            limits.counts->refused_at_limit.fetch_add(1, std::memory_order_relaxed);
            limits.security_log->write(SecurityKind{prefix, kOpenLimitRefusals}, client->ip, "",
                                       fmt::format("[{}] connection from {} refused: limit of {} open connections\n",
                                                   name, *client, limits.connections->maximum()));
            continue;
        }
        auto slot = limits.addresses->claim(client->ip);
        if (!slot) {
            limits.counts->refused_per_address.fetch_add(1, std::memory_order_relaxed);
            limits.security_log->write(SecurityKind{prefix, kPerAddressRefusals}, client->ip, "",
                                       fmt::format("[{}] connection from {} refused: limit per address\n", name,
                                                   *client));
            // No connection object owns the open count yet, so it has to be given back by hand
            // here.
            limits.connections->release();
            continue;
        }
        limits.counts->accepted.fetch_add(1, std::memory_order_relaxed);
        auto connection = std::make_unique<Connection>();
        connection->stop = limits.stop;
        connection->stop_key = limits.stop->add_connection(::fcntl(accepted->fd(), F_DUPFD_CLOEXEC, 0));
        connection->socket = std::move(*accepted);
        connection->limiter = limits.connections;
        // With both claims handed over, destroying the connection returns them, whether its thread
        // ends or never starts.
        connection->slot = std::move(slot);
        connection->client = *client;
        connection->number = number;
        try {
            std::thread([connection = std::move(connection), runner, name]() mutable {
                // An exception that left the thread's function would terminate the whole process;
                // caught here, it costs only this connection.
                try {
                    (*runner)(std::move(connection->socket), connection->client, connection->number);
                } catch (const std::exception& fault) {
                    write_stderr(fmt::format("[{} {}] internal fault: {}\n", name, connection->number,
                                             fault.what()));
                } catch (...) {
                    write_stderr(fmt::format("[{} {}] internal fault\n", name, connection->number));
                }
            }).detach();
        } catch (const std::system_error& refused) {
            // The closure that owned the connection has been destroyed, which closed the socket
            // and gave back both claims.
            write_stderr(fmt::format("[{}] connection from {} closed: cannot start a thread: {}\n",
                                     name, *client, refused.what()));
        }
    }
}

}  // namespace

// The thread owns the listening socket. The runner sits behind a shared pointer that each
// connection thread copies, because those threads are detached and may outlive the listener.
std::thread spawn_listener(std::string name, Socket listener, ListenerLimits limits, ConnectionRunner runner) {
    return std::thread([name = std::move(name), listener = std::move(listener), limits = std::move(limits),
                        runner = std::make_shared<const ConnectionRunner>(std::move(runner))] {
        try {
            run_listener(name, listener, limits, runner);
        } catch (const std::exception& fault) {
            write_stderr(fmt::format("[{}] listener stopped by an internal fault: {}\n", name, fault.what()));
        }
    });
}

std::thread spawn_plain_listener(std::string name, Socket listener, ListenerLimits limits,
                                 std::shared_ptr<StreamService> service) {
    // All connection threads of this listener share the one service and may call it at the same
    // time.
    return spawn_listener(std::move(name), std::move(listener), std::move(limits),
                          [service = std::move(service)](Socket socket, const SocketAddress& client,
                                                         std::uint64_t connection) {
                              // The stream takes over the socket and lives on the connection
                              // thread's stack, so it is destroyed when serving returns or throws,
                              // before the claims are given back.
                              DeadlineStream stream(std::move(socket));
                              service->serve(stream, client, connection);
                          });
}
