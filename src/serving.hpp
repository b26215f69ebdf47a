#pragma once
// TCP services: the stream a service talks through (with per-call time-outs and an optional
// connection deadline), the listener thread with its two connection limits, and one thread per
// connection that runs the service from accept to close.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "clock.hpp"
#include "console.hpp"
#include "io_error.hpp"
#include "net.hpp"
#include "security_log.hpp"

// The byte stream handed to a service: plain TCP or TLS alike.
class TimedStream {
public:
    virtual ~TimedStream() = default;
    // Reads at most buffer.size() bytes; 0 means the peer closed.
    virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
    virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, IoError> flush() = 0;
    // Replaces both time-outs; absent means a read or write may wait without limit.
    virtual std::expected<void, IoError> set_timeouts(std::optional<Duration> read_timeout,
                                                      std::optional<Duration> write_timeout) = 0;
    // Replaces the deadline; absent means none.
    virtual void set_deadline(std::optional<Instant> deadline) = 0;
    // Waits at most `timeout` until a read would not block (bytes, the end of the stream or an
    // error are waiting) or until `wake` becomes readable; -1 means no second descriptor. True
    // when the stream is readable, false when the time ran out or only `wake` is readable.
    // This default answers "readable" at once, so the caller's read waits its own time-out: the
    // right answer for a stream that cannot watch a second descriptor.
    virtual std::expected<bool, IoError> wait_readable(int /*wake*/, Duration /*timeout*/) { return true; }
    // Ends the connection from another thread: shuts the socket down both ways, so that a read
    // or write waiting on it returns at once and every later one fails or sees the end. The
    // descriptor stays open until the stream is dropped. Safe to call while the stream's own
    // thread uses it; a stream without a socket ignores it.
    virtual void hang_up() {}
    // Ends the sending side and reads away whatever the peer still sends, at most `bytes` and
    // for at most `within` (a deadline that replaces the stream's), then returns; every error
    // just ends it. Closing a socket with unread bytes resets the connection, and a reset can
    // throw away an answer the peer has not read yet: this lets a client that is still sending
    // see an error answer. This default does nothing, for streams without a socket.
    virtual void linger(Duration /*within*/, std::size_t /*bytes*/) {}

    // Writes every byte or fails.
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
    std::expected<void, IoError> write_all(std::string_view text);
    // Reads exactly buffer.size() bytes; an early close is UnexpectedEof.
    std::expected<void, IoError> read_exact(std::span<std::uint8_t> buffer);
};

// A connected TCP socket whose every read and write waits at most its time-out and never past
// the deadline. The deadline is on the system's monotonic clock.
class DeadlineStream final : public TimedStream {
public:
    explicit DeadlineStream(Socket socket) : socket_(std::move(socket)) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> read_timeout,
                                              std::optional<Duration> write_timeout) override;
    void set_deadline(std::optional<Instant> deadline) override { deadline_ = deadline; }
    std::expected<bool, IoError> wait_readable(int wake, Duration timeout) override;
    void hang_up() override;
    void linger(Duration within, std::size_t bytes) override;

    // Time-outs set on the socket directly are not seen by the stream, which assumes that its
    // own are still in place.
    Socket& socket() { return socket_; }

private:
    // A socket time-out as last set, so that setting an unchanged one costs no system call.
    struct AppliedTimeout {
        bool known = false;
        std::optional<std::chrono::microseconds> value;
    };

    // The wait for the next call, or the "connection deadline passed" error.
    std::expected<std::optional<Duration>, IoError> wait_for(std::optional<Duration> timeout) const;
    std::expected<void, IoError> apply_receive_timeout(std::optional<Duration> wait);
    std::expected<void, IoError> apply_send_timeout(std::optional<Duration> wait);

    Socket socket_;
    AppliedTimeout receive_timeout_set_;
    AppliedTimeout send_timeout_set_;
    std::optional<Duration> read_timeout_;
    std::optional<Duration> write_timeout_;
    std::optional<Instant> deadline_;
};

// Serves one accepted connection from start to end on the calling thread. Shared by all
// connection threads of a listener, so it must be safe for concurrent calls.
class StreamService {
public:
    virtual ~StreamService() = default;
    virtual void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) = 0;
};

// The open-connection limit of one listener.
class ConnectionLimiter {
public:
    explicit ConnectionLimiter(std::size_t maximum) : maximum_(maximum) {}
    // Adds one unless the maximum is reached; atomic with the test.
    bool try_acquire();
    void release() { open_.fetch_sub(1); }
    std::size_t maximum() const { return maximum_; }
    std::size_t open() const { return open_.load(); }

private:
    std::size_t maximum_;
    std::atomic<std::size_t> open_{0};
};

class AddressLimiter;

// One claim on an AddressLimiter; dropping it gives the claim back.
class AddressSlot {
public:
    AddressSlot(std::shared_ptr<AddressLimiter> limiter, IpAddress address)
        : limiter_(std::move(limiter)), address_(address) {}
    AddressSlot(AddressSlot&& other) noexcept = default;
    AddressSlot& operator=(AddressSlot&& other) noexcept;
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    ~AddressSlot() { release(); }

private:
    void release();
    std::shared_ptr<AddressLimiter> limiter_;
    IpAddress address_;
};

// Open connections per client IP address (port ignored). An address is in the map exactly while
// it has at least one open connection.
class AddressLimiter : public std::enable_shared_from_this<AddressLimiter> {
public:
    explicit AddressLimiter(std::size_t maximum) : maximum_(maximum) {}
    std::optional<AddressSlot> claim(const IpAddress& address);
    std::size_t count(const IpAddress& address) const;
    std::size_t addresses() const;

private:
    friend class AddressSlot;
    void give_back(const IpAddress& address);

    std::size_t maximum_;
    mutable std::mutex mutex_;
    std::map<IpAddress, std::size_t> counts_;
};

// What a listener has done, for the metrics: connections accepted and refused by each limit.
struct ListenerCounts {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused_at_limit{0};
    std::atomic<std::uint64_t> refused_per_address{0};
};

// The sockets of one listener that a stop shuts down: the listening socket, and a duplicate of
// each open connection's socket (a duplicate, so that the number cannot be reused by another
// file while it is held here). Shutting the reading side makes a blocked accept fail and a
// blocked read see the end of the stream, while writes still go out: a TLS connection can still
// send its close alert.
class ListenerStop {
public:
    // Whether stop() has been called.
    bool stopping() const { return stopping_.load(); }
    // Shuts down the listening socket's and every open connection's reading side.
    void stop();

    void set_listening(int fd);
    // Keeps the duplicate until dropped; -1 (no duplicate could be made) is left alone.
    std::uint64_t add_connection(int duplicate);
    void remove_connection(std::uint64_t key);

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    int listening_ = -1;
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, int> connections_;
};

struct ListenerLimits {
    std::shared_ptr<ConnectionLimiter> connections;
    std::shared_ptr<AddressLimiter> addresses;
    std::shared_ptr<ListenerCounts> counts;
    std::shared_ptr<ListenerStop> stop;
    // Where the listener's refusal lines go (and the TLS listener's failed handshakes): written
    // once a minute per kind and network, with a count of the rest (security_log). Standard
    // error on the system clock unless replaced; flushed on every accepted connection.
    std::shared_ptr<SecurityLog> security_log;

    ListenerLimits(std::size_t max_open, std::size_t max_per_address)
        : connections(std::make_shared<ConnectionLimiter>(max_open)),
          addresses(std::make_shared<AddressLimiter>(max_per_address)),
          counts(std::make_shared<ListenerCounts>()),
          stop(std::make_shared<ListenerStop>()),
          security_log(std::make_shared<SecurityLog>(std::make_shared<SystemClock>(), write_stderr)) {}
};

// Starts the listener thread of a bound listening socket. Each accepted connection gets its own
// thread that wraps the socket in a DeadlineStream without time-outs and calls the service.
std::thread spawn_plain_listener(std::string name, Socket listener, ListenerLimits limits,
                                 std::shared_ptr<StreamService> service);

// What a connection thread runs, given the stream it made; used by the plain listener here and
// by the TLS listener (tunnel/tls_listener), which makes a TLS stream of the socket.
using ConnectionRunner =
    std::function<void(Socket socket, const SocketAddress& client, std::uint64_t connection)>;

// The listener loop shared by plain and TLS listeners: accepts, applies both limits and starts
// one thread per connection that runs `runner`, then gives both claims back.
std::thread spawn_listener(std::string name, Socket listener, ListenerLimits limits, ConnectionRunner runner);
