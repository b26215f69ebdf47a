#pragma once
// The lobby connection loop: connects one Responder (the redirector or a lobby session) to one
// accepted connection. It frames packets, limits their rate, offers keepalives when the line is
// quiet, writes replies and pushed packets, and ends with the reason the connection closed.
//
// The loop never sends anything of its own: every byte written is a reply, a push or a
// keepalive that the responder produced. It never closes the stream either; the listener does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "clock.hpp"
#include "io_error.hpp"
#include "lobby/framing.hpp"
#include "serving.hpp"

// A request the responder refused: the connection closes without a reply. Shown as
// "{tag} rejected: {message}".
struct Rejection {
    Tag tag;
    std::string message;

    Rejection(Tag refused, std::string why) : tag(refused), message(std::move(why)) {}

    // From anything printable: a type with to_string() (FieldError, MessageError ...) or one
    // that fmt can format (text, numbers, IoError ...).
    template <typename Reason>
    static Rejection create(Tag refused, const Reason& reason) {
        if constexpr (requires { std::string(reason.to_string()); }) {
            return Rejection(refused, std::string(reason.to_string()));
        } else {
            return Rejection(refused, fmt::format("{}", reason));
        }
    }

    std::string to_string() const;
    bool operator==(const Rejection&) const = default;
};

// One connection's counterpart of the lobby protocol. Made per connection and used by that
// connection's thread only; dropping it is how its owner learns that the connection is gone.
class Responder {
public:
    virtual ~Responder() = default;

    // Answers one request: the replies to send, in order (possibly none), or a Rejection, which
    // closes the connection without writing anything more.
    virtual std::expected<std::vector<Packet>, Rejection> respond(Packet request) = 0;

    // Asked when the connection has been quiet for the keepalive interval: a packet to send, or
    // nothing. A keepalive offered while part of a request has arrived is dropped.
    virtual std::optional<Packet> keepalive() = 0;

    // Takes out every packet that other connections queued for this one (possibly none). Called
    // only between packets: soon after wake_fd() becomes readable, and at least once per poll
    // interval while there is no wake descriptor. The queue is filled by other threads and must
    // be guarded by the responder itself.
    virtual std::vector<Packet> pushes() = 0;

    // A descriptor that becomes readable when pushes are waiting and that pushes() makes
    // unreadable again, or -1 when there is none. Asked before every wait between packets,
    // because it may appear while a request is answered.
    virtual int wake_fd() const { return -1; }

    // Given once, before the first request: a function that ends this connection from any
    // thread (the loop then ends as if the peer had closed). Valid until the responder is
    // dropped. The default ignores it.
    virtual void attach_hang_up(std::function<void()> /*hang_up*/) {}
};

// Why a connection ended.
struct Closed {
    enum class Kind {
        ByPeer,          // "closed by peer"
        ByPeerMidPacket, // "closed by peer in the middle of a packet"
        Framing,         // "framing error: {}"
        Rejected,        // "{} rejected: {}"
        PacketLimit,     // "packet limit reached"
        Io,              // "i/o error: {}", or "idle timeout" for kinds TimedOut and WouldBlock
    };
    Kind kind;
    // FrameError for Framing, Rejection for Rejected, IoError for Io, nothing otherwise.
    std::variant<std::monostate, FrameError, Rejection, IoError> detail;

    static Closed by_peer() { return {Kind::ByPeer, {}}; }
    static Closed by_peer_mid_packet() { return {Kind::ByPeerMidPacket, {}}; }
    static Closed framing(FrameError error) { return {Kind::Framing, error}; }
    static Closed rejected(Rejection rejection) { return {Kind::Rejected, std::move(rejection)}; }
    static Closed packet_limit() { return {Kind::PacketLimit, {}}; }
    static Closed io(IoError error) { return {Kind::Io, std::move(error)}; }
    // What the loop ends with when the client stayed silent for the idle time-out.
    static Closed idle_timeout() { return io(IoError{IoKind::TimedOut, "idle timeout"}); }

    std::string to_string() const;
};

// The times and sizes of one kind of lobby connection.
struct ConnectionTiming {
    Duration packet_window;            // length of one rate-limit window
    Duration idle_timeout;             // longest time without receiving a byte; also the write time-out
    Duration keepalive_interval;       // quiet time after which a keepalive is offered
    Duration poll_interval;            // longest wait in the middle of a packet, or for pushes without a wake descriptor
    std::size_t largest_packet;        // limit of the frame decoder and size of the read buffer
    std::size_t packets_per_window;    // requests accepted per window
};

// What the redirector and the lobby run with.
inline constexpr ConnectionTiming kLobbyConnectionTiming{
    .packet_window = std::chrono::seconds(60),
    .idle_timeout = std::chrono::seconds(60),
    .keepalive_interval = std::chrono::seconds(20),
    .poll_interval = std::chrono::milliseconds(100),
    .largest_packet = 4096,
    .packets_per_window = 256,
};

enum class PacketDirection { Outgoing, Incoming };

// Told of every packet as it is received (before it is answered) or sent (before it is written).
using PacketCallback = std::function<void(PacketDirection, const Packet&)>;

// Runs the loop on one connection until it ends and returns why. Windows, idle time and
// keepalives are measured on `clock`; the waits themselves are the stream's. Between packets the
// thread sleeps until the client sends, a push is posted (the responder's wake descriptor), or
// the next keepalive or the idle time-out is due; in the middle of a packet each read waits at
// most the poll interval.
// Logs nothing and leaves the stream open. A reply too large to encode is an internal fault
// (std::logic_error).
Closed serve_timed(TimedStream& stream, Responder& responder, const ConnectionTiming& timing,
                   const PacketCallback& on_packet, const Clock& clock);
Closed serve_timed(TimedStream& stream, Responder& responder, const ConnectionTiming& timing,
                   const PacketCallback& on_packet);

template <>
struct fmt::formatter<Rejection> : fmt::formatter<std::string_view> {
    auto format(const Rejection& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<Closed> : fmt::formatter<std::string_view> {
    auto format(const Closed& c, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
    }
};
