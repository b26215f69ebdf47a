/*
 * Checks the byte layouts of the tunnel header, relay datagrams and QoS probes against literal
 * bytes, and the readers against short or altered input. No sockets are opened: the answers are
 * built in memory.
 */
#include "client/datagrams.hpp"

#include <gtest/gtest.h>

#include "client/tls_transport.hpp"

namespace game_client {
namespace {

TEST(ClientTunnelHeader, NamesTheInnerPortBigEndian) {
    // 10901 = 0x2A95: the lobby's default port.
    EXPECT_EQ(tunnel_header(10901), (std::array<std::uint8_t, 6>{'V', 'T', 'N', '1', 0x2A, 0x95}));
    // The low bytes here, 0x90 and 0xC1, have their top bit set, so a sign slip in the split would
    // show: 0x44 * 256 + 0x90 = 17552.
    EXPECT_EQ(tunnel_header(17552), (std::array<std::uint8_t, 6>{'V', 'T', 'N', '1', 0x44, 0x90}));
    EXPECT_EQ(tunnel_header(13505), (std::array<std::uint8_t, 6>{'V', 'T', 'N', '1', 0x34, 0xC1}));
}

TEST(RelayDatagram, CarriesTicketValueAndDestinationInTheirPlaces) {
    Ticket ticket{};
    for (std::size_t i = 0; i < ticket.size(); ++i) {
        // Sixteen different bytes, so a shifted or reordered ticket cannot compare equal.
        ticket[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const std::vector<std::uint8_t> payload{'h', 'i'};
    const auto datagram = relay_datagram(ticket, {0x12, 0x34}, virtual_address_bytes(5), payload);
    // The 28 header bytes and the two of the payload.
    ASSERT_EQ(datagram.size(), 30u);
    EXPECT_EQ(std::string(datagram.begin(), datagram.begin() + 4), "VRY1");
    EXPECT_TRUE(std::equal(ticket.begin(), ticket.end(), datagram.begin() + 4));
    EXPECT_EQ(datagram[20], 0x12);
    EXPECT_EQ(datagram[21], 0x34);
    EXPECT_EQ((std::vector<std::uint8_t>(datagram.begin() + 22, datagram.begin() + 26)),
              (std::vector<std::uint8_t>{100, 64, 0, 5}));
    EXPECT_EQ((std::vector<std::uint8_t>(datagram.begin() + 28, datagram.end())), payload);
}

TEST(ClientVirtualAddress, KeepsTheLow22BitsOfTheUser) {
    EXPECT_EQ(virtual_address(1), "100.64.0.1");
    EXPECT_EQ(virtual_address(0x3FFFFF), "100.127.255.255");
    // Bit 22 is cut off, which leaves user 1's address.
    EXPECT_EQ(virtual_address(0x400001), "100.64.0.1");
}

TEST(Forwarded, ParsesTheRelaysHeaderAndRefusesShortOrForeignDatagrams) {
    const std::vector<std::uint8_t> datagram{'V', 'R', 'Y', '1', 100, 64, 0, 9, 0xAB, 0xCD, 'x'};
    const auto forwarded = parse_forwarded(datagram);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->from, (std::array<std::uint8_t, 4>{100, 64, 0, 9}));
    EXPECT_EQ(forwarded->value, (std::array<std::uint8_t, 2>{0xAB, 0xCD}));
    EXPECT_EQ(forwarded->payload, std::vector<std::uint8_t>{'x'});
    // Nine bytes is one short of the header, though the magic is intact.
    EXPECT_FALSE(parse_forwarded(std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 9)));
    auto foreign = datagram;
    // Only the last magic byte changes, so all four have to be compared.
    foreign[3] = '2';
    EXPECT_FALSE(parse_forwarded(foreign));
}

TEST(QosProbe, AnswerGivesBackTheMarkCountAndTheSourceSeen) {
    const auto probe = qos_probe(0x01020304, 0x0A0B0C0D, 7);
    ASSERT_EQ(probe.size(), 64u);
    // The responder's answer: bytes 0-11 and 16-19 of the probe, the count, the source.
    std::vector<std::uint8_t> answer(probe.begin(), probe.begin() + 20);
    // The probe leaves byte 15 zero, so a count of 3 can only come from here.
    answer[15] = 3;
    for (const std::uint8_t byte : {127, 0, 0, 1, 0x1F, 0x90, 0, 0}) {
        answer.push_back(byte);
    }
    const auto parsed = parse_probe_answer(answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->mark, 7u);
    EXPECT_EQ(parsed->request_id, 0x01020304u);
    EXPECT_EQ(parsed->secret, 0x0A0B0C0Du);
    EXPECT_EQ(parsed->answered, 3);
    EXPECT_EQ(parsed->seen_from.to_string(), "127.0.0.1:8080");
    // At 27 bytes the fields that are read are still there; the exact length alone refuses it.
    answer.pop_back();
    EXPECT_FALSE(parse_probe_answer(answer));
}

}  // namespace
}  // namespace game_client
