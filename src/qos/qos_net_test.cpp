/*
 * Checks the probe log's limits and text directly, then runs the responder and the firewall
 * listener on real loopback sockets. Here requests are issued by calling the service, not over
 * HTTP. A test starts a thread on a free port, sends it a bad datagram and then a good one from
 * the same socket, and uses the effect of the good one as proof that the bad one was handled. Log
 * lines and recorded sources appear on other threads, so they are polled for.
 */
#include "qos/qos_net.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qos {
namespace {

using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});

// Log lines collected from any thread.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The sink holds its own reference to the lines, so a detached thread can still log after the
// fixture is gone.
Logger collect(const std::shared_ptr<Lines>& into) {
    return [into](std::string_view line) {
        std::lock_guard lock(into->mutex);
        into->lines.emplace_back(line);
    };
}

// Eight bytes, each number most significant byte first: an ID of 0x01020304 starts 1, 2, 3, 4.
std::vector<std::uint8_t> id_and_secret(IssuedRequest request) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t value : {request.id, request.secret}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return bytes;
}

// The marker sits in byte 0 alone, ID and secret fill bytes 4-11, and 0x55 pads the rest. A size
// below 12 would cut into them.
std::vector<std::uint8_t> probe(std::size_t size, IssuedRequest request, std::uint8_t marker) {
    std::vector<std::uint8_t> bytes{marker, 0, 0, 0};
    const auto middle = id_and_secret(request);
    bytes.insert(bytes.end(), middle.begin(), middle.end());
    bytes.resize(size, 0x55);
    return bytes;
}

TEST(QosProbeLog, LogsTheFirstEightOfEachKind) {
    auto lines = std::make_shared<Lines>();
    ProbeLog log(collect(lines));
    const SocketAddress source{kLoopback, 4321};
    std::vector<std::uint8_t> long_datagram(100);
    for (std::size_t i = 0; i < long_datagram.size(); ++i) {
        long_datagram[i] = static_cast<std::uint8_t>(i);
    }
    // Ten calls of each kind leave eight lines of each, 16 in all. The kinds alternate, which
    // shows that each has its own counter.
    for (int i = 0; i < 10; ++i) {
        log.unanswered(source, std::vector<std::uint8_t>{0xAB, 0x0C});
        log.answered(source, std::size_t{30});
    }
    auto seen = lines->snapshot();
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen[0], "probe not answered from 127.0.0.1:4321: 2 bytes ab0c");
    EXPECT_EQ(seen[1], "probe from 127.0.0.1:4321 answered: Ok(30)");

    auto fresh = std::make_shared<Lines>();
    // A new log starts with fresh counters, so these three lines are all written.
    ProbeLog other(collect(fresh));
    other.unanswered(source, long_datagram);
    other.unanswered(source, {});
    other.answered(source, std::unexpected(IoError{IoKind::Other, "Network is unreachable (os error 101)"}));
    std::string hex;
    // The datagram's bytes equal their indexes, so the expected dump is 00 to 3f: the first 64 of
    // its 100 bytes.
    for (int i = 0; i < 64; ++i) {
        hex += fmt::format("{:02x}", i);
    }
    EXPECT_EQ(fresh->snapshot(),
              (std::vector<std::string>{
                  "probe not answered from 127.0.0.1:4321: 100 bytes " + hex,
                  "probe not answered from 127.0.0.1:4321: 0 bytes ",
                  "probe from 127.0.0.1:4321 answered: Network is unreachable (os error 101)",
              }));
}

// Each test has its own service and log. The threads hold shared references to both, which lets
// them outlive the fixture.
class QosUdpThreads : public ::testing::Test {
protected:
    std::shared_ptr<QosService> service =
        std::make_shared<QosService>(QosConfig{kLoopback}, std::make_unique<SystemClock>(), std::make_unique<OsEntropy>());
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::vector<std::thread> threads;

    // The UDP threads block on their sockets for the life of the process, as in the server.
    ~QosUdpThreads() override {
        // A joinable std::thread must not be destroyed, and these never finish, so they are
        // detached.
        for (auto& thread : threads) {
            thread.detach();
        }
    }

    SocketAddress start(bool responder) {
        auto socket = bind_udp(kLoopback, 0);
        EXPECT_TRUE(socket.has_value());
        // The address is read before the socket is moved into its thread.
        const SocketAddress address = socket->local_address().value();
        threads.push_back(responder ? spawn_probe_responder(std::move(*socket), service, collect(lines))
                                    : spawn_firewall_listener(std::move(*socket), service));
        return address;
    }

    static Socket client(IpAddress at = kLoopback) {
        auto socket = bind_udp(at, 0);
        EXPECT_TRUE(socket.has_value());
        EXPECT_TRUE(socket->set_receive_timeout(5s).has_value());
        return std::move(*socket);
    }
};

TEST_F(QosUdpThreads, ResponderAnswersOnlyGoodProbesAndLogsThem) {
    const SocketAddress responder = start(true);
    const IssuedRequest request = service->issue(RequestKind::Qos, kLoopback).value();
    Socket socket = client();
    const SocketAddress self = socket.local_address().value();
    // The ID and secret are right, so only the length of 21 bytes keeps this probe from being
    // answered.
    ASSERT_TRUE(send_to(socket, probe(21, request, 1), responder));
    ASSERT_TRUE(send_to(socket, probe(64, request, 2), responder));

    // The bad probe was handled first, so the first reply is the good one's.
    std::array<std::uint8_t, 64> reply{};
    auto got = receive_from(socket, reply);
    ASSERT_TRUE(got.has_value());
    // A 64-byte probe gets a 28-byte reply, and it must come from the port the probe was sent to.
    EXPECT_EQ(got->first, 28u);
    EXPECT_EQ(got->second, responder);
    EXPECT_EQ(reply[0], 2);
    // Byte 15 is the low byte of the probe count. It is 1, so the rejected probe was not counted.
    EXPECT_EQ(reply[15], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 20, reply.begin() + 26),
              (std::vector<std::uint8_t>{127, 0, 0, 1, static_cast<std::uint8_t>(self.port >> 8),
                                         static_cast<std::uint8_t>(self.port)}));

    // The answered line is logged after the reply was sent; give the thread a moment.
    for (int i = 0; i < 1000 && lines->snapshot().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    auto seen = lines->snapshot();
    ASSERT_EQ(seen.size(), 2u);
    // Marker 1 followed by three zero bytes gives the "01000000" at the start of the dump.
    EXPECT_TRUE(seen[0].starts_with(fmt::format("probe not answered from {}: 21 bytes 01000000", self))) << seen[0];
    EXPECT_EQ(seen[1], fmt::format("probe from {} answered: Ok(28)", self));
}

TEST_F(QosUdpThreads, FirewallListenerRecordsWithoutAnswering) {
    const SocketAddress listener = start(false);
    const IssuedRequest request = service->issue(RequestKind::Firewall, kLoopback).value();
    Socket socket = client();
    // Silence is the expected result here, so the five-second limit is cut to keep the test short.
    ASSERT_TRUE(socket.set_receive_timeout(100ms).has_value());
    auto too_long = id_and_secret(request);
    // Nine bytes with a valid ID and secret, one more than the eight of a good firewall probe.
    too_long.push_back(0);
    ASSERT_TRUE(send_to(socket, too_long, listener));
    ASSERT_TRUE(send_to(socket, id_and_secret(request), listener));
    for (int i = 0; i < 1000 && service->recorded_sources(request.id).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(service->recorded_sources(request.id), std::vector<SocketAddress>{socket.local_address().value()});
    std::array<std::uint8_t, 16> reply{};
    // The recorded source shows that the listener has handled the good probe, so the read now has
    // to time out.
    EXPECT_FALSE(receive_from(socket, reply).has_value());
}

}  // namespace
}  // namespace qos
