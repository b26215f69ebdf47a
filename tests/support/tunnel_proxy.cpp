#include "support/tunnel_proxy.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>

#include "tunnel/tunnel.hpp"

namespace testing_support {
namespace {

struct TlsClient {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    ~TlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool tls_write_all(SSL* ssl, const char* data, std::size_t size) {
    std::size_t written = 0;
    return SSL_write_ex(ssl, data, size, &written) == 1 && written == size;
}

}  // namespace

TunnelProxy::TunnelProxy(SocketAddress tunnel, std::uint16_t inner_port, IpAddress listen_on, IpAddress from)
    : tunnel_(tunnel), inner_port_(inner_port), from_(from), stop_(::eventfd(0, EFD_CLOEXEC)) {
    auto listener = bind_tcp_listener(listen_on, 0);
    if (!listener) {
        std::fprintf(stderr, "tunnel proxy: cannot listen: %s\n", listener.error().text.c_str());
        return;
    }
    listener_ = std::move(*listener);
    address_ = listener_.local_address().value_or(SocketAddress{});
    acceptor_ = std::thread([this] { accept_loop(); });
}

TunnelProxy::~TunnelProxy() {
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

void TunnelProxy::pump(Socket plain) {
    auto socket = connect_tcp(tunnel_, from_);
    if (!socket) {
        return;
    }
    TlsClient tls;
    tls.context = SSL_CTX_new(TLS_client_method());
    // Records that carry no data (session tickets) must not hold up the other direction.
    SSL_CTX_clear_mode(tls.context, SSL_MODE_AUTO_RETRY);
    tls.ssl = SSL_new(tls.context);
    SSL_set_fd(tls.ssl, socket->fd());
    if (SSL_connect(tls.ssl) != 1) {
        ERR_clear_error();
        return;
    }
    ++tunnelled_;
    const auto header = tunnel::header_for(inner_port_);
    if (!tls_write_all(tls.ssl, reinterpret_cast<const char*>(header.data()), header.size())) {
        return;
    }
    std::array<char, 16384> buffer{};
    for (;;) {
        if (SSL_pending(tls.ssl) == 0) {
            pollfd watched[3] = {{plain.fd(), POLLIN, 0}, {socket->fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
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
                const ssize_t got = ::recv(plain.fd(), buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    (void)SSL_shutdown(tls.ssl);
                    return;
                }
                if (!tls_write_all(tls.ssl, buffer.data(), static_cast<std::size_t>(got))) {
                    return;
                }
            }
            if (watched[1].revents == 0) {
                continue;
            }
        }
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(tls.ssl, buffer.data(), buffer.size(), &got) != 1) {
            const int error = SSL_get_error(tls.ssl, 0);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ) {
                continue;
            }
            ::shutdown(plain.fd(), SHUT_RDWR);
            return;
        }
        if (!send_all(plain.fd(), buffer.data(), got)) {
            return;
        }
    }
}

}  // namespace testing_support
