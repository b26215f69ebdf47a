// The relay: a script of datagrams (raw, or in the relay's form with one of the known tickets)
// from a few sources, tickets issued and revoked, players creating, joining and leaving games,
// and time passing. Every forwarding must go to a player of the sender's game, in the forwarded
// form, and the bookkeeping between tickets, users and games must survive any order of events.
//
// Each step is one byte naming the operation, then its operands (see below).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "fuzz_support.hpp"
#include "games.hpp"
#include "net.hpp"
#include "relay.hpp"

namespace {

constexpr std::size_t kUsers = 6;
constexpr std::size_t kTickets = 8;

Ticket ticket_number(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(static_cast<std::uint8_t>(0xA0 + n % kTickets));
    return Ticket(bytes);
}

UserId user_number(std::uint8_t n) { return UserId{static_cast<std::uint32_t>(1 + n % kUsers)}; }

SocketAddress source_of(std::uint8_t n) {
    return SocketAddress{IpAddress::v4(0x0A000001u + (n & 0x03u)), static_cast<std::uint16_t>(4000 + (n >> 2 & 0x03))};
}

Player player_of(UserId user) {
    Player player;
    player.name = fmt::format("player{}", user.value);
    player.user = user;
    player.address = virtual_address(user);
    player.local_address = player.address;
    return player;
}

void check_forwarding(const Forwarding& sent, std::span<const std::uint8_t> datagram, UserId sender,
                      const GameDirectory& games) {
    const auto& out = sent.datagram;
    fuzz::check(out.size() == kForwardHeaderSize + (datagram.size() - kRelayMinDatagram), "a forwarding's size");
    fuzz::check(std::equal(kRelayMagic.begin(), kRelayMagic.end(), out.begin()), "a forwarding without the magic");
    fuzz::check(out[8] == datagram[20] && out[9] == datagram[21], "the passed-on bytes changed");
    fuzz::check(std::equal(out.begin() + 10, out.end(), datagram.begin() + 28), "the payload changed");
    fuzz::check(sent.sender == virtual_address(sender), "a forwarding from another sender");
    const std::uint32_t receiver_bits = std::uint32_t{datagram[22]} << 24 | std::uint32_t{datagram[23]} << 16 |
                                        std::uint32_t{datagram[24]} << 8 | datagram[25];
    fuzz::check(sent.receiver == IpAddress::v4(receiver_bits), "a forwarding to another receiver");
    const auto game = games.game_of(sender);
    fuzz::check(game.has_value(), "a forwarding from a player in no game");
    fuzz::check(std::any_of(game->players.begin(), game->players.end(),
                            [&](const Player& p) { return p.user != sender && p.address == sent.receiver; }),
                "a forwarding to a player outside the sender's game");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FakeClock clock;
    auto games = std::make_shared<GameDirectory>();
    // A small rate so that the limit is reached within a short input.
    auto relay = std::make_shared<Relay>(games, RateLimit{std::chrono::seconds(1), 4}, clock.boxed());
    std::array<std::optional<UserId>, kTickets> holder{};
    relay::Worker worker(relay, std::nullopt, [](std::string_view) {},
                         [&](const SocketAddress&, std::span<const std::uint8_t> out) {
                             fuzz::check(out.size() >= kForwardHeaderSize, "a short forwarded datagram");
                         });

    fuzz::Reader input(data, size);
    while (!input.empty()) {
        switch (input.byte() % 7) {
            case 0: {  // any datagram through the relay thread's worker: source(1) length(2) bytes
                const SocketAddress source = source_of(input.byte());
                const auto datagram = input.bytes(input.u16() % (kRelayReceiveBuffer + 1));
                worker.on_datagram(source, datagram);
                break;
            }
            case 1: {  // a datagram in the relay's form: source(1) ticket(1) destination user(1)
                       // passed-on(2) payload length(2) payload
                const SocketAddress source = source_of(input.byte());
                const std::uint8_t t = input.byte() % kTickets;
                const std::uint32_t to = virtual_address_bits(user_number(input.byte()));
                std::vector<std::uint8_t> datagram(kRelayMagic.begin(), kRelayMagic.end());
                const Ticket ticket = ticket_number(t);
                datagram.insert(datagram.end(), ticket.bytes.begin(), ticket.bytes.end());
                const auto passed = input.bytes(2);
                datagram.insert(datagram.end(), passed.begin(), passed.end());
                datagram.resize(22, 0);
                for (int shift = 24; shift >= 0; shift -= 8) {
                    datagram.push_back(static_cast<std::uint8_t>(to >> shift));
                }
                datagram.resize(kRelayMinDatagram, 0);
                const auto payload = input.bytes(input.u16() % 1500);
                datagram.insert(datagram.end(), payload.begin(), payload.end());
                auto result = relay->handle(source, datagram);
                if (result) {
                    fuzz::check(holder[t].has_value(), "a forwarding on a ticket nobody holds");
                    check_forwarding(*result, datagram, *holder[t], *games);
                } else if (datagram.size() > kRelayMaxDatagram) {
                    fuzz::check(result.error() == DropReason::Malformed, "an oversized datagram not malformed");
                } else if (!holder[t]) {
                    fuzz::check(result.error() == DropReason::UnknownTicket, "a revoked ticket still known");
                }
                break;
            }
            case 2: {  // issue: ticket(1) user(1)
                const std::uint8_t t = input.byte() % kTickets;
                const UserId user = user_number(input.byte());
                relay->issue(ticket_number(t), user);
                for (auto& held : holder) {
                    if (held == user) {
                        held.reset();
                    }
                }
                holder[t] = user;
                break;
            }
            case 3: {  // revoke: ticket(1)
                const std::uint8_t t = input.byte() % kTickets;
                relay->revoke(ticket_number(t));
                holder[t].reset();
                break;
            }
            case 4: {  // create a game: user(1) sizes(1)
                const UserId user = user_number(input.byte());
                const std::uint8_t sizes = input.byte();
                GameSettings settings;
                settings.min_size = sizes & 0x0F;
                settings.max_size = sizes >> 4;
                (void)games->create(player_of(user), settings);
                break;
            }
            case 5: {  // quick join or leave: user(1), odd joins
                const std::uint8_t which = input.byte();
                const UserId user = user_number(which >> 1);
                if ((which & 1) != 0) {
                    (void)games->quick_join(player_of(user));
                } else {
                    (void)games->leave(user);
                }
                break;
            }
            default:  // time passes: milliseconds(2), times 16
                clock.advance(std::chrono::milliseconds(std::uint32_t{input.u16()} * 16));
                break;
        }
    }
    return 0;
}
