/*
 * Loads a PEM certificate chain and its private key, picks up changed files while the server runs,
 * and builds TLS 1.3 server contexts around them. The contexts hold no fixed certificate: each
 * handshake calls choose_certificate, which asks resolve() for the current pair. resolve() looks
 * at the files' modification times at most once per kCheckInterval and swaps in a new pair only
 * after it has loaded and matched completely. Pairs are immutable and shared, so a handshake can
 * go on using one that has just been replaced.
 */
#include "tunnel/certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "console.hpp"
#include "io_error.hpp"
#include "private_file.hpp"

namespace {

// Far above any real chain or key, low enough that a wrong path (a log, a disk image) is not
// read into memory whole.
constexpr std::uint64_t kPemFileLimit = 1024 * 1024;

// Never ask anybody for a passphrase: OpenSSL's own default would prompt on the terminal. When
// given a flag, notes that a passphrase was wanted.
int refuse_passphrase(char*, int, int, void* wanted) {
    // read_key passes a flag to tell a protected key from a broken one; read_chain passes null.
    if (wanted != nullptr) {
        *static_cast<bool*>(wanted) = true;
    }
    // A negative length makes OpenSSL give up on the block instead of trying an empty passphrase.
    return -1;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using OwnedBio = std::unique_ptr<BIO, BioFree>;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Frees the certificates along with the stack, so a certificate that was pushed must have no other
// owner.
struct ChainFree {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};

std::expected<std::string, std::string> read_pem_file(const std::filesystem::path& path) {
    auto text = read_limited(path, kPemFileLimit);
    if (!text) {
        return std::unexpected(file_error(path, text.error()));
    }
    // The read succeeded but yielded no text object; this is reported as a missing file.
    if (!*text) {
        return std::unexpected(file_error(path, IoError::from_errno(ENOENT)));
    }
    return std::move(**text);
}

// The BIO reads the string in place without copying, so the text must outlive it. The cast to int
// relies on kPemFileLimit keeping files small.
OwnedBio memory_bio(const std::string& text) {
    return OwnedBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Only peeks, so that on any other error the caller can still take the reason from the queue.
bool queue_ends_with_no_start_line() {
    const unsigned long error = ERR_peek_last_error();
    return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

// The certificates in file order; empty when the file holds none.
std::expected<std::vector<std::unique_ptr<X509, X509Free>>, std::string> read_chain(
    const std::filesystem::path& path) {
    auto text = read_pem_file(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    OwnedBio bio = memory_bio(*text);
    if (!bio) {
        return std::unexpected(fmt::format("{}: {}", path.string(), take_openssl_error("out of memory")));
    }
    std::vector<std::unique_ptr<X509, X509Free>> certificates;
    // Errors left by earlier calls would otherwise be reported as the reason, since
    // take_openssl_error returns the oldest one.
    ERR_clear_error();
    for (;;) {
        // Blocks of other types are skipped, so a file that also holds the key still yields its
        // certificates.
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refuse_passphrase, nullptr);
        if (certificate == nullptr) {
            // Running out of PEM blocks is how every chain file ends.
            if (queue_ends_with_no_start_line()) {
                ERR_clear_error();
                return certificates;
            }
            // One damaged block fails the whole file; the certificates read before it are dropped
            // rather than served as a shortened chain.
            return std::unexpected(
                fmt::format("{}: {}", path.string(), take_openssl_error("unreadable certificate")));
        }
        certificates.emplace_back(certificate);
    }
}

std::expected<std::unique_ptr<EVP_PKEY, KeyFree>, std::string> read_key(const std::filesystem::path& path) {
    auto text = read_pem_file(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    OwnedBio bio = memory_bio(*text);
    if (!bio) {
        return std::unexpected(fmt::format("{}: {}", path.string(), take_openssl_error("out of memory")));
    }
    ERR_clear_error();
    bool passphrase_wanted = false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &passphrase_wanted);
    if (key == nullptr) {
        // Checked first, because the refused callback also leaves errors in the queue, which would
        // give a less helpful message.
        if (passphrase_wanted) {
            ERR_clear_error();
            return std::unexpected(fmt::format(
                "{}: the private key is protected by a passphrase, which the server does not ask for",
                path.string()));
        }
        // What the library's decoders say when no block of the file is a key they know.
        if (ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_UNSUPPORTED) {
            ERR_clear_error();
            return std::unexpected(fmt::format("{}: no private key", path.string()));
        }
        return std::unexpected(fmt::format("{}: {}", path.string(), take_openssl_error("no private key")));
    }
    return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

// The key types a TLS 1.3 server can sign its handshake with.
bool signs_tls_handshakes(EVP_PKEY* key) {
    // Key types outside this list, such as X25519, which only does key exchange, are turned down
    // at load time instead of failing in every handshake.
    for (const char* type : {"RSA", "RSA-PSS", "EC", "ED25519", "ED448"}) {
        if (EVP_PKEY_is_a(key, type) == 1) {
            return true;
        }
    }
    return false;
}

std::expected<FileTime, std::string> modification_time(const std::filesystem::path& path) {
    struct stat status {};
    // stat, not lstat: an ACME client's live/ files are links to the renewed files.
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(file_error(path, IoError::last()));
    }
    // Nanoseconds are kept so that two replacements within one second can still be told apart.
    return FileTime{static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec};
}

// Runs inside OpenSSL's C code, which an exception must not cross, so every failure becomes 0 and
// ends that handshake.
int choose_certificate(SSL* ssl, void* argument) {
    try {
        // The local shared pointer keeps the pair alive until the SSL object has taken its own
        // references. The final 1 lets the call replace a certificate already set.
        auto key = static_cast<ReloadingCertificate*>(argument)->resolve();
        return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->intermediates(), 1) == 1 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The client's list is a run of names, each after a length byte. For 2 "h2" 8 "http/1.1", the loop
// reads length 2 at 0, moves to 3, reads length 8 and returns the name at 4.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void*) {
    static constexpr std::string_view kHttp11 = "http/1.1";
    unsigned int at = 0;
    while (at < in_length) {
        const unsigned int length = in[at];
        // A name that claims to run past the end of the list stops the search, so nothing beyond
        // in_length is read.
        if (at + 1 + length > in_length) {
            break;
        }
        if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == kHttp11) {
            *out = in + at + 1;
            *out_length = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    // Reached only by clients that sent a protocol list without http/1.1; OpenSSL does not call
    // this for clients that sent none.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::string take_openssl_error(std::string_view fallback) {
    // Takes the oldest error, usually the nearest to the cause, and drops the rest so they cannot
    // colour a later message.
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) {
        return std::string(fallback);
    }
    if (const char* reason = ERR_reason_error_string(error)) {
        return reason;
    }
    // Codes without a reason text are still shown in OpenSSL's general form, cut to fit the
    // buffer.
    std::array<char, 256> text{};
    ERR_error_string_n(error, text.data(), text.size());
    return text.data();
}

// Owns all three objects, which load_certified_key releases into it.
CertifiedKey::~CertifiedKey() {
    X509_free(leaf_);
    sk_X509_pop_free(intermediates_, X509_free);
    EVP_PKEY_free(key_);
}

std::expected<std::shared_ptr<const CertifiedKey>, std::string> load_certified_key(
    const std::filesystem::path& chain, const std::filesystem::path& key) {
    auto certificates = read_chain(chain);
    if (!certificates) {
        return std::unexpected(certificates.error());
    }
    if (certificates->empty()) {
        return std::unexpected(fmt::format("{}: no certificate", chain.string()));
    }
    auto private_key = read_key(key);
    if (!private_key) {
        return std::unexpected(private_key.error());
    }
    if (!signs_tls_handshakes(private_key->get())) {
        return std::unexpected(fmt::format("{}: {} keys cannot sign TLS handshakes", key.string(),
                                           EVP_PKEY_get0_type_name(private_key->get())));
    }
    ERR_clear_error();
    // Compares the key with the first certificate only, so the server's own certificate must come
    // first in the chain file.
    if (X509_check_private_key(certificates->front().get(), private_key->get()) != 1) {
        return std::unexpected(
            fmt::format("certificate and key do not match: {}", take_openssl_error("key values mismatch")));
    }
    std::unique_ptr<STACK_OF(X509), ChainFree> intermediates(sk_X509_new_null());
    if (!intermediates) {
        return std::unexpected(take_openssl_error("out of memory"));
    }
    // Starts at 1 because the leaf is passed separately. Each certificate is released only after
    // its push succeeded, so it has exactly one owner on every path.
    for (std::size_t i = 1; i < certificates->size(); ++i) {
        if (sk_X509_push(intermediates.get(), (*certificates)[i].get()) == 0) {
            return std::unexpected(take_openssl_error("out of memory"));
        }
        (void)(*certificates)[i].release();
    }
    return std::make_shared<const CertifiedKey>(certificates->front().release(), intermediates.release(),
                                                private_key->release());
}

ReloadingCertificate::ReloadingCertificate(std::filesystem::path chain, std::filesystem::path key,
                                           std::unique_ptr<Clock> clock, CertificateLog log)
    : chain_(std::move(chain)), key_(std::move(key)), clock_(std::move(clock)), log_(std::move(log)) {}

std::expected<std::shared_ptr<ReloadingCertificate>, std::string> ReloadingCertificate::open(
    std::filesystem::path chain, std::filesystem::path key, std::unique_ptr<Clock> clock, CertificateLog log) {
    if (!clock) {
        clock = std::make_unique<SystemClock>();
    }
    if (!log) {
        log = write_stderr;
    }
    // Times are read before the contents. If a file is replaced in between, the stored time is the
    // older one and a later check reloads; the other order could miss the change.
    auto chain_time = modification_time(chain);
    if (!chain_time) {
        return std::unexpected(chain_time.error());
    }
    auto key_time = modification_time(key);
    if (!key_time) {
        return std::unexpected(key_time.error());
    }
    auto loaded = load_certified_key(chain, key);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    std::shared_ptr<ReloadingCertificate> certificate(
        new ReloadingCertificate(std::move(chain), std::move(key), std::move(clock), std::move(log)));
    certificate->current_ = std::move(*loaded);
    certificate->chain_time_ = *chain_time;
    certificate->key_time_ = *key_time;
    certificate->last_check_ = certificate->clock_->now();
    return certificate;
}

std::shared_ptr<const CertifiedKey> ReloadingCertificate::resolve() {
    // Held through a reload too, so handshakes arriving meanwhile wait and then get the new pair.
    std::lock_guard lock(mutex_);
    const Instant now = clock_->now();
    if (now - last_check_ < kCheckInterval) {
        return current_;
    }
    // Set before the files are looked at, so failed checks are also limited to one per interval.
    last_check_ = now;
    auto chain_time = modification_time(chain_);
    auto key_time = modification_time(key_);
    // A file that cannot be examined leaves the old pair in use without a log line. Any difference
    // in time counts, even an earlier one.
    if (!chain_time || !key_time || (*chain_time == chain_time_ && *key_time == key_time_)) {
        return current_;
    }
    auto loaded = load_certified_key(chain_, key_);
    // The stored times stay unchanged here, so the load is tried again after the next interval. If
    // the chain is renewed shortly before its key, the mismatch is logged and a later check picks
    // up both.
    if (!loaded) {
        log_(fmt::format("[tunnel] certificate reload failed, keeping the old one: {}\n", loaded.error()));
        return current_;
    }
    current_ = std::move(*loaded);
    chain_time_ = *chain_time;
    key_time_ = *key_time;
    log_(fmt::format("[tunnel] certificate reloaded from {}\n", chain_.string()));
    return current_;
}

namespace {

std::expected<std::shared_ptr<const TlsServerConfig>, std::string> base_config(
    std::shared_ptr<ReloadingCertificate> certificate) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        return std::unexpected(take_openssl_error("cannot create a TLS context"));
    }
    auto config = std::make_shared<TlsServerConfig>(context, certificate);
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1) {
        return std::unexpected(take_openssl_error("cannot require TLS 1.3"));
    }
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // Early data can be replayed by its nature, so none is accepted.
    SSL_CTX_set_max_early_data(context, 0);
    SSL_CTX_set_default_passwd_cb(context, refuse_passphrase);
    // Idle connections give their record buffers back; a TLS stream retries a write that ran out
    // of time from wherever the caller's buffer now is.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The callback gets a raw pointer, so the certificate must live as long as the context. It is
    // copied into the config above, not moved, because it is still needed here.
    SSL_CTX_set_cert_cb(context, choose_certificate, certificate.get());
    return config;
}

}  // namespace

// Sets no protocol callback, so a client's protocol list is ignored and the handshake goes on
// without a choice.
std::expected<std::shared_ptr<const TlsServerConfig>, std::string> server_config(
    std::shared_ptr<ReloadingCertificate> certificate) {
    return base_config(std::move(certificate));
}

std::expected<std::shared_ptr<const TlsServerConfig>, std::string> web_server_config(
    std::shared_ptr<ReloadingCertificate> certificate) {
    auto config = base_config(std::move(certificate));
    // A failed base_config is passed on with its error unchanged.
    if (config) {
        SSL_CTX_set_alpn_select_cb((*config)->context(), select_http11, nullptr);
    }
    return config;
}
