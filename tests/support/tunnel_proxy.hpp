#pragma once
// A test stand-in for a game that speaks TLS: listens in the clear on loopback, and for each
// connection opens the game client's way into the server's tunnel (TLS checked against the
// test's certificate, then the 6-byte header for one inner port) and pumps bytes both ways until
// either side closes. Clients written for the clear protocol (the scripted LobbyClient) then
// play through the tunnel unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/tls_transport.hpp"
#include "net.hpp"
#include "unique_fd.hpp"

namespace testing_support {

class TunnelProxy {
public:
    // Listens on `listen_on` (port chosen by the system); connects to the tunnel from `from`,
    // checking the server's certificate as `tls` says.
    TunnelProxy(SocketAddress tunnel, std::uint16_t inner_port, IpAddress listen_on, IpAddress from,
                const game_client::TlsOptions& tls);
    ~TunnelProxy();  // closes every connection and stops
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    SocketAddress address() const { return address_; }
    // Connections that got into the tunnel (TLS handshake and header).
    int tunnelled() const { return tunnelled_.load(); }

private:
    void accept_loop();
    void pump(Socket plain);

    SocketAddress tunnel_;
    std::uint16_t inner_port_;
    IpAddress from_;
    std::optional<game_client::TlsConnector> connector_;
    Socket listener_;
    SocketAddress address_;
    UniqueFd stop_;  // an eventfd, readable once the proxy stops
    std::atomic<int> tunnelled_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace testing_support
