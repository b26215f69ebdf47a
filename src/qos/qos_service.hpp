#pragma once
// The table of QoS test requests shared by the HTTP interface (which issues requests and gives
// firewall verdicts) and the UDP threads (which answer probes and record firewall probes).
//
// A request lives 60 seconds from its issue; every use checks its age, and each `issue` sweeps
// the stale ones and, with 4096 kept, evicts the oldest. Probes and queries must come from the
// address that asked for the request over HTTP and carry its secret; anything else is dropped.
//
// Locking: the requests mutex guards the table; the entropy mutex is taken only inside `issue`
// while the requests mutex is held, always in that order.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "io_error.hpp"
#include "net.hpp"
#include "random.hpp"

namespace qos {

inline constexpr std::uint16_t kQosHttpPort = 17552;
inline constexpr std::uint16_t kProbePort = 17553;
inline constexpr std::uint16_t kFirewallPortOne = 17554;
inline constexpr std::uint16_t kFirewallPortTwo = 17555;

inline constexpr std::chrono::seconds kRequestLifetime{60};
inline constexpr std::size_t kMaxRequests = 4096;
inline constexpr std::uint32_t kProbesPerRequest = 64;
inline constexpr std::size_t kMaxFirewallSources = 4;

// What the XML documents advertise: where clients send their probes.
struct QosConfig {
    IpAddress public_address;  // IPv4
    std::uint16_t firewall_port_one = kFirewallPortOne;
    std::uint16_t firewall_port_two = kFirewallPortTwo;
    std::uint16_t probe_port = kProbePort;
};

// Which HTTP path issued a request.
enum class RequestKind { Qos, Firewall };

struct IssuedRequest {
    std::uint32_t id = 0;
    std::uint32_t secret = 0;  // 1 to 2147483647
    bool operator==(const IssuedRequest&) const = default;
};

class QosService {
public:
    QosService(QosConfig config, std::unique_ptr<Clock> clock, std::unique_ptr<Entropy> entropy);

    // A fresh request for the HTTP client at `client`; fails with the entropy source's error or
    // with "no unused request id found" after 16 draws that were zero or already in use.
    std::expected<IssuedRequest, IoError> issue(RequestKind kind, const IpAddress& client);

    // The reply to a QoS probe (30 bytes for a 20-byte probe, 28 for a 64-byte one), or none
    // when the probe is malformed, stale, used up or not from the request's client.
    std::optional<std::vector<std::uint8_t>> answer_probe(const SocketAddress& source,
                                                          std::span<const std::uint8_t> datagram);

    // Notes the source of a valid 8-byte firewall probe (at most four distinct ones per
    // request); anything else is ignored.
    void record_firewall_probe(const SocketAddress& source, std::span<const std::uint8_t> datagram);

    // The verdict on a firewall request, given once: 0 when no probe arrived, 1 when the
    // client's reported address is among the probes' sources, 2 otherwise. None when there is no
    // such live firewall request for this client with this secret.
    std::optional<int> firetype(const IpAddress& client, std::uint32_t request_id, std::uint32_t secret,
                                const std::optional<SocketAddress>& reported);

    const QosConfig& config() const { return config_; }

    // Observations for diagnostics and tests.
    std::size_t request_count() const;
    // Probes answered since the start.
    std::uint64_t probes_answered() const { return probes_answered_.load(std::memory_order_relaxed); }
    // The recorded firewall probe sources of a request, in arrival order (empty when unknown).
    std::vector<SocketAddress> recorded_sources(std::uint32_t request_id) const;

private:
    // Creation order: the instant, then a serial number that breaks ties.
    using Age = std::pair<Instant, std::uint64_t>;

    struct Request {
        Age created;
        std::vector<SocketAddress> sources;
        std::uint32_t secret = 0;
        std::uint32_t probes_left = 0;
        std::uint32_t answered = 0;
        RequestKind kind = RequestKind::Qos;
        IpAddress client;
    };

    // Callers hold mutex_.
    void sweep(Instant now);
    void drop_oldest();
    void forget(std::unordered_map<std::uint32_t, Request>::iterator found);
    Request* find_live(std::uint32_t request_id, Instant now);
    std::expected<IssuedRequest, IoError> draw_unused();

    std::atomic<std::uint64_t> probes_answered_{0};
    const QosConfig config_;
    const std::unique_ptr<Clock> clock_;

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Request> requests_;
    std::map<Age, std::uint32_t> by_age_;  // the same requests, oldest first
    std::uint64_t next_serial_ = 0;

    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;
};

// The XML documents of the HTTP interface; every line ends with a line feed.
std::string qos_xml(std::uint32_t request_id, std::uint32_t secret, const QosConfig& config);
std::string firewall_xml(std::uint32_t request_id, std::uint32_t secret, const QosConfig& config);
std::string firetype_xml(int type);

}  // namespace qos
