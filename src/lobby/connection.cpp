#include "lobby/connection.hpp"

#include <algorithm>
#include <stdexcept>

std::string Rejection::to_string() const { return fmt::format("{} rejected: {}", tag, message); }

std::string Closed::to_string() const {
    switch (kind) {
        case Kind::ByPeer: return "closed by peer";
        case Kind::ByPeerMidPacket: return "closed by peer in the middle of a packet";
        case Kind::Framing: return fmt::format("framing error: {}", std::get<FrameError>(detail));
        case Kind::Rejected: return std::get<Rejection>(detail).to_string();
        case Kind::PacketLimit: return "packet limit reached";
        case Kind::Io: {
            const auto& error = std::get<IoError>(detail);
            if (error.kind == IoKind::TimedOut || error.kind == IoKind::WouldBlock) {
                return "idle timeout";
            }
            return fmt::format("i/o error: {}", error);
        }
    }
    return "closed";
}

namespace {

bool is_poll_timeout(const IoError& error) {
    return error.kind == IoKind::TimedOut || error.kind == IoKind::WouldBlock;
}

// The state of one call: everything lives only as long as the connection.
class Loop {
public:
    Loop(TimedStream& stream, Responder& responder, const ConnectionTiming& timing,
         const PacketCallback& on_packet, const Clock& clock)
        : stream_(stream),
          responder_(responder),
          timing_(timing),
          on_packet_(on_packet),
          clock_(clock),
          buffer_(std::max(timing.largest_packet, kHeaderSize)),
          decoder_(buffer_.size()) {}

    Closed run() {
        // Reads wait at most the poll interval so that keepalives are noticed in the middle of a
        // packet; at least a millisecond, because a zero time-out would mean waiting without
        // limit.
        const Duration read_timeout = std::max<Duration>(
            std::min(timing_.poll_interval, timing_.keepalive_interval), std::chrono::milliseconds(1));
        if (auto set = stream_.set_timeouts(read_timeout, timing_.idle_timeout); !set) {
            return Closed::io(set.error());
        }
        const Instant start = clock_.now();
        window_start_ = start;
        last_receive_ = start;
        last_keepalive_ = start;
        for (;;) {
            if (auto ended = step()) {
                return std::move(*ended);
            }
        }
    }

private:
    // One turn of the loop: between packets the pushes and a wait until something happens, then
    // one read and what follows from it. Returns the reason when the connection ends.
    std::optional<Closed> step() {
        if (!decoder_.holds_partial_packet()) {
            for (Packet& push : responder_.pushes()) {
                if (auto failed = send(push)) {
                    return failed;
                }
            }
            auto readable = stream_.wait_readable(responder_.wake_fd(), wait_between_packets());
            if (!readable) {
                return after_failed_read(readable.error());
            }
            if (!*readable) {
                return after_quiet_time();
            }
        }
        const std::size_t wanted = std::min(decoder_.bytes_wanted(), buffer_.size());
        auto got = stream_.read(std::span(buffer_.data(), wanted));
        if (!got) {
            return after_failed_read(got.error());
        }
        if (*got == 0) {
            return decoder_.holds_partial_packet() ? Closed::by_peer_mid_packet() : Closed::by_peer();
        }
        const Instant now = clock_.now();
        last_receive_ = now;
        last_keepalive_ = now;
        decoder_.append(std::span(buffer_.data(), *got));
        FrameResult result = decoder_.next_packet();
        if (auto* error = std::get_if<FrameError>(&result)) {
            return Closed::framing(*error);
        }
        if (auto* packet = std::get_if<Packet>(&result)) {
            return handle(std::move(*packet), now);
        }
        return std::nullopt;
    }

    std::optional<Closed> after_failed_read(const IoError& error) {
        if (error.kind == IoKind::Interrupted) {
            return std::nullopt;
        }
        if (!is_poll_timeout(error)) {
            return Closed::io(error);
        }
        return after_quiet_time();
    }

    // How long the line may stay quiet before the loop has something to do: the next keepalive
    // or the idle time-out, and without a wake descriptor the next look at the pushes. At least a
    // millisecond, so that a timer just due cannot make the loop spin.
    Duration wait_between_packets() const {
        const Instant now = clock_.now();
        Duration wait = std::min(last_keepalive_ + timing_.keepalive_interval - now,
                                 last_receive_ + timing_.idle_timeout - now);
        if (responder_.wake_fd() < 0) {
            wait = std::min(wait, timing_.poll_interval);
        }
        return std::max<Duration>(wait, std::chrono::milliseconds(1));
    }

    // Nothing was received: closes at the idle time-out, offers a keepalive when one is due.
    std::optional<Closed> after_quiet_time() {
        const Instant now = clock_.now();
        if (now - last_receive_ >= timing_.idle_timeout) {
            return Closed::idle_timeout();
        }
        if (now - last_keepalive_ < timing_.keepalive_interval) {
            return std::nullopt;
        }
        last_keepalive_ = now;
        std::optional<Packet> keepalive = responder_.keepalive();
        if (!keepalive || decoder_.holds_partial_packet()) {
            return std::nullopt;
        }
        return send(*keepalive);
    }

    std::optional<Closed> handle(Packet request, Instant now) {
        if (now - window_start_ >= timing_.packet_window) {
            window_start_ = now;
            count_ = 0;
        }
        if (++count_ > timing_.packets_per_window) {
            return Closed::packet_limit();
        }
        on_packet_(PacketDirection::Incoming, request);
        auto replies = responder_.respond(std::move(request));
        if (!replies) {
            return Closed::rejected(std::move(replies.error()));
        }
        for (const Packet& reply : *replies) {
            if (auto failed = send(reply)) {
                return failed;
            }
        }
        return std::nullopt;
    }

    std::optional<Closed> send(const Packet& packet) {
        on_packet_(PacketDirection::Outgoing, packet);
        auto wire = encode(packet);
        if (!wire) {
            throw std::logic_error(fmt::format("cannot encode a {} packet with a body of {} bytes",
                                               packet.tag, wire.error().body_size));
        }
        if (auto wrote = stream_.write_all(*wire); !wrote) {
            return Closed::io(wrote.error());
        }
        // A stream that buffers (TLS) must not sit on a reply while the loop waits to read.
        if (auto flushed = stream_.flush(); !flushed) {
            return Closed::io(flushed.error());
        }
        return std::nullopt;
    }

    TimedStream& stream_;
    Responder& responder_;
    const ConnectionTiming& timing_;
    const PacketCallback& on_packet_;
    const Clock& clock_;
    std::vector<std::uint8_t> buffer_;
    FrameDecoder decoder_;
    Instant window_start_{};
    Instant last_receive_{};
    Instant last_keepalive_{};
    std::size_t count_ = 0;
};

}  // namespace

Closed serve_timed(TimedStream& stream, Responder& responder, const ConnectionTiming& timing,
                   const PacketCallback& on_packet, const Clock& clock) {
    return Loop(stream, responder, timing, on_packet, clock).run();
}

Closed serve_timed(TimedStream& stream, Responder& responder, const ConnectionTiming& timing,
                   const PacketCallback& on_packet) {
    static const SystemClock system_clock;
    return serve_timed(stream, responder, timing, on_packet, system_clock);
}
