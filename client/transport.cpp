#include "client/transport.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace game_client {
namespace {

class PlainTransport final : public Transport {
public:
    PlainTransport(Socket socket, SocketAddress local, SocketAddress peer)
        : socket_(std::move(socket)), local_(local), peer_(peer) {}

    bool write_all(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
            // SIGPIPE, which would end the process by default.
            const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            // send may take only part: of 10 bytes with 4 sent, the next round offers the
            // remaining 6.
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
            // A signal, or a readiness report with nothing behind it, goes back to the poll under
            // the same deadline, so retries do not lengthen the wait.
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got < 0) {
                return ReadResult::failed(IoError::last().text);
            }
            // For a stream socket, zero bytes into a non-empty buffer means that the peer has
            // finished sending.
            if (got == 0) {
                return ReadResult::closed();
            }
            return ReadResult::data(static_cast<std::size_t>(got));
        }
    }

    SocketAddress local_address() const override { return local_; }
    SocketAddress peer_address() const override { return peer_; }
    int descriptor() const override { return socket_.fd(); }

private:
    Socket socket_;
    SocketAddress local_;
    SocketAddress peer_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(Socket socket, SocketAddress local, SocketAddress peer) {
    return std::make_unique<PlainTransport>(std::move(socket), local, peer);
}

std::expected<IpAddress, std::string> resolve_ipv4(std::string_view host) {
    // A dotted quad returns here without asking the resolver.
    if (auto literal = IpAddress::parse_v4(host)) {
        return *literal;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string name(host);
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        return std::unexpected(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(status)));
    }
    // Takes the list only after success, when there is one to free, and releases it on both
    // returns below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The first fitting entry wins, in the resolver's order. The length check keeps the copy
        // below from reading past the entry's address.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_storage storage{};
            std::memcpy(&storage, entry->ai_addr, sizeof(sockaddr_in));
            return SocketAddress::from_sockaddr(storage).ip;
        }
    }
    return std::unexpected(fmt::format("{} has no IPv4 address", host));
}

namespace {

// Where the lookup's thread leaves its answer; shared, because the thread may outlive the wait.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<IpAddress, std::string>> answer;
};

}  // namespace

std::expected<IpAddress, std::string> resolve_ipv4_within(std::string_view host, std::chrono::milliseconds timeout,
                                                          const Ipv4Lookup& lookup) {
    if (auto literal = IpAddress::parse_v4(host)) {
        return *literal;
    }
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, lookup, name = std::string(host)] {
            std::expected<IpAddress, std::string> answer = std::unexpected(fmt::format("cannot resolve {}", name));
            try {
                answer = lookup(name);
            } catch (const std::exception& fault) {
                answer = std::unexpected(fmt::format("cannot resolve {}: {}", name, fault.what()));
            } catch (...) {
            }
            const std::lock_guard lock(pending->mutex);
            pending->answer = std::move(answer);
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error& refused) {
        return std::unexpected(fmt::format("cannot resolve {}: {}", host, refused.what()));
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeout, [&] { return pending->answer.has_value(); })) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
        return std::unexpected(fmt::format("no answer when looking up {} within {} s", host, seconds));
    }
    return std::move(*pending->answer);
}

}  // namespace game_client
