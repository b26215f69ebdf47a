#include "client/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace game_client {
namespace {

class PlainTransport final : public Transport {
public:
    PlainTransport(Socket socket, SocketAddress local, SocketAddress peer)
        : socket_(std::move(socket)), local_(local), peer_(peer) {}

    bool write_all(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        }
        return true;
    }

    ReadResult read(std::span<std::uint8_t> buffer, Deadline deadline) override {
        for (;;) {
            const auto ready = wait_until_ready(socket_.fd(), POLLIN, deadline);
            if (!ready) {
                return ReadResult::failed(ready.error().text);
            }
            if (!*ready) {
                return ReadResult::timed_out();
            }
            const ssize_t got = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got < 0) {
                return ReadResult::failed(IoError::last().text);
            }
            if (got == 0) {
                return ReadResult::closed();
            }
            return ReadResult::data(static_cast<std::size_t>(got));
        }
    }

    SocketAddress local_address() const override { return local_; }
    SocketAddress peer_address() const override { return peer_; }

private:
    Socket socket_;
    SocketAddress local_;
    SocketAddress peer_;
};

std::expected<void, IoError> set_blocking(const Socket& socket, bool blocking) {
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0) {
        return std::unexpected(IoError::last());
    }
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(socket.fd(), F_SETFL, wanted) != 0) {
        return std::unexpected(IoError::last());
    }
    return {};
}

}  // namespace

std::unique_ptr<Transport> plain_transport(Socket socket, SocketAddress local, SocketAddress peer) {
    return std::make_unique<PlainTransport>(std::move(socket), local, peer);
}

int milliseconds_until(Deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

std::expected<bool, IoError> wait_until_ready(int fd, short events, Deadline deadline) {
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

std::expected<Socket, IoError> connect_within(const SocketAddress& to, std::chrono::milliseconds timeout,
                                              std::optional<IpAddress> from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Socket socket(UniqueFd(::socket(to.ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!socket) {
        return std::unexpected(IoError::last());
    }
    if (from) {
        socklen_t length = 0;
        const sockaddr_storage local = SocketAddress{*from, 0}.to_sockaddr(length);
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
            return std::unexpected(IoError::last());
        }
    }
    socklen_t length = 0;
    const sockaddr_storage remote = to.to_sockaddr(length);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&remote), length) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        return std::unexpected(IoError::last());
    }
    const auto ready = wait_until_ready(socket.fd(), POLLOUT, deadline);
    if (!ready) {
        return std::unexpected(ready.error());
    }
    if (!*ready) {
        return std::unexpected(IoError{IoKind::TimedOut, "no answer to the connection attempt"});
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
        return std::unexpected(IoError::last());
    }
    if (error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    if (auto blocking = set_blocking(socket, true); !blocking) {
        return std::unexpected(blocking.error());
    }
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

std::expected<IpAddress, std::string> resolve_ipv4(std::string_view host) {
    if (auto literal = IpAddress::parse_v4(host)) {
        return *literal;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        return std::unexpected(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_storage storage{};
            std::memcpy(&storage, entry->ai_addr, sizeof(sockaddr_in));
            return SocketAddress::from_sockaddr(storage).ip;
        }
    }
    return std::unexpected(fmt::format("{} has no IPv4 address", host));
}

}  // namespace game_client
