/*
 * Opens a TLS client connection over an already connected socket and wraps it as a Transport. A
 * connector builds one OpenSSL context, and each tunnel takes a session from it, switches the
 * socket to non-blocking, completes the handshake and writes the tunnel header before the caller
 * gets the transport. Handshake, reads and writes share one pattern: try the OpenSSL call, and if
 * it wants the socket, poll until a deadline and try again. Because OpenSSL keeps errors in a
 * queue per thread, the code empties that queue before setup and after failures, so that one
 * connection's error is not taken for another's.
 */
#include "client/tls_transport.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace game_client {
namespace {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The library's own words for what failed last, or the fallback.
std::string openssl_text(std::string_view fallback) {
    // ERR_get_error takes the oldest entry, so a leftover from earlier work would be reported as
    // the cause; the rest of the queue is dropped once it is read.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Waits for the socket to become readable or writable as OpenSSL asked, until the deadline.
bool wait_for(int fd, int ssl_error, Deadline deadline) {
    // The wanted direction need not match the call: a TLS read may have to write first, and a
    // write may have to read. A poll error and a passed deadline both come back as false.
    const auto ready = wait_until_ready(fd, ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline);
    return ready && *ready;
}

// Owns the socket and the session of one finished handshake. It relies on the socket being
// non-blocking, since otherwise the OpenSSL calls would block and no deadline would hold.
class TlsTransport final : public Transport {
public:
    TlsTransport(Socket socket, SslCtxPtr ctx, SslPtr ssl, SocketAddress local, SocketAddress peer,
                 std::chrono::milliseconds write_timeout)
        : socket_(std::move(socket)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), local_(local), peer_(peer),
          write_timeout_(write_timeout) {}

    ~TlsTransport() override {
        // OpenSSL forbids SSL_shutdown after a fatal error on the session, so a broken connection
        // is only freed.
        if (ssl_ && !broken_) {
            SSL_shutdown(ssl_.get());  // one close_notify, without waiting for the answer
        }
    }

    bool write_all(std::span<const std::uint8_t> bytes) override {
        // One deadline covers the whole call, however many rounds it takes. An empty span returns
        // true without touching the connection.
        const Deadline deadline = std::chrono::steady_clock::now() + write_timeout_;
        while (!bytes.empty() && !broken_) {
            std::size_t written = 0;
            // After a "want" result OpenSSL expects the same buffer and length again; bytes
            // shrinks only on success, so the retry passes exactly that.
            if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1) {
                bytes = bytes.subspan(written);
                continue;
            }
            const int error = SSL_get_error(ssl_.get(), 0);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !wait_for(socket_.fd(), error, deadline)) {
                // A time-out is as final as an error here: part of a record may already be sent,
                // and the caller cannot tell how much arrived. Later writes of any bytes then
                // return false.
                broken_ = true;
                ERR_clear_error();
            }
        }
        return bytes.empty();
    }

    ReadResult read(std::span<std::uint8_t> buffer, Deadline deadline) override {
        while (!broken_) {
            std::size_t got = 0;
            // Reading comes before polling because decrypted bytes may already wait inside the
            // session, where a poll on the socket would not see them.
            if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) == 1) {
                return ReadResult::data(got);
            }
            const int error = SSL_get_error(ssl_.get(), 0);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!wait_for(socket_.fd(), error, deadline)) {
                    // Unlike in write_all, a time-out leaves the connection usable, and the caller
                    // may read again with a new deadline.
                    return ReadResult::timed_out();
                }
                continue;
            }
            broken_ = true;
            // The peer's close_notify ends up here, and so does a bare end of stream, through
            // SSL_OP_IGNORE_UNEXPECTED_EOF set on the context.
            if (error == SSL_ERROR_ZERO_RETURN) {
                return ReadResult::closed();
            }
            return ReadResult::failed(openssl_text("the TLS connection failed"));
        }
        // An earlier read or write has ended the connection. A failed read gives its error text
        // once; reads after it report a close.
        return ReadResult::closed();
    }

    SocketAddress local_address() const override { return local_; }
    SocketAddress peer_address() const override { return peer_; }
    int descriptor() const override { return socket_.fd(); }
    bool holds_unread() const override { return !broken_ && SSL_pending(ssl_.get()) > 0; }

private:
    Socket socket_;
    SslCtxPtr ctx_;
    // Declared after socket_ and so destroyed before it: the destructor's close_notify and the
    // freeing of the session happen while the descriptor is still open.
    SslPtr ssl_;
    SocketAddress local_;
    SocketAddress peer_;
    std::chrono::milliseconds write_timeout_;
    // Set once and never reset, by a failed or timed-out write, a failed read or the peer's close;
    // from then on the session is not used for input or output.
    bool broken_ = false;
};

std::expected<SslCtxPtr, TlsFailure> client_context(const TlsOptions& options) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        return std::unexpected(TlsFailure{openssl_text("cannot set up TLS")});
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // A server that drops the connection without close_notify ends the stream like a close.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With SSL_VERIFY_PEER a client aborts the handshake on a certificate that does not verify;
    // open_tunnel reads the reason afterwards.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (options.ca) {
        if (SSL_CTX_load_verify_locations(ctx.get(), options.ca->c_str(), nullptr) != 1) {
            return std::unexpected(
                TlsFailure{fmt::format("cannot read the CA file {}: {}", options.ca->string(), openssl_text("no certificate"))});
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return std::unexpected(TlsFailure{fmt::format("cannot load the system's trusted certificates: {}", openssl_text(""))});
    }
    return ctx;
}

// The name the certificate must carry: an address literal is checked as an address and not
// sent as SNI (which takes names only).
bool expect_host(SSL* ssl, const std::string& host) {
    if (IpAddress::parse(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    // SSL_set_tlsext_host_name, without the macro's cast.
    return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace

std::array<std::uint8_t, kTunnelHeaderSize> tunnel_header(std::uint16_t inner_port) {
    return tunnel::header_for(inner_port);
}

std::expected<TlsConnector, TlsFailure> TlsConnector::make(const TlsOptions& options) {
    ERR_clear_error();
    auto ctx = client_context(options);
    if (!ctx) {
        return std::unexpected(ctx.error());
    }
    return TlsConnector(std::move(*ctx), options);
}

// The connector ends with this call, but the transport holds its own share of the context.
std::expected<std::unique_ptr<Transport>, TlsFailure> open_tunnel(Socket connected, const TlsOptions& options,
                                                                   std::uint16_t inner_port) {
    auto connector = TlsConnector::make(options);
    if (!connector) {
        return std::unexpected(connector.error());
    }
    return connector->open_tunnel(std::move(connected), inner_port);
}

std::expected<std::unique_ptr<Transport>, TlsFailure> TlsConnector::open_tunnel(Socket connected,
                                                                                 std::uint16_t inner_port) const {
    ERR_clear_error();
    const TlsOptions& options = options_;
    const auto local = connected.local_address();
    const auto peer = connected.peer_address();
    if (!local || !peer) {
        return std::unexpected(TlsFailure{(local ? peer.error() : local.error()).text});
    }
    SslPtr ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), connected.fd()) != 1 || !expect_host(ssl.get(), options.host)) {
        return std::unexpected(TlsFailure{openssl_text("cannot set up TLS")});
    }
    // The flag must be set before SSL_connect so that the handshake deadline holds, and it stays
    // set for the transport's later reads and writes.
    const int flags = ::fcntl(connected.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(connected.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(TlsFailure{IoError::last().text});
    }
    const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
        if (SSL_connect(ssl.get()) == 1) {
            break;
        }
        const int error = SSL_get_error(ssl.get(), 0);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_for(connected.fd(), error, deadline)) {
                return std::unexpected(TlsFailure{"no TLS handshake: the server did not answer in time"});
            }
            continue;
        }
        // Tells a rejected certificate from every other handshake failure. The result is also
        // X509_V_OK when no certificate was checked, for instance when the peer hung up early, and
        // that case falls through to the general message.
        const long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK) {
            ERR_clear_error();
            return std::unexpected(TlsFailure{
                fmt::format("the certificate does not verify for {}: {}", options.host,
                            X509_verify_cert_error_string(verified)),
                true});
        }
        return std::unexpected(TlsFailure{fmt::format("no TLS handshake: {}", openssl_text("the connection was closed"))});
    }
    // The transport now owns socket and session, so a failed header write closes both on return.
    // That write starts a deadline of its own: with 5000 ms, handshake and header together may
    // take up to about 10 seconds.
    auto transport = std::make_unique<TlsTransport>(std::move(connected), context_, std::move(ssl), *local, *peer,
                                                    options.timeout);
    const auto header = tunnel_header(inner_port);
    if (!transport->write_all(header)) {
        return std::unexpected(TlsFailure{"the tunnel closed before it took the header"});
    }
    return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace game_client
