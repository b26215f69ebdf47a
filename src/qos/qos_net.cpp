/*
 * Runs two kinds of endless receive loop, each on a thread that owns its socket and shares the
 * service. The probe loop sends the service's reply back to the datagram's source and logs the
 * outcome, while the firewall loop only passes datagrams on. Both reuse one buffer, so the span
 * given to the service is valid only until the next receive.
 */
#include "qos/qos_net.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace qos {

namespace {

constexpr std::size_t kLoggedBytes = 64;

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// Success prints the number of bytes sent, as in "Ok(30)"; failure prints the error's own text.
std::string send_result(const std::expected<std::size_t, IoError>& sent) {
    if (!sent) {
        return sent.error().text;
    }
    return fmt::format("Ok({})", *sent);
}

void run_probe_responder(const Socket& socket, QosService& service, ProbeLog& log) {
    std::vector<std::uint8_t> buffer(kProbeBuffer);
    for (;;) {
        auto received = receive_from(socket, buffer);
        if (!received) {
            continue;
        }
        const auto& [length, source] = *received;
        // Only the bytes just received are passed on; the rest of the buffer may still hold an
        // earlier datagram.
        const auto datagram = std::span<const std::uint8_t>(buffer).first(length);
        auto reply = service.answer_probe(source, datagram);
        if (!reply) {
            log.unanswered(source, datagram);
            continue;
        }
        log.answered(source, send_to(socket, *reply, source));
    }
}

void run_firewall_listener(const Socket& socket, QosService& service) {
    std::vector<std::uint8_t> buffer(kFirewallBuffer);
    for (;;) {
        auto received = receive_from(socket, buffer);
        if (!received) {
            continue;
        }
        const auto& [length, source] = *received;
        service.record_firewall_probe(source, std::span<const std::uint8_t>(buffer).first(length));
    }
}

// Thread entry points catch everything: a fault ends only the thread it happened in.
template <typename Body>
std::thread spawn_guarded(std::string what, Body body) {
    // The lambda is mutable so that body() can change its captures: the responder's log counts
    // lines in there. An exception leaving the thread function would terminate the whole process.
    return std::thread([what = std::move(what), body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& fault) {
            write_stderr(fmt::format("[qos] {} stopped by an internal fault: {}\n", what, fault.what()));
        } catch (...) {
            write_stderr(fmt::format("[qos] {} stopped by an internal fault\n", what));
        }
    });
}

}  // namespace

void ProbeLog::unanswered(const SocketAddress& source, std::span<const std::uint8_t> datagram) {
    if (unanswered_ >= kLoggedProbes) {
        return;
    }
    ++unanswered_;
    // The size is the full length but the hex stops at 64 bytes: a 100-byte datagram prints "100
    // bytes" and 128 digits.
    log_(fmt::format("probe not answered from {}: {} bytes {}", source, datagram.size(),
                     lower_hex(datagram.first(std::min(datagram.size(), kLoggedBytes)))));
}

void ProbeLog::answered(const SocketAddress& source, const std::expected<std::size_t, IoError>& sent) {
    if (answered_ >= kLoggedProbes) {
        return;
    }
    ++answered_;
    log_(fmt::format("probe from {} answered: {}", source, send_result(sent)));
}

std::thread spawn_probe_responder(Socket socket, std::shared_ptr<QosService> service, Logger log) {
    // The closure owns the socket, service pointer and log, so the references the loop holds stay
    // valid as long as it runs.
    return spawn_guarded("probe responder", [socket = std::move(socket), service = std::move(service),
                                             log = ProbeLog(std::move(log))]() mutable {
        run_probe_responder(socket, *service, log);
    });
}

std::thread spawn_firewall_listener(Socket socket, std::shared_ptr<QosService> service) {
    return spawn_guarded("firewall listener", [socket = std::move(socket), service = std::move(service)] {
        run_firewall_listener(socket, *service);
    });
}

}  // namespace qos
