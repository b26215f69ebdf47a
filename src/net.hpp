#pragma once
// The operating system's sockets behind a narrow seam: addresses, owned sockets, binding.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "io_error.hpp"
#include "unique_fd.hpp"

// An IP address, IPv4 and IPv6 kept apart. Ordered so that it can key a map.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    static IpAddress v4(std::uint32_t host_order);
    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    // Dotted quad only.
    static std::optional<IpAddress> parse_v4(std::string_view text);
    // Either form in its standard text.
    static std::optional<IpAddress> parse(std::string_view text);

    std::uint32_t v4_host_order() const;  // for IPv4 only
    bool is_loopback() const;
    bool is_unspecified() const;
    std::string to_string() const;
    auto operator<=>(const IpAddress&) const = default;
};

// An IP address with a port; printed as "1.2.3.4:5" or "[::1]:5".
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    static SocketAddress from_sockaddr(const sockaddr_storage& storage);
    sockaddr_storage to_sockaddr(socklen_t& length) const;
    std::string to_string() const;
    auto operator<=>(const SocketAddress&) const = default;
};

// An owned socket; closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    void close() { fd_.reset(); }

    std::expected<SocketAddress, IoError> local_address() const;
    std::expected<SocketAddress, IoError> peer_address() const;
    // Zero or absent means wait without limit.
    std::expected<void, IoError> set_receive_timeout(std::optional<std::chrono::microseconds> timeout);
    std::expected<void, IoError> set_send_timeout(std::optional<std::chrono::microseconds> timeout);

private:
    UniqueFd fd_;
};

// A listening TCP socket bound to the address and port (SO_REUSEADDR set, as servers do).
std::expected<Socket, IoError> bind_tcp_listener(const IpAddress& ip, std::uint16_t port);
// A bound UDP socket.
std::expected<Socket, IoError> bind_udp(const IpAddress& ip, std::uint16_t port);
// A connected TCP client socket (tests and tools).
std::expected<Socket, IoError> connect_tcp(const SocketAddress& to,
                                           std::optional<IpAddress> from = std::nullopt);
// The same, but giving up after the time-out (kind TimedOut) instead of the system's minutes;
// a refused or unreachable address fails at once with the system's words. The socket blocks.
std::expected<Socket, IoError> connect_tcp_within(const SocketAddress& to, std::chrono::milliseconds timeout,
                                                  std::optional<IpAddress> from = std::nullopt);
// Waits until the descriptor has the poll events (POLLIN, POLLOUT) or the deadline passes: true
// when it has, false after the deadline.
std::expected<bool, IoError> wait_until_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Accepts one connection (ask the socket for the client's address).
std::expected<Socket, IoError> accept_connection(const Socket& listener);

// One datagram: received into the buffer (its size returned with the sender), or sent.
std::expected<std::pair<std::size_t, SocketAddress>, IoError> receive_from(const Socket& socket,
                                                                           std::span<std::uint8_t> buffer);
std::expected<std::size_t, IoError> send_to(const Socket& socket, std::span<const std::uint8_t> bytes,
                                            const SocketAddress& to);

template <>
struct fmt::formatter<IpAddress> : fmt::formatter<std::string_view> {
    auto format(const IpAddress& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<SocketAddress> : fmt::formatter<std::string_view> {
    auto format(const SocketAddress& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
