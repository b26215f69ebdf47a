/*
 * Runs the server side of a TLS session in which OpenSSL never touches the socket itself: its
 * reads and writes go through a custom BIO into `inner_`, which applies the time-outs and the
 * deadline. A failed socket call leaves its error in `socket_error_`, and `failure` picks it up
 * once the OpenSSL call has returned, so callers see the socket's own error. Waits that ran out
 * leave the session usable, while other failures set `fatal_`, after which reads, writes and the
 * close alert are refused. `accept` only builds the session, so `handshake` has to succeed before
 * `close_notify` will send anything.
 */
#include "tunnel/tls_stream.hpp"

#include <openssl/err.h>

#include <chrono>
#include <mutex>

namespace {

bool is_wait_error(const IoError& error) {
    return error.kind == IoKind::TimedOut || error.kind == IoKind::WouldBlock || error.kind == IoKind::Interrupted;
}

// OpenSSL flushes the BIO during a handshake and takes a result of 0 as failure, so flush answers
// 1 although nothing is buffered here. The EOF query lets it tell an ended connection from a
// failed read.
long bio_control(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default: return 0;
    }
}

// A BIO not marked as initialised is refused by the library's read and write calls.
int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

int TlsStream::bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    auto sent = stream->inner_.write(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    if (!sent) {
        // A time-out is a retry to the library, so that the session survives it; the caller gets
        // the socket's error.
        if (is_wait_error(sent.error())) {
            BIO_set_retry_write(bio);
        }
        stream->socket_error_ = sent.error();
        return 0;
    }
    *written = *sent;
    return 1;
}

int TlsStream::bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    auto got = stream->inner_.read(std::span(reinterpret_cast<std::uint8_t*>(data), size));
    if (!got) {
        if (is_wait_error(got.error())) {
            BIO_set_retry_read(bio);
        }
        // Kept for retryable and final errors alike; the retry flag alone decides whether OpenSSL
        // reports a wanted read or a system call error.
        stream->socket_error_ = got.error();
        return 0;
    }
    // The peer ended the connection at socket level. No retry flag and no `socket_error_` are set,
    // so `failure` reports this as an unexpected end of file unless the close alert came first.
    if (*got == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    }
    *read = *got;
    return 1;
}

namespace {

const BIO_METHOD* deadline_stream_method(int (*write)(BIO*, const char*, std::size_t, std::size_t*),
                                         int (*read)(BIO*, char*, std::size_t, std::size_t*)) {
    // Made once per process and shared by all sessions, so the function pointers of the first call
    // are the ones kept. A null result is kept too.
    static const BIO_METHOD* method = [&] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "deadline stream");
        if (made != nullptr) {
            BIO_meth_set_write_ex(made, write);
            BIO_meth_set_read_ex(made, read);
            BIO_meth_set_ctrl(made, bio_control);
            BIO_meth_set_create(made, bio_create);
        }
        return made;
    }();
    return method;
}

}  // namespace

TlsStream::TlsStream(SSL* ssl, Socket socket) : inner_(std::move(socket)), ssl_(ssl) {}

// Freeing the session also frees its BIO, and this happens before `inner_` is destroyed. No close
// alert is sent here; that takes an earlier `close_notify`.
TlsStream::~TlsStream() { SSL_free(ssl_); }

std::expected<std::unique_ptr<TlsStream>, IoError> TlsStream::accept(const TlsServerConfig& config, Socket socket) {
    ERR_clear_error();
    const BIO_METHOD* method = deadline_stream_method(bio_write, bio_read);
    if (method == nullptr) {
        return std::unexpected(IoError{IoKind::Other, take_openssl_error("cannot make the TLS stream's BIO")});
    }
    SSL* ssl = SSL_new(config.context());
    if (ssl == nullptr) {
        return std::unexpected(IoError{IoKind::Other, take_openssl_error("cannot make a TLS session")});
    }
    // The stream owns the session and the socket from here on, so the early return below releases
    // both.
    std::unique_ptr<TlsStream> stream(new TlsStream(ssl, std::move(socket)));
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        return std::unexpected(IoError{IoKind::Other, take_openssl_error("cannot make the TLS stream's BIO")});
    }
    // The BIO holds a plain pointer to the stream, which therefore must keep its address as long
    // as the session lives.
    BIO_set_data(bio, stream.get());
    // Passing the same BIO for both directions hands over its single reference, so it must not be
    // freed separately.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    return stream;
}

std::expected<void, IoError> TlsStream::set_timeouts(std::optional<Duration> read_timeout,
                                                     std::optional<Duration> write_timeout) {
    return inner_.set_timeouts(read_timeout, write_timeout);
}

// Stored here as well as in `inner_`, because a read answered from bytes already held inside TLS
// never reaches the socket's own check.
void TlsStream::set_deadline(std::optional<Instant> deadline) {
    deadline_ = deadline;
    inner_.set_deadline(deadline);
}

std::expected<void, IoError> TlsStream::check_deadline() const {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        return std::unexpected(IoError{IoKind::TimedOut, "connection deadline passed"});
    }
    return {};
}

// Must directly follow the failed call, since SSL_get_error also looks at the thread's error
// queue. For example, a read that times out after 20 ms sets the retry flag, yields
// SSL_ERROR_WANT_READ and returns the stored TimedOut with `fatal_` still false; a connection
// reset sets no flag, yields SSL_ERROR_SYSCALL and returns its error with `fatal_` true.
IoError TlsStream::failure(int result) {
    const int kind = SSL_get_error(ssl_, result);
    std::optional<IoError> socket_error = std::exchange(socket_error_, std::nullopt);
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && socket_error) {
        ERR_clear_error();
        return *socket_error;
    }
    fatal_ = true;
    if (kind == SSL_ERROR_SYSCALL && socket_error) {
        ERR_clear_error();
        return *socket_error;
    }
    const unsigned long error = ERR_peek_error();
    if (kind == SSL_ERROR_SYSCALL ||
        (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        return IoError{IoKind::UnexpectedEof, "unexpected end of file"};
    }
    return IoError{IoKind::InvalidData, take_openssl_error("TLS failure")};
}

std::expected<void, IoError> TlsStream::handshake() {
    for (;;) {
        // Checked on every round, so that repeated interruptions cannot carry the handshake past
        // its deadline.
        if (auto passed = check_deadline(); !passed) {
            return passed;
        }
        ERR_clear_error();
        socket_error_.reset();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            handshake_done_ = true;
            return {};
        }
        IoError error = failure(result);
        if (error.kind != IoKind::Interrupted) {
            // A handshake is not resumed after a time-out: the client had its time.
            fatal_ = true;
            return std::unexpected(std::move(error));
        }
    }
}

std::expected<std::size_t, IoError> TlsStream::read(std::span<std::uint8_t> buffer) {
    if (auto passed = check_deadline(); !passed) {
        return std::unexpected(passed.error());
    }
    if (fatal_) {
        return std::unexpected(IoError{IoKind::Other, "the TLS session has failed"});
    }
    // The error queue belongs to the thread and may hold entries from earlier calls, which would
    // distort the verdict on this one; a stale `socket_error_` would do the same.
    ERR_clear_error();
    socket_error_.reset();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    if (result == 1) {
        return got;
    }
    // The peer's close alert is an orderly end and leaves `fatal_` unset, so our own alert can
    // still be sent.
    if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    return std::unexpected(failure(result));
}

std::expected<std::size_t, IoError> TlsStream::write(std::span<const std::uint8_t> bytes) {
    if (auto passed = check_deadline(); !passed) {
        return std::unexpected(passed.error());
    }
    if (fatal_) {
        return std::unexpected(IoError{IoKind::Other, "the TLS session has failed"});
    }
    // Tested after the deadline and `fatal_`, so even an empty write reports those.
    if (bytes.empty()) {
        return 0;
    }
    ERR_clear_error();
    socket_error_.reset();
    std::size_t sent = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent);
    if (result == 1) {
        return sent;
    }
    return std::unexpected(failure(result));
}

std::expected<bool, IoError> TlsStream::wait_readable(int wake, Duration timeout) {
    if (auto passed = check_deadline(); !passed) {
        return std::unexpected(passed.error());
    }
    // Bytes decrypted (or received) but not yet taken would never wake the socket.
    if (SSL_has_pending(ssl_) == 1) {
        return true;
    }
    return inner_.wait_readable(wake, timeout);
}

// Only the socket is touched, never the TLS session, which belongs to the stream's own thread.
void TlsStream::hang_up() { inner_.hang_up(); }

// The alert has to go first, because nothing can be sent once the sending side has ended. The
// socket lingers even when `close_notify` sends nothing.
void TlsStream::linger(Duration within, std::size_t bytes) {
    close_notify(within);
    inner_.linger(within, bytes);
}

void TlsStream::close_notify(Duration within) {
    if (!handshake_done_ || fatal_ || close_sent_) {
        return;
    }
    // Set before the attempt, so a failed alert is not tried again. The new deadline replaces the
    // caller's and stays in force afterwards. SSL_shutdown is called just once, which sends our
    // alert without waiting for the peer's.
    close_sent_ = true;
    set_deadline(std::chrono::steady_clock::now() + within);
    ERR_clear_error();
    socket_error_.reset();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsStream::alpn() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    // The name is not null-terminated and its memory belongs to the session, hence the copy by
    // length.
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return protocol == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(protocol), length);
}
