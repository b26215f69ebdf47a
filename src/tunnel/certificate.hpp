#pragma once
// The certificate source of the TLS listeners and the two TLS server configurations built on it.
//
// load_certified_key reads a PEM chain and a PEM private key and checks that they belong
// together. ReloadingCertificate holds the current pair and, when a handshake asks for it at
// least a minute after the last look, re-reads the files if either modification time changed
// (read through symbolic links, so a re-pointed or rewritten link target is seen). A failed
// reload keeps the old pair. The configurations choose the certificate per handshake, so a
// reload affects only later handshakes.

#include <openssl/ssl.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.hpp"

// A file's modification time to the nanosecond, as the system reports it.
struct FileTime {
    long long seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// A certificate chain (leaf first) with the private key of the leaf. Immutable once loaded;
// shared by every handshake that uses it.
class CertifiedKey {
public:
    CertifiedKey(X509* leaf, STACK_OF(X509) * intermediates, EVP_PKEY* key)
        : leaf_(leaf), intermediates_(intermediates), key_(key) {}
    ~CertifiedKey();
    CertifiedKey(const CertifiedKey&) = delete;
    CertifiedKey& operator=(const CertifiedKey&) = delete;

    X509* leaf() const { return leaf_; }
    STACK_OF(X509) * intermediates() const { return intermediates_; }
    EVP_PKEY* key() const { return key_; }

private:
    X509* leaf_;
    STACK_OF(X509) * intermediates_;
    EVP_PKEY* key_;
};

// Reads every certificate of the chain file and the first private key of the key file; errors
// are "{path}: {text}", "{chain}: no certificate" and "certificate and key do not match: {text}".
// A key protected by a passphrase is refused (nobody is asked for the passphrase).
std::expected<std::shared_ptr<const CertifiedKey>, std::string> load_certified_key(
    const std::filesystem::path& chain, const std::filesystem::path& key);

// Where the reload lines go; standard error unless a test captures them.
using CertificateLog = std::function<void(std::string_view)>;

class ReloadingCertificate {
public:
    // The files are looked at again at most this often, and only when a handshake happens.
    static constexpr Duration kCheckInterval = std::chrono::seconds(60);

    // Loads the pair now; the error text of the first problem otherwise.
    static std::expected<std::shared_ptr<ReloadingCertificate>, std::string> open(
        std::filesystem::path chain, std::filesystem::path key, std::unique_ptr<Clock> clock = nullptr,
        CertificateLog log = nullptr);

    // The pair to hand to a handshake, reloaded first when due. Safe from any thread.
    std::shared_ptr<const CertifiedKey> resolve();

    const std::filesystem::path& chain_path() const { return chain_; }

private:
    ReloadingCertificate(std::filesystem::path chain, std::filesystem::path key, std::unique_ptr<Clock> clock,
                         CertificateLog log);

    std::filesystem::path chain_;
    std::filesystem::path key_;
    std::unique_ptr<Clock> clock_;
    CertificateLog log_;

    std::mutex mutex_;
    std::shared_ptr<const CertifiedKey> current_;
    FileTime chain_time_;
    FileTime key_time_;
    Instant last_check_{};
};

// A TLS server configuration: the library's context, with the certificate source it asks on
// every handshake kept alive beside it.
class TlsServerConfig {
public:
    TlsServerConfig(SSL_CTX* context, std::shared_ptr<ReloadingCertificate> certificate)
        : context_(context), certificate_(std::move(certificate)) {}
    ~TlsServerConfig() { SSL_CTX_free(context_); }
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    SSL_CTX* context() const { return context_; }

private:
    SSL_CTX* context_;
    std::shared_ptr<ReloadingCertificate> certificate_;
};

// The tunnel's configuration: TLS 1.3 only, no client certificates, no application protocol,
// no early data, the certificate from `certificate` on every handshake. Fails only when the
// library cannot make a context (its error text).
std::expected<std::shared_ptr<const TlsServerConfig>, std::string> server_config(
    std::shared_ptr<ReloadingCertificate> certificate);

// The website's: the tunnel's, with "http/1.1" as the only application protocol. A client that
// offers protocols but not that one fails the handshake.
std::expected<std::shared_ptr<const TlsServerConfig>, std::string> web_server_config(
    std::shared_ptr<ReloadingCertificate> certificate);

// The reason text of the oldest error in this thread's OpenSSL error queue (or `fallback`),
// with the queue cleared.
std::string take_openssl_error(std::string_view fallback);
