#pragma once
// The server side of one TLS connection as a TimedStream. The TLS library reads and writes
// through a BIO of our own over a DeadlineStream, so every read and write of the connection
// obeys the same time-outs and deadline as a plain one; a wait that runs out is reported to the
// caller as that time-out, and the session stays usable after it. wait_readable counts bytes
// already decrypted and held inside TLS as readable before it sleeps on the socket.

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <optional>

#include "serving.hpp"
#include "tunnel/certificate.hpp"

class TlsStream final : public TimedStream {
public:
    // A server session from the configuration around the socket; the library's error text when
    // it cannot be made (the socket is then closed).
    static std::expected<std::unique_ptr<TlsStream>, IoError> accept(const TlsServerConfig& config, Socket socket);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs the handshake to its end under the current time-outs and deadline.
    std::expected<void, IoError> handshake();

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> read_timeout,
                                              std::optional<Duration> write_timeout) override;
    void set_deadline(std::optional<Instant> deadline) override;
    std::expected<bool, IoError> wait_readable(int wake, Duration timeout) override;
    void hang_up() override;
    // Sends the close alert, then ends the socket's sending side and reads away what arrives,
    // as bytes of the socket (nothing more is decrypted), within the same bounds.
    void linger(Duration within, std::size_t bytes) override;

    // Sends the close alert under a deadline `within` from now, ignoring every error. Nothing is
    // sent after a failed handshake or a fatal error, nor a second time.
    void close_notify(Duration within);

    // The negotiated application protocol ("" when none).
    std::string alpn() const;
    SSL* session() const { return ssl_; }

private:
    TlsStream(SSL* ssl, Socket socket);
    static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
    static int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read);

    std::expected<void, IoError> check_deadline() const;
    // The outcome of a failed TLS call as an I/O error, the one the socket reported when there
    // was one.
    IoError failure(int result);

    DeadlineStream inner_;
    SSL* ssl_;
    std::optional<Instant> deadline_;
    std::optional<IoError> socket_error_;
    bool handshake_done_ = false;
    bool fatal_ = false;
    bool close_sent_ = false;
};
