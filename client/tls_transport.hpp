#pragma once
// The game client's way in through the server's TLS tunnel: a TLS 1.3 connection that checks
// the server's certificate (against a CA file, or the system's store) for the host name the
// client dialled, then the 6-byte tunnel header naming the inner service's port. From then on
// the connection carries that service's own protocol.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/transport.hpp"
#include "tunnel/tunnel.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace game_client {

inline constexpr std::size_t kTunnelHeaderSize = tunnel::kHeaderSize;

// "VTN1" and the port, big-endian: 10901 is 2A 95. The server's own encoding of the header.
std::array<std::uint8_t, kTunnelHeaderSize> tunnel_header(std::uint16_t inner_port);

struct TlsOptions {
    std::string host;                           // checked against the certificate; sent as SNI unless an address
    std::optional<std::filesystem::path> ca;    // absent: the system's trusted certificates
    std::chrono::milliseconds timeout{5000};    // the handshake, and each later write
};

// Why the way in failed, in plain words; `certificate` marks a certificate that did not verify.
struct TlsFailure {
    std::string text;
    bool certificate = false;
};

// The client's TLS settings made once (the trusted certificates read once), for many
// connections: a load tool's thousand clients, a proxy's every connection. Copies share them;
// safe to use from several threads at once.
class TlsConnector {
public:
    static std::expected<TlsConnector, TlsFailure> make(const TlsOptions& options);

    // TLS over the connected socket, then the header for the inner port.
    std::expected<std::unique_ptr<Transport>, TlsFailure> open_tunnel(Socket connected, std::uint16_t inner_port) const;

private:
    TlsConnector(std::shared_ptr<ssl_ctx_st> context, TlsOptions options)
        : context_(std::move(context)), options_(std::move(options)) {}

    std::shared_ptr<ssl_ctx_st> context_;
    TlsOptions options_;
};

// The same for one connection.
std::expected<std::unique_ptr<Transport>, TlsFailure> open_tunnel(Socket connected, const TlsOptions& options,
                                                                   std::uint16_t inner_port);

}  // namespace game_client
