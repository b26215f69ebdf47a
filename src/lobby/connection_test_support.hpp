#pragma once
// Test helpers for the connection loop: a responder driven by the test, a loopback connection
// whose server side runs in its own thread, and a client that reads whole packets.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lobby/connection.hpp"
#include "lobby/framing.hpp"
#include "lobby/mailboxes.hpp"
#include "net.hpp"
#include "serving.hpp"

namespace loop_testing {

using namespace std::chrono_literals;

inline Packet packet(Tag tag, std::string_view body = {}, Tag code = kZeroCode) {
    return Packet{tag, code, std::vector<std::uint8_t>(body.begin(), body.end())};
}

inline std::vector<std::uint8_t> wire(const Packet& p) { return encode(p).value(); }

// Times short enough for loopback tests of keepalives and the idle time-out.
inline constexpr ConnectionTiming kShortTiming{
    .packet_window = std::chrono::seconds(30),
    .idle_timeout = std::chrono::milliseconds(240),
    .keepalive_interval = std::chrono::milliseconds(80),
    .poll_interval = std::chrono::milliseconds(5),
    .largest_packet = 4096,
    .packets_per_window = 256,
};

// How long a test waits for something that must happen: far longer than a loaded machine
// takes, so that only a fault runs it out.
inline constexpr std::chrono::milliseconds kPatience = 10s;

inline const Tag kKeepaliveTag("~png");
inline const Tag kPushTag("+msg");
inline const Tag kRefusedTag("rjct");

// Echoes every request (same tag and body), refuses "rjct" requests, offers "~png" as the
// keepalive and hands out what the test queued as pushes. The test keeps the shared state and
// watches it while the connection thread owns the responder.
class ScriptedResponder final : public Responder {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Packet> requests;
        std::deque<Packet> queued_pushes;
        std::size_t keepalives_asked = 0;
        std::size_t pushes_asked = 0;
        bool dropped = false;
        // What the responder reports as its wake descriptor; -1 makes the loop poll for pushes.
        int wake_fd = -1;
        // Where pushes come from besides `queued_pushes`, when the test gives one.
        std::optional<Mailbox> mailbox;

        void queue_push(Packet push) {
            std::lock_guard lock(mutex);
            queued_pushes.push_back(std::move(push));
        }
        std::size_t request_count() {
            std::lock_guard lock(mutex);
            return requests.size();
        }
        std::size_t keepalive_count() {
            std::lock_guard lock(mutex);
            return keepalives_asked;
        }
        std::size_t pushes_count() {
            std::lock_guard lock(mutex);
            return pushes_asked;
        }
    };

    explicit ScriptedResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~ScriptedResponder() override {
        std::lock_guard lock(state_->mutex);
        state_->dropped = true;
        state_->changed.notify_all();
    }

    std::expected<std::vector<Packet>, Rejection> respond(Packet request) override {
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back(request);
        state_->changed.notify_all();
        if (request.tag == kRefusedTag) {
            return std::unexpected(Rejection(request.tag, "not today"));
        }
        return std::vector<Packet>{std::move(request)};
    }

    std::optional<Packet> keepalive() override {
        std::lock_guard lock(state_->mutex);
        ++state_->keepalives_asked;
        return packet(kKeepaliveTag);
    }

    std::vector<Packet> pushes() override {
        std::lock_guard lock(state_->mutex);
        ++state_->pushes_asked;
        std::vector<Packet> out(state_->queued_pushes.begin(), state_->queued_pushes.end());
        state_->queued_pushes.clear();
        if (state_->mailbox) {
            for (Packet& posted : state_->mailbox->take()) {
                out.push_back(std::move(posted));
            }
        }
        return out;
    }

    int wake_fd() const override {
        std::lock_guard lock(state_->mutex);
        return state_->wake_fd;
    }

private:
    std::shared_ptr<State> state_;
};

// A TimedStream that tells the test how far the server side has read: the bytes taken in, the
// reads that ran out of time, and how many reads and waits there were.
class ObservedStream final : public TimedStream {
public:
    explicit ObservedStream(TimedStream& inner) : inner_(inner) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        auto got = inner_.read(buffer);
        std::lock_guard lock(mutex_);
        ++reads_;
        if (got) {
            bytes_read_ += *got;
        } else if (got.error().kind == IoKind::WouldBlock || got.error().kind == IoKind::TimedOut) {
            ++idle_reads_;
        }
        changed_.notify_all();
        return got;
    }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        return inner_.write(bytes);
    }
    std::expected<void, IoError> flush() override { return inner_.flush(); }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> read_timeout,
                                              std::optional<Duration> write_timeout) override {
        return inner_.set_timeouts(read_timeout, write_timeout);
    }
    void set_deadline(std::optional<Instant> deadline) override { inner_.set_deadline(deadline); }
    std::expected<bool, IoError> wait_readable(int wake, Duration timeout) override {
        auto readable = inner_.wait_readable(wake, timeout);
        std::lock_guard lock(mutex_);
        ++waits_;
        changed_.notify_all();
        return readable;
    }

    // Every read and wait so far: how often the server side's thread woke up.
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return reads_ + waits_;
    }

    // Waits (bounded) until the server side has read `bytes` in total.
    bool wait_for_bytes(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return bytes_read_ >= bytes; });
    }
    // Waits (bounded) until the server side's thread has come back from `more` further reads
    // or waits.
    bool wait_for_calls(std::size_t more) {
        std::unique_lock lock(mutex_);
        const std::size_t target = reads_ + waits_ + more;
        return changed_.wait_for(lock, kPatience, [&] { return reads_ + waits_ >= target; });
    }
    // Waits (bounded) until `more` further reads have run out of time.
    bool wait_for_idle_reads(std::size_t more) {
        std::unique_lock lock(mutex_);
        const std::size_t target = idle_reads_ + more;
        return changed_.wait_for(lock, kPatience, [&] { return idle_reads_ >= target; });
    }

private:
    TimedStream& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bytes_read_ = 0;
    std::size_t idle_reads_ = 0;
    std::size_t reads_ = 0;
    std::size_t waits_ = 0;
};

// One loopback connection: the client side stays with the test, the server side runs `serve`
// on its own thread and is closed when `serve` returns, as a listener would.
class ServedConnection {
public:
    using Serve = std::function<void(TimedStream& stream, const SocketAddress& client)>;

    explicit ServedConnection(Serve serve) {
        auto listener = bind_tcp_listener(*IpAddress::parse_v4("127.0.0.1"), 0).value();
        client_ = connect_tcp(listener.local_address().value()).value();
        client_address_ = client_.local_address().value();
        Socket accepted = accept_connection(listener).value();
        server_ = std::thread([this, accepted = std::move(accepted), serve = std::move(serve)]() mutable {
            DeadlineStream stream(std::move(accepted));
            serve(stream, client_address_);
        });
    }
    ~ServedConnection() { join(); }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    Socket& client() { return client_; }
    const SocketAddress& client_address() const { return client_address_; }
    void join() {
        if (server_.joinable()) {
            server_.join();
        }
    }

    void send(std::span<const std::uint8_t> bytes) {
        ASSERT_EQ(::send(client_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send(const Packet& p) { send(wire(p)); }
    void close_client() { client_.close(); }

    enum class Outcome { Packet, Closed, TimedOut, Failed };
    struct Received {
        Outcome outcome;
        Packet packet;
    };

    // Reads one whole packet within the time-out, or learns that the server closed.
    Received receive(std::chrono::milliseconds timeout = kPatience) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::vector<std::uint8_t> bytes;
        std::size_t wanted = kHeaderSize;
        while (bytes.size() < wanted) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= 0ms) {
                return {Outcome::TimedOut, {}};
            }
            (void)client_.set_receive_timeout(std::chrono::ceil<std::chrono::microseconds>(left));
            std::uint8_t chunk[4096];
            const ssize_t got = ::recv(client_.fd(), chunk, std::min(sizeof chunk, wanted - bytes.size()), 0);
            if (got == 0) {
                return {bytes.empty() ? Outcome::Closed : Outcome::Failed, {}};
            }
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                return {Outcome::Failed, {}};
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (bytes.size() == kHeaderSize && wanted == kHeaderSize) {
                wanted = (std::size_t{bytes[8]} << 24) | (std::size_t{bytes[9]} << 16) |
                         (std::size_t{bytes[10]} << 8) | std::size_t{bytes[11]};
            }
        }
        FrameDecoder decoder(1 << 20);
        decoder.append(bytes);
        auto result = decoder.next_packet();
        if (!std::holds_alternative<Packet>(result)) {
            return {Outcome::Failed, {}};
        }
        return {Outcome::Packet, std::get<Packet>(std::move(result))};
    }

    // Whether nothing at all is waiting for the client right now.
    bool nothing_pending() {
        std::uint8_t byte = 0;
        const ssize_t got = ::recv(client_.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    Socket client_;
    SocketAddress client_address_;
    std::thread server_;
};

}  // namespace loop_testing
