#pragma once
// How the game client's bytes reach the server: a TCP connection in the clear, or TLS through
// the server's tunnel (tls_transport.hpp). The lobby client, the check tool and the tests read
// and write through this seam and do not care which one is underneath.
//
// Reads wait at most until a deadline; writes of the plain transport block as a plain socket
// does (the client's requests are small), those of the TLS transport wait at most its write
// time-out. Nothing here throws.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io_error.hpp"
#include "net.hpp"

namespace game_client {

using Deadline = std::chrono::steady_clock::time_point;

struct ReadResult {
    enum class Kind { Data, TimedOut, Closed, Failed };
    Kind kind = Kind::TimedOut;
    std::size_t size = 0;  // with Data: how many bytes arrived (at least one)
    std::string error;     // with Failed: what went wrong, in the platform's or TLS library's words

    static ReadResult data(std::size_t size) { return {Kind::Data, size, {}}; }
    static ReadResult timed_out() { return {Kind::TimedOut, 0, {}}; }
    static ReadResult closed() { return {Kind::Closed, 0, {}}; }
    static ReadResult failed(std::string error) { return {Kind::Failed, 0, std::move(error)}; }
};

class Transport {
public:
    virtual ~Transport() = default;
    // False when the bytes could not all be written (the server has gone).
    virtual bool write_all(std::span<const std::uint8_t> bytes) = 0;
    // At most buffer.size() bytes; waits for the first byte at most until the deadline.
    virtual ReadResult read(std::span<std::uint8_t> buffer, Deadline deadline) = 0;
    virtual SocketAddress local_address() const = 0;
    virtual SocketAddress peer_address() const = 0;
    // The descriptor to poll for readability where many connections wait together (a proxy,
    // a load tool's idle clients); reading it directly would pass the transport by.
    virtual int descriptor() const = 0;
    // Whether bytes already taken off the socket wait inside (decrypted TLS records): no poll on
    // the descriptor announces them.
    virtual bool holds_unread() const { return false; }
};

// A connected TCP socket used as it is.
std::unique_ptr<Transport> plain_transport(Socket socket, SocketAddress local, SocketAddress peer);

// Connecting with a time-out and waiting for a ready descriptor are net.hpp's
// (connect_tcp_within, wait_until_ready).

// The IPv4 address of a host name or dotted quad (the server speaks IPv4 only).
std::expected<IpAddress, std::string> resolve_ipv4(std::string_view host);

// A name lookup, resolve_ipv4 unless a test puts a slow one in its place.
using Ipv4Lookup = std::function<std::expected<IpAddress, std::string>(std::string_view host)>;

// resolve_ipv4 that waits at most `timeout`: the system's lookup cannot be interrupted, so it
// runs on a thread of its own, which is left to finish by itself when the time is up (the
// answer then reads "no answer when looking up HOST within N s", the time rounded up). A dotted quad is answered
// at once.
std::expected<IpAddress, std::string> resolve_ipv4_within(std::string_view host, std::chrono::milliseconds timeout,
                                                          const Ipv4Lookup& lookup = resolve_ipv4);

}  // namespace game_client
