/*
 * Relays clear TCP connections into a TLS tunnel, with one acceptor thread and one thread per
 * connection. The constructor prepares the connector and the listener and then starts accept_loop,
 * which hands each accepted socket to a pump thread; pump opens a tunnel and copies bytes both
 * ways from a single poll loop. The eventfd stop_ is watched by both loops, and the destructor
 * writes to it before joining the threads.
 */
#include "support/tunnel_proxy.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>

namespace testing_support {

// On a failure here the object still exists but accepts nothing: no acceptor thread runs and
// address() stays a default SocketAddress.
TunnelProxy::TunnelProxy(SocketAddress tunnel, std::uint16_t inner_port, IpAddress listen_on, IpAddress from,
                         const game_client::TlsOptions& tls)
    : tunnel_(tunnel), inner_port_(inner_port), from_(from), stop_(::eventfd(0, EFD_CLOEXEC)) {
    auto connector = game_client::TlsConnector::make(tls);
    if (!connector) {
        std::fprintf(stderr, "tunnel proxy: %s\n", connector.error().text.c_str());
        return;
    }
    connector_ = std::move(*connector);
    auto listener = bind_tcp_listener(listen_on, 0);
    if (!listener) {
        std::fprintf(stderr, "tunnel proxy: cannot listen: %s\n", listener.error().text.c_str());
        return;
    }
    listener_ = std::move(*listener);
    address_ = listener_.local_address().value_or(SocketAddress{});
    // Started last, since accept_loop reads listener_ and pump uses connector_ from other threads
    // without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TunnelProxy::~TunnelProxy() {
    // Nothing reads the eventfd back, so this one write keeps it readable for accept_loop and for
    // the pumps alike. The acceptor is joined first, after which threads_ can no longer grow; pump
    // takes no lock, so joining under mutex_ cannot deadlock.
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_) {
        thread.join();
    }
}

void TunnelProxy::accept_loop() {
    for (;;) {
        pollfd watched[2] = {{listener_.fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        auto accepted = accept_connection(listener_);
        if (!accepted) {
            continue;
        }
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, plain = std::move(*accepted)]() mutable { pump(std::move(plain)); });
    }
}

void TunnelProxy::pump(Socket accepted) {
    // Taken now because the socket is moved into the transport below.
    const int plain_fd = accepted.fd();
    const auto local = accepted.local_address();
    const auto peer = accepted.peer_address();
    if (!local || !peer) {
        return;
    }
    const auto plain = game_client::plain_transport(std::move(accepted), *local, *peer);
    auto socket = connect_tcp(tunnel_, from_);
    if (!socket) {
        return;
    }
    auto opened = connector_->open_tunnel(std::move(*socket), inner_port_);
    if (!opened) {
        std::fprintf(stderr, "tunnel proxy: %s\n", opened.error().text.c_str());
        return;
    }
    const auto& tunnel = *opened;
    ++tunnelled_;
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
        // Poll sees just the socket, not bytes the TLS layer has already taken from it, so waiting
        // with unread data held could stall.
        if (!tunnel->holds_unread()) {
            pollfd watched[3] = {{plain_fd, POLLIN, 0}, {tunnel->descriptor(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(watched, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (watched[2].revents != 0) {
                return;
            }
            if (watched[0].revents != 0) {
                // Closing the tunnel (with the close alert) when the game's side has gone.
                const auto got = plain->read(buffer, std::chrono::steady_clock::now());
                if (got.kind == game_client::ReadResult::Kind::Closed ||
                    got.kind == game_client::ReadResult::Kind::Failed ||
                    (got.kind == game_client::ReadResult::Kind::Data &&
                     !tunnel->write_all(std::span(buffer.data(), got.size)))) {
                    return;
                }
            }
            if (watched[1].revents == 0) {
                continue;
            }
        }
        const auto got = tunnel->read(buffer, std::chrono::steady_clock::now());
        if (got.kind == game_client::ReadResult::Kind::TimedOut) {
            continue;  // a record not yet whole, or one without data
        }
        // The tunnel has closed or failed, so both directions of the clear side are shut down too.
        if (got.kind != game_client::ReadResult::Kind::Data) {
            ::shutdown(plain_fd, SHUT_RDWR);
            return;
        }
        if (!plain->write_all(std::span(buffer.data(), got.size))) {
            return;
        }
    }
}

}  // namespace testing_support
