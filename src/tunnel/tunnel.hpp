#pragma once
// The TLS tunnel: one TLS port in front of the redirector, the lobby and QoS over HTTP. Inside
// TLS the client first sends a 6-byte header, "VTN1" and the inner port (big-endian), and from
// then on speaks that service's protocol. Nothing is ever sent to the client by the tunnel
// itself; its lines go to standard error.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "serving.hpp"
#include "tunnel/certificate.hpp"
#include "tunnel/tls_listener.hpp"

namespace tunnel {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'V', 'T', 'N', '1'};
inline constexpr std::size_t kHeaderSize = 6;
// The time a client has, after the handshake, to send its header.
inline constexpr Duration kHeaderTime = std::chrono::seconds(15);

// The header of a connection to `port`.
std::array<std::uint8_t, kHeaderSize> header_for(std::uint16_t port);

}  // namespace tunnel

// A header whose first four bytes are not the magic: "not a tunnel header".
enum class HeaderError { NotMagic };

// The inner port a header names.
std::expected<std::uint16_t, HeaderError> parse_tunnel_header(const std::array<std::uint8_t, tunnel::kHeaderSize>& header);

template <>
struct fmt::formatter<HeaderError> : fmt::formatter<std::string_view> {
    auto format(HeaderError, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("not a tunnel header", ctx);
    }
};

// Inner port to service. Read-only once the tunnel runs, shared by all its connections.
class TunnelRoutes final : public StreamService {
public:
    explicit TunnelRoutes(std::function<void(std::string_view)> log = write_stderr) : log_(std::move(log)) {}

    // Sets the service of a port, replacing (and dropping) an earlier one.
    TunnelRoutes& add(std::uint16_t port, std::shared_ptr<StreamService> service);
    bool routes(std::uint16_t port) const { return routes_.contains(port); }

    // Reads the header within 15 seconds and hands the connection to the port's service.
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;

private:
    std::function<void(std::string_view)> log_;
    std::map<std::uint16_t, std::shared_ptr<StreamService>> routes_;
};

// One inner service as start-up names it, for the routes built with a check that no two share
// a port.
struct NamedRoute {
    std::string name;
    std::uint16_t port = 0;
    std::shared_ptr<StreamService> service;
};

// The routes, or "the tunnel cannot route port {} to both {} and {}" when two services were
// given one port (one would silently replace the other).
std::expected<std::shared_ptr<TunnelRoutes>, std::string> build_tunnel_routes(const std::vector<NamedRoute>& routes);

namespace tunnel {

// Starts the TLS listener "tunnel" whose service is the routes.
std::thread spawn(Socket listener, std::shared_ptr<const TlsServerConfig> config,
                  std::shared_ptr<TunnelRoutes> routes, ListenerLimits limits);

}  // namespace tunnel
