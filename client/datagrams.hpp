#pragma once
// The game's UDP datagrams and game addresses, as the client sees them: relay datagrams with
// the player's ticket, the forwarded ones the relay sends back, and QoS probes with their
// replies. A small UDP endpoint connected to one server port goes with them, so that a port
// that answers with "unreachable" is told apart from one that drops what it gets.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport.hpp"
#include "net.hpp"

namespace game_client {

using Datagram = std::vector<std::uint8_t>;
using Ticket = std::array<std::uint8_t, 16>;

// The address a player has inside games: 100.64.0.0 plus the low 22 bits of the user ID.
std::array<std::uint8_t, 4> virtual_address_bytes(std::uint32_t user);
std::string virtual_address(std::uint32_t user);

// 32 hex digits (either case) as 16 bytes.
std::optional<Ticket> parse_ticket(std::string_view hex);

inline constexpr std::size_t kRelayHeaderSize = 28;
inline constexpr std::size_t kForwardedHeaderSize = 10;

// To the relay: "VRY1", the sender's ticket, two bytes passed on, the destination's virtual
// address, two ignored bytes, the payload.
// The header alone, written in place before a payload the caller lays out itself (a load tool
// that sends from fixed buffers).
void write_relay_header(std::span<std::uint8_t, kRelayHeaderSize> out, const Ticket& ticket,
                        std::array<std::uint8_t, 2> value, std::array<std::uint8_t, 4> to);
Datagram relay_datagram(const Ticket& ticket, std::array<std::uint8_t, 2> value, std::array<std::uint8_t, 4> to,
                     std::span<const std::uint8_t> payload);

// From the relay: the sender's virtual address, the two bytes and the payload.
struct Forwarded {
    std::array<std::uint8_t, 4> from{};
    std::array<std::uint8_t, 2> value{};
    Datagram payload;
};
std::optional<Forwarded> parse_forwarded(std::span<const std::uint8_t> datagram);
// The same without a copy: the payload is a view into the datagram.
struct ForwardedView {
    std::array<std::uint8_t, 4> from{};
    std::array<std::uint8_t, 2> value{};
    std::span<const std::uint8_t> payload;
};
std::optional<ForwardedView> view_forwarded(std::span<const std::uint8_t> datagram);

// A 64-byte QoS probe for the request, carrying `mark` in both echoed places.
Datagram qos_probe(std::uint32_t request_id, std::uint32_t secret, std::uint32_t mark);
// The answer to a 64-byte probe: the answered count and where the server saw the probe come from.
struct ProbeAnswer {
    std::uint32_t mark = 0;
    std::uint32_t request_id = 0;
    std::uint32_t secret = 0;
    std::uint8_t answered = 0;
    SocketAddress seen_from;
};
std::optional<ProbeAnswer> parse_probe_answer(std::span<const std::uint8_t> datagram);

// A UDP socket connected to one server port.
class UdpEndpoint {
public:
    static std::expected<UdpEndpoint, IoError> open(const SocketAddress& server);

    // False with the error when the system refused the datagram (a port reported unreachable).
    std::expected<void, IoError> send(std::span<const std::uint8_t> datagram);
    // The next datagram, nothing when none came before the deadline, or the error (an
    // "unreachable" report for something sent earlier comes out here).
    std::expected<std::optional<Datagram>, IoError> receive(Deadline deadline);

private:
    explicit UdpEndpoint(Socket socket) : socket_(std::move(socket)) {}
    Socket socket_;
};

}  // namespace game_client
