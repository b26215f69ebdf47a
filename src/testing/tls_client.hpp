#pragma once
// A small TLS client for tests: connects over loopback, completes the handshake (optionally
// with a highest version or an application-protocol list), and reads and writes with bounded
// waits. It verifies nothing about the server's certificate; tests compare the certificate's
// fingerprint themselves. Test code only.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "net.hpp"

namespace testing_support {

struct TlsClientOptions {
    int max_version = 0;  // 0: the library's highest, e.g. TLS1_2_VERSION to offer no more
    std::vector<std::string> alpn;
    std::string server_name;
    std::optional<IpAddress> from;  // the client's own address; the system's choice when absent

    static TlsClientOptions offering(std::vector<std::string> protocols) {
        TlsClientOptions options;
        options.alpn = std::move(protocols);
        return options;
    }
    static TlsClientOptions up_to(int version) {
        TlsClientOptions options;
        options.max_version = version;
        return options;
    }
};

class TlsTestClient {
public:
    // Connects and runs the handshake; the client is returned either way, check handshaken().
    static std::unique_ptr<TlsTestClient> connect(const SocketAddress& server, const TlsClientOptions& options = {},
                                                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::unique_ptr<TlsTestClient> client(new TlsTestClient());
        auto socket = connect_tcp(server, options.from);
        if (!socket) {
            client->error_ = socket.error().text;
            return client;
        }
        client->socket_ = std::move(*socket);
        client->set_wait(wait);
        client->context_ = SSL_CTX_new(TLS_client_method());
        if (options.max_version != 0) {
            SSL_CTX_set_max_proto_version(client->context_, options.max_version);
        }
        if (!options.alpn.empty()) {
            std::string wire;
            for (const auto& protocol : options.alpn) {
                wire += static_cast<char>(protocol.size());
                wire += protocol;
            }
            SSL_CTX_set_alpn_protos(client->context_, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned int>(wire.size()));
        }
        client->ssl_ = SSL_new(client->context_);
        SSL_set_fd(client->ssl_, client->socket_.fd());
        if (!options.server_name.empty()) {
            SSL_ctrl(client->ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(options.server_name.c_str()));
        }
        ERR_clear_error();
        if (SSL_connect(client->ssl_) != 1) {
            client->error_ = last_error("handshake failed");
            return client;
        }
        client->handshaken_ = true;
        return client;
    }

    ~TlsTestClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    bool handshaken() const { return handshaken_; }
    const std::string& error() const { return error_; }
    SSL* ssl() const { return ssl_; }
    int fd() const { return socket_.fd(); }

    // The longest wait of one read or write from now on.
    void set_wait(std::chrono::milliseconds wait) {
        (void)socket_.set_receive_timeout(std::chrono::microseconds(wait));
        (void)socket_.set_send_timeout(std::chrono::microseconds(wait));
    }

    bool write(std::string_view bytes) {
        std::size_t written = 0;
        return !bytes.empty() && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 &&
               written == bytes.size();
    }
    bool write(std::span<const std::uint8_t> bytes) {
        return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // Up to `most` bytes; "" when the server closed with the close alert; nothing on a time-out or
    // any other end (see closed_cleanly()).
    std::optional<std::string> read(std::size_t most = 16384) {
        std::string buffer(most, '\0');
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) {
            buffer.resize(got);
            return buffer;
        }
        if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) {
            closed_cleanly_ = true;
            return std::string();
        }
        error_ = last_error("read failed");
        return std::nullopt;
    }

    // Reads until `count` bytes have come (nothing when the stream ends or stalls first).
    std::optional<std::string> read_exactly(std::size_t count) {
        std::string text;
        while (text.size() < count) {
            auto got = read(count - text.size());
            if (!got || got->empty()) {
                return std::nullopt;
            }
            text += *got;
        }
        return text;
    }

    // Everything until the server closes (or the wait runs out).
    std::string read_to_end() {
        std::string text;
        for (;;) {
            auto got = read();
            if (!got || got->empty()) {
                return text;
            }
            text += *got;
        }
    }

    bool closed_cleanly() const { return closed_cleanly_; }

    std::string alpn() const {
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl_, &protocol, &length);
        return protocol == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(protocol), length);
    }

    // The SHA-256 fingerprint of the server's certificate as "AB:CD:...".
    std::string peer_fingerprint() const {
        X509* peer = SSL_get0_peer_certificate(ssl_);
        if (peer == nullptr) {
            return "";
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(peer, EVP_sha256(), digest, &length);
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
        }
        return text;
    }

    std::string version() const { return SSL_get_version(ssl_); }

    // Sends the close alert.
    void shutdown() { (void)SSL_shutdown(ssl_); }

private:
    TlsTestClient() = default;

    static std::string last_error(std::string_view fallback) {
        const unsigned long error = ERR_get_error();
        ERR_clear_error();
        if (error == 0) {
            return std::string(fallback);
        }
        const char* reason = ERR_reason_error_string(error);
        return reason != nullptr ? reason : std::string(fallback);
    }

    Socket socket_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    bool closed_cleanly_ = false;
    std::string error_;
};

}  // namespace testing_support
