#pragma once
// The QoS UDP threads: the probe responder, which answers probes with the address they came
// from, and the firewall listeners, which only record where probes arrive from. Each thread
// handles its datagrams one at a time for the life of the process; receive errors are ignored.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "console.hpp"
#include "net.hpp"
#include "qos/qos_service.hpp"

namespace qos {

inline constexpr std::size_t kProbeBuffer = 1200;
inline constexpr std::size_t kFirewallBuffer = 64;
// Only this many answered and this many unanswered probes are logged, so that a flood of
// probes cannot flood the console.
inline constexpr int kLoggedProbes = 8;

// "probe not answered from {}: {} bytes {}" and "probe from {} answered: {}", the first eight
// of each kind since the responder started.
class ProbeLog {
public:
    explicit ProbeLog(Logger log) : log_(std::move(log)) {}
    void unanswered(const SocketAddress& source, std::span<const std::uint8_t> datagram);
    void answered(const SocketAddress& source, const std::expected<std::size_t, IoError>& sent);

private:
    Logger log_;
    int unanswered_ = 0;
    int answered_ = 0;
};

// Answers every datagram on the bound socket that `answer_probe` accepts; `log` is the
// "[qos] " sink.
std::thread spawn_probe_responder(Socket socket, std::shared_ptr<QosService> service, Logger log);

// Hands every datagram on the bound socket to `record_firewall_probe`.
std::thread spawn_firewall_listener(Socket socket, std::shared_ptr<QosService> service);

}  // namespace qos
