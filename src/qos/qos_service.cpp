#include "qos/qos_service.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qos {

namespace {

// Bounds the loop in draw_unused, so a source that keeps yielding zeros or used IDs ends in an
// error instead of a hang. At most 4095 of about 2^31 IDs are taken at that point, so even a
// second draw is rare.
constexpr int kIdDraws = 16;

// Reads big-endian: bytes 01 02 03 04 give 0x01020304. The index is not checked, so callers test
// the length first. Each byte is widened to unsigned 32 bits before its shift, since a plain byte
// would promote to signed int.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Overwrites four existing bytes and never grows the vector, which must already reach past at + 3.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 24);
    out[at + 1] = static_cast<std::uint8_t>(value >> 16);
    out[at + 2] = static_cast<std::uint8_t>(value >> 8);
    out[at + 3] = static_cast<std::uint8_t>(value);
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

// The comparison is strict: a request 59.999 seconds old is alive, one of exactly 60 seconds is
// not.
bool is_alive(Instant created, Instant now) { return now - created < kRequestLifetime; }

// Both replies end with where the probe came from, which is what the client wants to learn.
std::vector<std::uint8_t> probe_reply(const SocketAddress& source, std::span<const std::uint8_t> probe,
                                      std::uint32_t answered) {
    const bool full = probe.size() == 64;
    // The zero fill supplies the bytes no later step writes: 4 to 15 and 26 to 29 in the short
    // reply, 12 to 14 and 26 to 27 in the full one.
    std::vector<std::uint8_t> reply(full ? 28 : 30, 0);
    std::copy_n(probe.begin(), 4, reply.begin());
    if (full) {
        std::copy_n(probe.begin() + 4, 8, reply.begin() + 4);
        // One byte is enough, because answer_probe caps the count at 4.
        reply[15] = static_cast<std::uint8_t>(answered);
    }
    std::copy_n(probe.begin() + 16, 4, reply.begin() + 16);
    put_u32(reply, 20, source.ip.v4_host_order());
    put_u16(reply, 24, source.port);
    return reply;
}

}  // namespace

QosService::QosService(QosConfig config, std::unique_ptr<Clock> clock, std::unique_ptr<Entropy> entropy)
    : config_(config), clock_(std::move(clock)), entropy_(std::move(entropy)) {}

std::expected<IssuedRequest, IoError> QosService::issue(RequestKind kind, const IpAddress& client) {
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    // Sweeping comes before the size check, so a live request is evicted only when 4096 live ones
    // remain.
    sweep(now);
    if (requests_.size() >= kMaxRequests) {
        drop_oldest();
    }
    auto drawn = draw_unused();
    if (!drawn) {
        return std::unexpected(drawn.error());
    }
    Request request;
    // The serial keeps the age key unique when two requests share an instant. Without it the
    // second insertion into by_age_ would be refused, and no sweep would ever find that request.
    request.created = Age{now, next_serial_++};
    request.secret = drawn->secret;
    // Firewall requests get no allowance here; their limit is the number of recorded sources.
    request.probes_left = kind == RequestKind::Qos ? kProbesPerRequest : 0;
    request.kind = kind;
    request.client = client;
    by_age_.emplace(request.created, drawn->id);
    requests_.emplace(drawn->id, std::move(request));
    return *drawn;
}

std::expected<IssuedRequest, IoError> QosService::draw_unused() {
    std::lock_guard lock(entropy_mutex_);
    for (int attempt = 0; attempt < kIdDraws; ++attempt) {
        std::array<std::uint8_t, 8> bytes{};
        if (auto filled = entropy_->fill(bytes); !filled) {
            return std::unexpected(filled.error());
        }
        // Both numbers stay within 31 bits, which the game reads as signed.
        bytes[0] &= 0x7F;
        bytes[4] &= 0x7F;
        const IssuedRequest drawn{read_u32(bytes, 0), read_u32(bytes, 4)};
        // A refusal discards both numbers, and the next attempt draws eight new bytes.
        if (drawn.id != 0 && drawn.secret != 0 && !requests_.contains(drawn.id)) {
            return drawn;
        }
    }
    return std::unexpected(IoError{IoKind::Other, "no unused request id found"});
}

void QosService::sweep(Instant now) {
    // Ages are sorted, so the first live request ends the loop and everything behind it is
    // younger.
    while (!by_age_.empty() && !is_alive(by_age_.begin()->first.first, now)) {
        drop_oldest();
    }
}

void QosService::drop_oldest() {
    if (by_age_.empty()) {
        return;
    }
    // The ID is read from the by_age_ entry, so that entry has to be erased second.
    requests_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
}

void QosService::forget(std::unordered_map<std::uint32_t, Request>::iterator found) {
    // This goes first because erasing from requests_ destroys the key that found refers to.
    by_age_.erase(found->second.created);
    requests_.erase(found);
}

// An expired request looks the same as an unknown one, but stays in the table until a sweep. The
// pointer may be used only while mutex_ is held.
QosService::Request* QosService::find_live(std::uint32_t request_id, Instant now) {
    auto found = requests_.find(request_id);
    if (found == requests_.end() || !is_alive(found->second.created.first, now)) {
        return nullptr;
    }
    return &found->second;
}

std::optional<std::vector<std::uint8_t>> QosService::answer_probe(const SocketAddress& source,
                                                                  std::span<const std::uint8_t> datagram) {
    if ((datagram.size() != 20 && datagram.size() != 64) || source.ip.v6) {
        return std::nullopt;
    }
    const std::uint32_t id = read_u32(datagram, 4);
    const std::uint32_t secret = read_u32(datagram, 8);
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    Request* request = find_live(id, now);
    if (request == nullptr || request->kind != RequestKind::Qos || request->secret != secret ||
        request->client != source.ip || request->probes_left == 0) {
        return std::nullopt;
    }
    --request->probes_left;
    if (datagram.size() == 64) {
        request->answered = std::min<std::uint32_t>(request->answered + 1, 4);
    }
    probes_answered_.fetch_add(1, std::memory_order_relaxed);
    return probe_reply(source, datagram, request->answered);
}

void QosService::record_firewall_probe(const SocketAddress& source, std::span<const std::uint8_t> datagram) {
    if (datagram.size() != 8) {
        return;
    }
    const std::uint32_t id = read_u32(datagram, 0);
    const std::uint32_t secret = read_u32(datagram, 4);
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    Request* request = find_live(id, now);
    if (request == nullptr || request->kind != RequestKind::Firewall || request->secret != secret ||
        request->client != source.ip || request->sources.size() >= kMaxFirewallSources) {
        return;
    }
    if (std::find(request->sources.begin(), request->sources.end(), source) == request->sources.end()) {
        request->sources.push_back(source);
    }
}

std::optional<int> QosService::firetype(const IpAddress& client, std::uint32_t request_id, std::uint32_t secret,
                                        const std::optional<SocketAddress>& reported) {
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    // Looks up by iterator rather than through find_live, because forget needs one.
    auto found = requests_.find(request_id);
    if (found == requests_.end() || !is_alive(found->second.created.first, now)) {
        return std::nullopt;
    }
    const Request& request = found->second;
    if (request.kind != RequestKind::Firewall || request.secret != secret || request.client != client) {
        return std::nullopt;
    }
    // A copy, since forget destroys the request and leaves the reference above dangling.
    const std::vector<SocketAddress> sources = request.sources;
    forget(found);
    if (sources.empty()) {
        return 0;
    }
    if (reported && std::find(sources.begin(), sources.end(), *reported) != sources.end()) {
        return 1;
    }
    return 2;
}

std::size_t QosService::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Age is not checked, so an expired request still shows its sources until it is swept.
std::vector<SocketAddress> QosService::recorded_sources(std::uint32_t request_id) const {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(request_id);
    return found == requests_.end() ? std::vector<SocketAddress>{} : found->second.sources;
}

std::string qos_xml(std::uint32_t request_id, std::uint32_t secret, const QosConfig& config) {
    return fmt::format(
        "<qos>\n<numprobes>{}</numprobes>\n<probesize>{}</probesize>\n<qosport>{}</qosport>\n"
        "<requestid>{}</requestid>\n<reqsecret>{}</reqsecret>\n</qos>\n",
        4, 64, config.probe_port, request_id, secret);
}

std::string firewall_xml(std::uint32_t request_id, std::uint32_t secret, const QosConfig& config) {
    return fmt::format(
        "<firewall>\n<ipone>{}</ipone>\n<iptwo>{}</iptwo>\n<portone>{}</portone>\n<porttwo>{}</porttwo>\n"
        "<requestid>{}</requestid>\n<reqsecret>{}</reqsecret>\n</firewall>\n",
        config.public_address, config.public_address, config.firewall_port_one, config.firewall_port_two,
        request_id, secret);
}

std::string firetype_xml(int type) { return fmt::format("<firetype>\n<firetype>{}</firetype>\n</firetype>\n", type); }

}  // namespace qos
