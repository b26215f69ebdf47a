/*
 * Reads a short header off each connection, picks the service registered for the port it names and
 * runs that service on the same thread. Routes have to be filled before the listener starts,
 * because serve searches the map without a lock. A refused connection leaves one log line and
 * serve simply returns.
 */
#include "tunnel/tunnel.hpp"

#include <algorithm>

namespace tunnel {

std::array<std::uint8_t, kHeaderSize> header_for(std::uint16_t port) {
    // Port 10901 is 0x2A95, so its last two bytes are 0x2A and 0x95.
    return {kMagic[0], kMagic[1], kMagic[2], kMagic[3], static_cast<std::uint8_t>(port >> 8),
            static_cast<std::uint8_t>(port & 0xFF)};
}

std::thread spawn(Socket listener, std::shared_ptr<const TlsServerConfig> config,
                  std::shared_ptr<TunnelRoutes> routes, ListenerLimits limits) {
    return spawn_tls_listener("tunnel", std::move(listener), std::move(limits), std::move(config),
                              std::move(routes));
}

}  // namespace tunnel

TunnelRoutes& TunnelRoutes::add(std::uint16_t port, std::shared_ptr<StreamService> service) {
    routes_[port] = std::move(service);
    return *this;
}

void TunnelRoutes::serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) {
    if (auto set = stream.set_timeouts(tunnel::kHeaderTime, tunnel::kHeaderTime); !set) {
        log_(fmt::format("[tunnel {}] {}: {}\n", connection, client, set.error()));
        return;
    }
    // One fixed moment for all six bytes, however many reads they take.
    stream.set_deadline(std::chrono::steady_clock::now() + tunnel::kHeaderTime);
    std::array<std::uint8_t, tunnel::kHeaderSize> header{};
    if (auto got = stream.read_exact(header); !got) {
        log_(fmt::format("[tunnel {}] {}: no tunnel header: {}\n", connection, client, got.error()));
        return;
    }
    // Left in place, the deadline would cut the service off in mid-conversation. The time-outs set
    // above do stay until the service sets its own.
    stream.set_deadline(std::nullopt);
    if (!std::equal(tunnel::kMagic.begin(), tunnel::kMagic.end(), header.begin())) {
        log_(fmt::format("[tunnel {}] {}: not a tunnel header\n", connection, client));
        return;
    }
    // For 0x2A and 0x95, 0x2A00 is 10752, and 149 more gives 10901.
    const auto port = static_cast<std::uint16_t>((header[4] << 8) | header[5]);
    auto route = routes_.find(port);
    if (route == routes_.end()) {
        log_(fmt::format("[tunnel {}] {}: no service on port {}\n", connection, client, port));
        return;
    }
    route->second->serve(stream, client, connection);
}

std::expected<std::shared_ptr<TunnelRoutes>, std::string> build_tunnel_routes(const std::vector<NamedRoute>& routes) {
    auto built = std::make_shared<TunnelRoutes>();
    // TunnelRoutes keeps no names, so they are held here to tell which service had the port first.
    std::map<std::uint16_t, std::string> names;
    for (const auto& route : routes) {
        if (auto taken = names.find(route.port); taken != names.end()) {
            return std::unexpected(fmt::format("the tunnel cannot route port {} to both {} and {}", route.port,
                                               taken->second, route.name));
        }
        names[route.port] = route.name;
        built->add(route.port, route.service);
    }
    return built;
}
