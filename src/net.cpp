/*
 * Turns addresses between text, bytes and the kernel's sockaddr forms, and opens, binds, connects
 * and uses TCP and UDP sockets. An address goes through SocketAddress::to_sockaddr on its way into
 * a system call and comes back through from_sockaddr. A new descriptor is put into a Socket, so an
 * early error return closes it. Failed system calls come back as IoError values taken from errno,
 * except for the setting of SO_REUSEADDR and TCP_NODELAY, whose results are ignored. Calls on one
 * socket share no state here beyond the descriptor itself.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

// The most significant byte comes first, so 0x7F000001 becomes 127.0.0.1. The other twelve bytes
// stay zero, which the defaulted comparison relies on, as it compares the whole array.
IpAddress IpAddress::v4(std::uint32_t host_order) {
    IpAddress address;
    address.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
    address.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
    address.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
    address.bytes[3] = static_cast<std::uint8_t>(host_order);
    return address;
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    IpAddress address;
    std::copy(octets.begin(), octets.end(), address.bytes.begin());
    return address;
}

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
    // inet_pton takes exactly the dotted quad: four decimal parts, no leading zeros, no blanks.
    if (text.size() > 15) {
        return std::nullopt;
    }
    // A string_view need not end in a NUL, and inet_pton reads up to one.
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    return v4(ntohl(parsed.s_addr));
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // IPv4 is tried first; text that fails there can still be IPv6.
    if (auto v4_address = parse_v4(text)) {
        return v4_address;
    }
    // The longest IPv6 text has 45 characters: six groups of four digits with their colons (30)
    // and a dotted quad (15).
    if (text.size() > 45) {
        return std::nullopt;
    }
    const std::string copy(text);
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, copy.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    IpAddress address;
    address.v6 = true;
    std::memcpy(address.bytes.data(), parsed.s6_addr, 16);
    return address;
}

// The inverse of v4(host_order). It reads the first four bytes without looking at v6, so the
// caller must have checked the family.
std::uint32_t IpAddress::v4_host_order() const {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool IpAddress::is_loopback() const {
    if (!v6) {
        return bytes[0] == 127;
    }
    for (int i = 0; i < 15; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[15] == 1;
}

bool IpAddress::is_unspecified() const {
    const std::size_t length = v6 ? 16 : 4;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        // fmt prints std::uint8_t as a number, not as a character, so the bytes need no cast.
        return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    in6_addr raw{};
    std::memcpy(raw.s6_addr, bytes.data(), 16);
    ::inet_ntop(AF_INET6, &raw, buffer, sizeof buffer);
    return buffer;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr_storage& storage) {
    SocketAddress address;
    // Every family other than AF_INET6 is read as IPv4, so callers should pass only storage from
    // an internet socket.
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        // Copying into the concrete type avoids reading the storage through a pointer to another
        // type.
        std::memcpy(&in6, &storage, sizeof in6);
        address.ip.v6 = true;
        std::memcpy(address.ip.bytes.data(), in6.sin6_addr.s6_addr, 16);
        address.port = ntohs(in6.sin6_port);
        return address;
    }
    sockaddr_in in4{};
    std::memcpy(&in4, &storage, sizeof in4);
    address.ip = IpAddress::v4(ntohl(in4.sin_addr.s_addr));
    address.port = ntohs(in4.sin_port);
    return address;
}

// Sets length to the size of the structure actually written, not of the whole storage; bind,
// connect and sendto are given that length along with the storage.
sockaddr_storage SocketAddress::to_sockaddr(socklen_t& length) const {
    sockaddr_storage storage{};
    if (ip.v6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(in6.sin6_addr.s6_addr, ip.bytes.data(), 16);
        std::memcpy(&storage, &in6, sizeof in6);
        length = sizeof in6;
        return storage;
    }
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(ip.v4_host_order());
    std::memcpy(&storage, &in4, sizeof in4);
    length = sizeof in4;
    return storage;
}

std::string SocketAddress::to_string() const {
    if (ip.v6) {
        return fmt::format("[{}]:{}", ip.to_string(), port);
    }
    return fmt::format("{}:{}", ip.to_string(), port);
}

namespace {

// Common part of local_address and peer_address. With peer set, the socket must be connected, or
// getpeername fails and the error is returned.
std::expected<SocketAddress, IoError> name_of(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    const int result = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
    if (result != 0) {
        return std::unexpected(IoError::last());
    }
    return SocketAddress::from_sockaddr(storage);
}

std::expected<void, IoError> set_timeout(int fd, int option, std::optional<std::chrono::microseconds> timeout) {
    // An all-zero timeval tells the kernel to wait without limit, so an absent, zero or negative
    // time-out leaves it untouched. 1,500,000 microseconds become 1 second and 500,000
    // microseconds.
    timeval value{};
    if (timeout && timeout->count() > 0) {
        value.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000);
        value.tv_usec = static_cast<suseconds_t>(timeout->count() % 1'000'000);
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return std::unexpected(IoError::last());
    }
    return {};
}

std::expected<Socket, IoError> bound_socket(const IpAddress& ip, std::uint16_t port, int type) {
    const int family = ip.v6 ? AF_INET6 : AF_INET;
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec, with no gap
    // between creating the socket and setting the flag.
    Socket socket(UniqueFd(::socket(family, type | SOCK_CLOEXEC, 0)));
    if (!socket) {
        return std::unexpected(IoError::last());
    }
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT. UDP goes
    // without it, so that a second bind to a port in use fails.
    if (type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    socklen_t length = 0;
    const sockaddr_storage storage = SocketAddress{ip, port}.to_sockaddr(length);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        // The error value is built before the local socket is destroyed, so closing the descriptor
        // comes after errno is read.
        return std::unexpected(IoError::last());
    }
    return socket;
}

}  // namespace

std::expected<SocketAddress, IoError> Socket::local_address() const { return name_of(fd(), false); }
std::expected<SocketAddress, IoError> Socket::peer_address() const { return name_of(fd(), true); }

std::expected<void, IoError> Socket::set_receive_timeout(std::optional<std::chrono::microseconds> timeout) {
    return set_timeout(fd(), SO_RCVTIMEO, timeout);
}

std::expected<void, IoError> Socket::set_send_timeout(std::optional<std::chrono::microseconds> timeout) {
    return set_timeout(fd(), SO_SNDTIMEO, timeout);
}

// With port 0 the system picks a free port, which local_address then reports. The same holds for
// bind_udp.
std::expected<Socket, IoError> bind_tcp_listener(const IpAddress& ip, std::uint16_t port) {
    auto socket = bound_socket(ip, port, SOCK_STREAM);
    if (!socket) {
        return socket;
    }
    // 1024 is the requested queue of connections not yet accepted; the kernel may cap it lower.
    if (::listen(socket->fd(), 1024) != 0) {
        return std::unexpected(IoError::last());
    }
    return socket;
}

std::expected<Socket, IoError> bind_udp(const IpAddress& ip, std::uint16_t port) {
    return bound_socket(ip, port, SOCK_DGRAM);
}

namespace {

// A TCP socket for a connection to `to`, bound to `from` when given.
std::expected<Socket, IoError> client_socket(const SocketAddress& to, std::optional<IpAddress> from, int flags) {
    // The family follows the destination, so a given source address must be of the same family or
    // the bind below fails.
    const int family = to.ip.v6 ? AF_INET6 : AF_INET;
    Socket socket(UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)));
    if (!socket) {
        return std::unexpected(IoError::last());
    }
    if (from) {
        socklen_t length = 0;
        // Port 0 fixes only the source address and leaves the choice of port to the system.
        const sockaddr_storage local = SocketAddress{*from, 0}.to_sockaddr(length);
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
            return std::unexpected(IoError::last());
        }
    }
    return socket;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    // Rounds up, so 0.3 ms left becomes 1 and not 0, which would end the wait before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past gives 0, so poll checks once without waiting; a negative number
    // would make it wait for ever. The upper bound, 86,400,000, keeps the cast within int.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

std::expected<Socket, IoError> connect_tcp(const SocketAddress& to, std::optional<IpAddress> from) {
    auto socket = client_socket(to, from, 0);
    if (!socket) {
        return socket;
    }
    socklen_t length = 0;
    const sockaddr_storage remote = to.to_sockaddr(length);
    while (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
        if (errno != EINTR) {
            return std::unexpected(IoError::last());
        }
    }
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
    // acknowledged.
    const int on = 1;
    ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

// The remaining time is worked out anew on each round, so signals that interrupt poll cannot
// stretch the wait past the deadline. True also comes back when poll reports an error or hang-up,
// so the caller still has to find out whether the operation succeeded.
std::expected<bool, IoError> wait_until_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd ready{fd, events, 0};
        const int polled = ::poll(&ready, 1, milliseconds_until(deadline));
        if (polled >= 0) {
            return polled > 0;
        }
        if (errno != EINTR) {
            return std::unexpected(IoError::last());
        }
    }
}

std::expected<Socket, IoError> connect_tcp_within(const SocketAddress& to, std::chrono::milliseconds timeout,
                                                  std::optional<IpAddress> from) {
    // Fixed before the socket is made, so the time-out covers the whole attempt.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Non-blocking, so that connect returns at once and the waiting is done by poll, which has a
    // deadline.
    auto socket = client_socket(to, from, SOCK_NONBLOCK);
    if (!socket) {
        return socket;
    }
    socklen_t length = 0;
    const sockaddr_storage remote = to.to_sockaddr(length);
    // EINPROGRESS is the normal answer here, and after EINTR the attempt also goes on in the
    // background. In both cases, as after immediate success, the wait below picks up the outcome.
    if (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&remote), length) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        return std::unexpected(IoError::last());
    }
    const auto ready = wait_until_ready(socket->fd(), POLLOUT, deadline);
    if (!ready) {
        return std::unexpected(ready.error());
    }
    if (!*ready) {
        return std::unexpected(IoError{IoKind::TimedOut, "no answer to the connection attempt"});
    }
    // A socket turns writable when the attempt fails as well as when it succeeds. SO_ERROR tells
    // them apart: 0 means connected, and another value is the errno of the failure, such as
    // ECONNREFUSED.
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
        return std::unexpected(IoError::last());
    }
    if (error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    // Back to blocking mode, as callers expect and as the receive and send time-outs need. Reading
    // the flags first leaves the others as they were.
    const int flags = ::fcntl(socket->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(IoError::last());
    }
    const int on = 1;
    ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

std::expected<Socket, IoError> accept_connection(const Socket& listener) {
    // The client's address is not collected here; peer_address gets it later. A single call is
    // made, so an interruption by a signal reaches the caller as an error.
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(IoError::last());
    }
    // Set on the accepted side too, so both connect functions and this one hand out sockets with
    // the same setting.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Socket(UniqueFd(fd));
}

std::expected<std::pair<std::size_t, SocketAddress>, IoError> receive_from(const Socket& socket,
                                                                           std::span<std::uint8_t> buffer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // One call takes one datagram. A datagram longer than the buffer is cut to fit and its rest is
    // lost, with the returned size equal to the buffer's.
    const ssize_t got = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&storage), &length);
    // Zero is a success: UDP allows an empty datagram.
    if (got < 0) {
        return std::unexpected(IoError::last());
    }
    return std::pair{static_cast<std::size_t>(got), SocketAddress::from_sockaddr(storage)};
}

std::expected<std::size_t, IoError> send_to(const Socket& socket, std::span<const std::uint8_t> bytes,
                                            const SocketAddress& to) {
    socklen_t length = 0;
    const sockaddr_storage storage = to.to_sockaddr(length);
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that could
    // end the process.
    const ssize_t sent = ::sendto(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&storage), length);
    if (sent < 0) {
        return std::unexpected(IoError::last());
    }
    return static_cast<std::size_t>(sent);
}
