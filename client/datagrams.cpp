/*
 * Builds relay and QoS datagrams as raw bytes, reads the ones that come back, and moves them over
 * a UDP socket. Both readers check the length and the fixed or repeated bytes before they give out
 * a field, and return nothing for a datagram that does not fit. Integers wider than a byte travel
 * most significant byte first. The builders and readers keep no state; the endpoint's only state
 * is its socket, which open() connects before an endpoint exists to send or receive with.
 */
#include "client/datagrams.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "client/lobby_client.hpp"

namespace game_client {
namespace {

constexpr std::string_view kRelayMagic = "VRY1";
constexpr std::size_t kProbeSize = 64;
// Twenty bytes laid out like the start of the probe, then eight for the source: four of address,
// two of port and two that are not read.
constexpr std::size_t kProbeAnswerSize = 28;

// Writing 0x01020304 at 4 puts 0x01 in byte 4 and 0x04 in byte 7. Nothing is checked here, so the
// caller makes sure that four bytes from `at` exist.
void put_u32(Datagram& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

}  // namespace

std::array<std::uint8_t, 4> virtual_address_bytes(std::uint32_t user) {
    const std::uint32_t address = 0x64400000u | (user & 0x3FFFFFu);
    return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::string virtual_address(std::uint32_t user) {
    const auto b = virtual_address_bytes(user);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::optional<Ticket> parse_ticket(std::string_view hex) {
    // The same form as a session key after its "$".
    return parse_session_key(fmt::format("${}", hex));
}

// Fills all 28 bytes, the ignored pair included, so a buffer used again keeps nothing of its
// earlier header.
void write_relay_header(std::span<std::uint8_t, kRelayHeaderSize> out, const Ticket& ticket,
                        std::array<std::uint8_t, 2> value, std::array<std::uint8_t, 4> to) {
    std::copy(kRelayMagic.begin(), kRelayMagic.end(), out.begin());
    std::copy(ticket.begin(), ticket.end(), out.begin() + 4);
    out[20] = value[0];
    out[21] = value[1];
    std::copy(to.begin(), to.end(), out.begin() + 22);
    out[26] = 0;
    out[27] = 0;
}

Datagram relay_datagram(const Ticket& ticket, std::array<std::uint8_t, 2> value, std::array<std::uint8_t, 4> to,
                        std::span<const std::uint8_t> payload) {
    Datagram datagram(kRelayHeaderSize + payload.size(), 0);
    write_relay_header(std::span<std::uint8_t, kRelayHeaderSize>(datagram.data(), kRelayHeaderSize), ticket, value, to);
    std::copy(payload.begin(), payload.end(), datagram.begin() + kRelayHeaderSize);
    return datagram;
}

std::optional<ForwardedView> view_forwarded(std::span<const std::uint8_t> datagram) {
    // The length test has to come first, since the comparison reads four bytes and the fields
    // below reach byte 9. Exactly 10 bytes pass and give an empty payload.
    if (datagram.size() < kForwardedHeaderSize ||
        !std::equal(kRelayMagic.begin(), kRelayMagic.end(), datagram.begin())) {
        return std::nullopt;
    }
    // The payload points into the caller's bytes, so the view must not outlive them.
    return ForwardedView{{datagram[4], datagram[5], datagram[6], datagram[7]},
                         {datagram[8], datagram[9]},
                         datagram.subspan(kForwardedHeaderSize)};
}

std::optional<Forwarded> parse_forwarded(std::span<const std::uint8_t> datagram) {
    const auto view = view_forwarded(datagram);
    if (!view) {
        return std::nullopt;
    }
    return Forwarded{view->from, view->value, Datagram(view->payload.begin(), view->payload.end())};
}

// Bytes 12 to 15 and 20 to 63 stay zero.
Datagram qos_probe(std::uint32_t request_id, std::uint32_t secret, std::uint32_t mark) {
    Datagram probe(kProbeSize, 0);
    put_u32(probe, 0, mark);
    put_u32(probe, 4, request_id);
    put_u32(probe, 8, secret);
    put_u32(probe, 16, mark);
    return probe;
}

std::optional<ProbeAnswer> parse_probe_answer(std::span<const std::uint8_t> datagram) {
    // The exact length makes every fixed offset below valid, and the two copies of the mark must
    // agree.
    if (datagram.size() != kProbeAnswerSize || get_u32(datagram, 0) != get_u32(datagram, 16)) {
        return std::nullopt;
    }
    ProbeAnswer answer;
    answer.mark = get_u32(datagram, 0);
    answer.request_id = get_u32(datagram, 4);
    answer.secret = get_u32(datagram, 8);
    answer.answered = datagram[15];
    // The port is put together by hand from two bytes: 0x1F and 0x90 give 0x1F90, which is 8080.
    answer.seen_from = SocketAddress{IpAddress::v4(get_u32(datagram, 20)),
                                     static_cast<std::uint16_t>((datagram[24] << 8) | datagram[25])};
    return answer;
}

std::expected<UdpEndpoint, IoError> UdpEndpoint::open(const SocketAddress& server) {
    Socket socket(UniqueFd(::socket(server.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    if (!socket) {
        return std::unexpected(IoError::last());
    }
    socklen_t length = 0;
    const sockaddr_storage remote = server.to_sockaddr(length);
    // Connecting a UDP socket sends nothing, so success here does not show that the server
    // listens. It fixes the peer, which lets send and recv go without an address.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
        return std::unexpected(IoError::last());
    }
    return UdpEndpoint(std::move(socket));
}

std::expected<void, IoError> UdpEndpoint::send(std::span<const std::uint8_t> datagram) {
    for (;;) {
        // Zero counts as success because an empty datagram sends zero bytes.
        if (::send(socket_.fd(), datagram.data(), datagram.size(), 0) >= 0) {
            return {};
        }
        if (errno != EINTR) {
            return std::unexpected(IoError::last());
        }
    }
}

std::expected<std::optional<Datagram>, IoError> UdpEndpoint::receive(Deadline deadline) {
    for (;;) {
        const auto ready = wait_until_ready(socket_.fd(), POLLIN, deadline);
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            return std::optional<Datagram>();
        }
        // The longest datagram returned whole is 2048 bytes; recv drops what lies beyond the
        // buffer.
        Datagram buffer(2048);
        const ssize_t got = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
        // An interrupted read goes back to waiting under the same deadline, so interruptions do
        // not extend it.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(IoError::last());
        }
        // Zero bytes is an empty datagram, returned as a present but empty value, unlike the
        // time-out above.
        buffer.resize(static_cast<std::size_t>(got));
        return std::optional<Datagram>(std::move(buffer));
    }
}

}  // namespace game_client
