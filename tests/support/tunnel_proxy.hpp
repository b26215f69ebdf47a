#pragma once
// A test stand-in for a game that speaks TLS: listens in the clear on loopback, and for each
// connection opens TLS to the server's tunnel, sends the 6-byte header for one inner port and
// pumps bytes both ways until either side closes. Clients written for the clear protocol (the
// scripted LobbyClient) then play through the tunnel unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net.hpp"
#include "unique_fd.hpp"

namespace testing_support {

class TunnelProxy {
public:
    // Listens on `listen_on` (port chosen by the system); connects to the tunnel from `from`.
    TunnelProxy(SocketAddress tunnel, std::uint16_t inner_port, IpAddress listen_on, IpAddress from);
    ~TunnelProxy();  // closes every connection and stops
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    SocketAddress address() const { return address_; }
    // Connections whose TLS handshake with the tunnel succeeded.
    int tunnelled() const { return tunnelled_.load(); }

private:
    void accept_loop();
    void pump(Socket plain);

    SocketAddress tunnel_;
    std::uint16_t inner_port_;
    IpAddress from_;
    Socket listener_;
    SocketAddress address_;
    UniqueFd stop_;  // an eventfd, readable once the proxy stops
    std::atomic<int> tunnelled_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace testing_support
