/*
 * Runs QosService against a fake clock and fake entropy, so expiry, drawn IDs and failures happen
 * exactly when a test asks for them. Helpers build raw probe datagrams from an issued request, and
 * the tests compare replies byte by byte or read the table through its diagnostic calls. Each test
 * gets a new fixture, so no request or clock change carries over to another.
 */
#include "qos/qos_service.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qos {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The two addresses differ only in the last byte, so a comparison that skipped it would let kOther
// pass as the client.
const IpAddress kClient = IpAddress::v4({10, 1, 2, 3});
const IpAddress kOther = IpAddress::v4({10, 1, 2, 4});
// Port 40000 is 0x9C40, which shows up as 0x9C, 0x40 in the expected replies.
const SocketAddress kSource{kClient, 40000};

// Only the public address is given; the ports keep their defaults, so the XML test expects 17553.
QosConfig config() { return QosConfig{IpAddress::v4({203, 0, 113, 7})}; }

// Encodes big-endian without the service's own helpers, so a byte order mistake there would show
// up as a mismatch.
std::vector<std::uint8_t> be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A probe whose ignored bytes are 0xEE, so that a reply copying them shows.
std::vector<std::uint8_t> probe(std::size_t size, IssuedRequest request) {
    std::vector<std::uint8_t> bytes(size, 0xEE);
    const std::array<std::uint8_t, 4> head{0xA1, 0xA2, 0xA3, 0xA4};
    const std::array<std::uint8_t, 4> tail{0xB1, 0xB2, 0xB3, 0xB4};
    // The fields reach up to byte 19, so a shorter probe is left as plain filler instead of being
    // written past its end.
    if (size >= 20) {
        std::copy(head.begin(), head.end(), bytes.begin());
        auto id = be32(request.id);
        auto secret = be32(request.secret);
        std::copy(id.begin(), id.end(), bytes.begin() + 4);
        std::copy(secret.begin(), secret.end(), bytes.begin() + 8);
        // Bytes 12 to 15 stay 0xEE, as does everything from byte 20 on in a longer probe.
        std::copy(tail.begin(), tail.end(), bytes.begin() + 16);
    }
    return bytes;
}

// Eight bytes, the ID and then the secret, with no leading bytes to echo as a QoS probe has.
std::vector<std::uint8_t> firewall_probe(IssuedRequest request) {
    auto bytes = be32(request.id);
    auto secret = be32(request.secret);
    bytes.insert(bytes.end(), secret.begin(), secret.end());
    return bytes;
}

// The service owns boxed copies of the fakes while the test keeps the originals. They share state,
// so queueing bytes or advancing the clock here takes effect inside the service.
class QosServiceTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeEntropy entropy;
    // Must be declared after the fakes, because members are initialized in declaration order and
    // this initializer uses both.
    QosService service{config(), clock.boxed(), entropy.boxed()};

    IssuedRequest issue(RequestKind kind = RequestKind::Qos, IpAddress client = kClient) {
        auto issued = service.issue(kind, client);
        EXPECT_TRUE(issued.has_value());
        // If issuing fails, the expectation above records it and the test goes on with a zero
        // request, which the service never issues.
        return issued.value_or(IssuedRequest{});
    }
};

// Masking with 0x7F turns 0x92 into 0x12 and 0xFF into 0x7F, and the other six bytes pass through
// unchanged.
TEST_F(QosServiceTest, IssueClearsTheTopBitOfIdAndSecret) {
    const std::array<std::uint8_t, 8> draw{0x92, 0x34, 0x56, 0x78, 0xFF, 0x00, 0x00, 0x01};
    entropy.queue(draw);
    EXPECT_EQ(issue(), (IssuedRequest{0x12345678, 0x7F000001}));
}

TEST_F(QosServiceTest, IssueDrawsAgainForZeroOrUsedValues) {
    const std::array<std::uint8_t, 8> first{0, 0, 0, 9, 0, 0, 0, 5};
    entropy.queue(first);
    ASSERT_EQ(issue(), (IssuedRequest{9, 5}));
    // Four draws of eight bytes each: the first three are refused for different reasons, so the
    // request must come from the fourth.
    const std::array<std::uint8_t, 32> draws{
        0x80, 0, 0, 0, 0, 0, 0, 1,     // the ID is zero once its top bit is cleared
        0, 0, 0, 1, 0x80, 0, 0, 0,     // the secret is zero
        0x80, 0, 0, 9, 0, 0, 0, 6,     // ID 9 is in use
        0, 0, 0, 10, 0, 0, 0, 7,
    };
    entropy.queue(draws);
    EXPECT_EQ(issue(), (IssuedRequest{10, 7}));
}

TEST_F(QosServiceTest, IssueGivesUpAfterSixteenDraws) {
    // Sixteen draws of eight zero bytes all fail on the zero ID. The usable draw behind them would
    // be the seventeenth.
    std::vector<std::uint8_t> draws(16 * 8, 0);
    const std::array<std::uint8_t, 8> good{0, 0, 0, 3, 0, 0, 0, 4};
    draws.insert(draws.end(), good.begin(), good.end());
    entropy.queue(draws);
    auto failed = service.issue(RequestKind::Qos, kClient);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "no unused request id found");
    EXPECT_EQ(service.request_count(), 0u);
    // The seventeenth draw was not taken by the failed issue.
    EXPECT_EQ(issue(), (IssuedRequest{3, 4}));
}

// The error must come through with its text intact, and since the draw precedes both insertions,
// nothing may be left in the table.
TEST_F(QosServiceTest, IssuePassesOnTheEntropyError) {
    entropy.fail_next(IoError{IoKind::UnexpectedEof, "device ran dry"});
    auto failed = service.issue(RequestKind::Firewall, kClient);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "device ran dry");
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(QosServiceTest, ShortProbeGetsThirtyByteReply) {
    const IssuedRequest request{0x01020304, 0x05060708};
    entropy.queue(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(issue(), request);
    // Port 0xC351 has two different bytes, so swapping them in the reply would be noticed.
    auto reply = service.answer_probe(SocketAddress{kClient, 0xC351}, probe(20, request));
    // Bytes 4 to 15 must be zero: a short probe gets neither its ID and secret nor an answered
    // count back, and 0xEE here would mean filler had been copied. The address follows at byte 20,
    // the port at byte 24 and four zeros at the end.
    const std::vector<std::uint8_t> expected{0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0xB1, 0xB2, 0xB3, 0xB4, 10, 1, 2, 3, 0xC3, 0x51, 0, 0, 0, 0};
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, expected);
}

TEST_F(QosServiceTest, FullProbesCountTheirAnswersUpToFour) {
    const IssuedRequest request = issue();
    const auto id = be32(request.id);
    const auto secret = be32(request.secret);
    // The repeated 4 is the fifth probe, which still gets a reply although its count no longer
    // rises.
    for (std::uint8_t count : {1, 2, 3, 4, 4}) {
        auto reply = service.answer_probe(kSource, probe(64, request));
        ASSERT_TRUE(reply.has_value());
        std::vector<std::uint8_t> expected{0xA1, 0xA2, 0xA3, 0xA4};
        expected.insert(expected.end(), id.begin(), id.end());
        expected.insert(expected.end(), secret.begin(), secret.end());
        // Completes the 28 bytes: the count in the last byte of its group of four, the echoed
        // tail, the client address, port 40000 and two zeros.
        expected.insert(expected.end(), {0, 0, 0, count, 0xB1, 0xB2, 0xB3, 0xB4, 10, 1, 2, 3, 0x9C, 0x40, 0, 0});
        EXPECT_EQ(*reply, expected) << int{count};
    }
}

TEST_F(QosServiceTest, SixtyFifthProbeIsNotAnswered) {
    const IssuedRequest request = issue();
    // The loop alternates sizes, 32 short and 32 full, which together use up the allowance of 64.
    for (int i = 0; i < 64; ++i) {
        // Short probes count against the 64 as well, without raising the answered count.
        ASSERT_TRUE(service.answer_probe(kSource, probe(i % 2 == 0 ? 20 : 64, request))) << i;
    }
    EXPECT_FALSE(service.answer_probe(kSource, probe(64, request)));
    EXPECT_FALSE(service.answer_probe(kSource, probe(20, request)));
}

// Each case departs from a good probe in one respect, so a missing check would let that case
// through.
TEST_F(QosServiceTest, RefusedProbesGetNoReply) {
    const IssuedRequest request = issue();
    const IssuedRequest firewall = issue(RequestKind::Firewall);
    // Keeps the same address bytes and changes only the flag, so the refusal cannot come from a
    // different address.
    IpAddress v6 = kClient;
    v6.v6 = true;
    struct Case {
        const char* what;
        SocketAddress source;
        std::vector<std::uint8_t> datagram;
    };
    const Case cases[] = {
        {"empty", kSource, {}},
        {"19 bytes", kSource, probe(19, request)},
        {"21 bytes", kSource, probe(21, request)},
        {"63 bytes", kSource, probe(63, request)},
        {"65 bytes", kSource, probe(65, request)},
        {"wrong secret", kSource, probe(64, {request.id, request.secret ^ 1})},
        {"unknown id", kSource, probe(64, {request.id ^ 1, request.secret})},
        {"another address", {kOther, kSource.port}, probe(64, request)},
        {"IPv6 source", {v6, kSource.port}, probe(64, request)},
        {"firewall request", kSource, probe(64, firewall)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(service.answer_probe(c.source, c.datagram)) << c.what;
    }
    // None of them used up a probe or raised the count.
    auto reply = service.answer_probe(SocketAddress{kClient, 1}, probe(64, request));
    ASSERT_TRUE(reply.has_value());
    // One full probe has now been answered, so the count is 1; a refused 64-byte case that had
    // counted would make it higher.
    EXPECT_EQ((*reply)[15], 1);
}

TEST_F(QosServiceTest, RequestsDieAtSixtySeconds) {
    const IssuedRequest qos_request = issue();
    const IssuedRequest firewall = issue(RequestKind::Firewall);
    // Stops at 59.999 seconds, the last millisecond in which both requests are alive.
    clock.advance(seconds(60) - milliseconds(1));
    EXPECT_TRUE(service.answer_probe(kSource, probe(64, qos_request)));
    service.record_firewall_probe(kSource, firewall_probe(firewall));
    EXPECT_EQ(service.recorded_sources(firewall.id).size(), 1u);

    // Now exactly 60 seconds have passed, which already counts as expired.
    clock.advance(milliseconds(1));
    EXPECT_FALSE(service.answer_probe(kSource, probe(64, qos_request)));
    // Uses a new port, so recording it would raise the count to 2; a repeated source would hide
    // the mistake.
    service.record_firewall_probe(SocketAddress{kClient, 2}, firewall_probe(firewall));
    EXPECT_EQ(service.recorded_sources(firewall.id).size(), 1u);
    EXPECT_FALSE(service.firetype(kClient, firewall.id, firewall.secret, kSource));

    // The next issue sweeps both stale requests away.
    EXPECT_EQ(service.request_count(), 2u);
    issue();
    EXPECT_EQ(service.request_count(), 1u);
}

// Filling the table takes 4.096 seconds of fake time, far below the lifetime, so the one request
// that disappears was evicted and not swept.
TEST_F(QosServiceTest, TheOldestRequestIsEvictedAtTheLimit) {
    std::vector<IssuedRequest> issued;
    for (std::size_t i = 0; i < kMaxRequests; ++i) {
        issued.push_back(issue());
        clock.advance(milliseconds(1));
    }
    ASSERT_EQ(service.request_count(), kMaxRequests);
    const IssuedRequest newest = issue();
    EXPECT_EQ(service.request_count(), kMaxRequests);
    EXPECT_FALSE(service.answer_probe(kSource, probe(20, issued[0])));
    // The second oldest must survive, which shows that one extra issue evicts just one request.
    EXPECT_TRUE(service.answer_probe(kSource, probe(20, issued[1])));
    EXPECT_TRUE(service.answer_probe(kSource, probe(20, newest)));
}

// With the clock still, every request has the same instant and only the serial orders them.
// Issuing 4098 must therefore evict the first two and keep the third.
TEST_F(QosServiceTest, EvictionFollowsIssueOrderWhenTheClockStandsStill) {
    std::vector<IssuedRequest> issued;
    for (std::size_t i = 0; i < kMaxRequests + 2; ++i) {
        issued.push_back(issue());
    }
    EXPECT_EQ(service.request_count(), kMaxRequests);
    EXPECT_FALSE(service.answer_probe(kSource, probe(20, issued[0])));
    EXPECT_FALSE(service.answer_probe(kSource, probe(20, issued[1])));
    EXPECT_TRUE(service.answer_probe(kSource, probe(20, issued[2])));
}

TEST_F(QosServiceTest, FirewallProbesRecordAtMostFourDistinctSources) {
    const IssuedRequest request = issue(RequestKind::Firewall);
    std::vector<SocketAddress> expected;
    // Ports 5001 to 5004 fill the four places. Port 5005 is the fifth distinct source and is
    // ignored.
    for (std::uint16_t port = 5001; port <= 5005; ++port) {
        service.record_firewall_probe(SocketAddress{kClient, port}, firewall_probe(request));
        // A source seen before is not recorded twice.
        service.record_firewall_probe(SocketAddress{kClient, 5001}, firewall_probe(request));
        if (port <= 5004) {
            expected.push_back(SocketAddress{kClient, port});
        }
    }
    EXPECT_EQ(service.recorded_sources(request.id), expected);
    // Port 5005 did send a probe but was not recorded, so reporting it gives 2 rather than 1.
    EXPECT_EQ(service.firetype(kClient, request.id, request.secret, SocketAddress{kClient, 5005}), 2);
}

// Each datagram breaks one rule: nine bytes, seven bytes, a wrong secret, another client and a
// request of the other kind.
TEST_F(QosServiceTest, IgnoredFirewallProbes) {
    const IssuedRequest request = issue(RequestKind::Firewall);
    const IssuedRequest qos_request = issue(RequestKind::Qos);
    auto long_probe = firewall_probe(request);
    long_probe.push_back(0);
    auto short_probe = firewall_probe(request);
    short_probe.pop_back();
    service.record_firewall_probe(kSource, long_probe);
    service.record_firewall_probe(kSource, short_probe);
    service.record_firewall_probe(kSource, firewall_probe({request.id, request.secret + 1}));
    service.record_firewall_probe(SocketAddress{kOther, kSource.port}, firewall_probe(request));
    service.record_firewall_probe(kSource, firewall_probe(qos_request));
    EXPECT_TRUE(service.recorded_sources(request.id).empty());
    EXPECT_TRUE(service.recorded_sources(qos_request.id).empty());
}

TEST_F(QosServiceTest, FiretypeVerdicts) {
    const SocketAddress probed{kClient, 6000};
    struct Case {
        const char* what;
        bool probe;
        std::optional<SocketAddress> reported;
        int type;
    };
    // With no probes the verdict is 0 even though an address is reported, so that check has to
    // come first. Otherwise address and port must both match for a 1.
    const Case cases[] = {
        {"no probes", false, probed, 0},
        {"reported source was seen", true, probed, 1},
        {"reported port differs", true, SocketAddress{kClient, 6001}, 2},
        {"reported address differs", true, SocketAddress{kOther, 6000}, 2},
        {"nothing reported", true, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // Every case needs its own request, because a verdict uses the request up.
        const IssuedRequest request = issue(RequestKind::Firewall);
        if (c.probe) {
            service.record_firewall_probe(probed, firewall_probe(request));
        }
        EXPECT_EQ(service.firetype(kClient, request.id, request.secret, c.reported), c.type) << c.what;
        // The verdict is given once.
        EXPECT_FALSE(service.firetype(kClient, request.id, request.secret, c.reported)) << c.what;
    }
    // The clock never moved, so the table is empty because the verdicts removed the requests, not
    // because they expired.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(QosServiceTest, FiretypeRefusalsKeepTheRequest) {
    const IssuedRequest request = issue(RequestKind::Firewall);
    const IssuedRequest qos_request = issue(RequestKind::Qos);
    EXPECT_FALSE(service.firetype(kClient, request.id, request.secret + 1, std::nullopt));
    EXPECT_FALSE(service.firetype(kOther, request.id, request.secret, std::nullopt));
    // ID, secret and client are all right here; only the kind is wrong.
    EXPECT_FALSE(service.firetype(kClient, qos_request.id, qos_request.secret, std::nullopt));
    // A verdict of 0 shows that the refusals above left the request in place.
    EXPECT_EQ(service.firetype(kClient, request.id, request.secret, std::nullopt), 0);
}

TEST(QosXml, Documents) {
    EXPECT_EQ(qos_xml(123, 456, config()),
              "<qos>\n<numprobes>4</numprobes>\n<probesize>64</probesize>\n<qosport>17553</qosport>\n"
              "<requestid>123</requestid>\n<reqsecret>456</reqsecret>\n</qos>\n");
    QosConfig moved = config();
    // Two different ports reveal a swap between the first and the second.
    moved.firewall_port_one = 1;
    moved.firewall_port_two = 2;
    // 2147483647 is the largest ID the service can issue, as the top bit is cleared.
    EXPECT_EQ(firewall_xml(2147483647, 1, moved),
              "<firewall>\n<ipone>203.0.113.7</ipone>\n<iptwo>203.0.113.7</iptwo>\n<portone>1</portone>\n"
              "<porttwo>2</porttwo>\n<requestid>2147483647</requestid>\n<reqsecret>1</reqsecret>\n</firewall>\n");
    EXPECT_EQ(firetype_xml(2), "<firetype>\n<firetype>2</firetype>\n</firetype>\n");
}

}  // namespace
}  // namespace qos
