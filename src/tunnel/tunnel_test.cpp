/*
 * Tests the tunnel's header and routing without a socket or TLS. A scripted stream plays the
 * client and records what the tunnel sets on it, while recording services stand behind four ports
 * and note what reaches them. The fixture collects the log lines, so a test can check a refusal by
 * its exact text and a success by the absence of lines. The last test covers the check for two
 * services on one port.
 */
#include "tunnel/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;

// A stream that hands out the chunks it was given, one per read, and then `after` (0 bytes
// when absent: the client closed). It records every time-out and deadline set on it.
class ScriptedStream final : public TimedStream {
public:
    explicit ScriptedStream(std::vector<std::string> chunks, std::optional<IoError> after = std::nullopt)
        : chunks_(chunks.begin(), chunks.end()), after_(std::move(after)) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        // A script that has run out answers in the same way on every further read, so a header cut
        // short ends in `after` or in end of file.
        if (chunks_.empty()) {
            if (after_) {
                return std::unexpected(*after_);
            }
            return 0;
        }
        std::string& chunk = chunks_.front();
        // A chunk larger than the buffer is handed out in parts: of a 19-byte chunk, a 6-byte read
        // leaves 13 bytes at the front for the next read.
        const std::size_t count = std::min(chunk.size(), buffer.size());
        std::copy_n(chunk.begin(), count, buffer.begin());
        chunk.erase(0, count);
        if (chunk.empty()) {
            chunks_.pop_front();
        }
        return count;
    }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        written += bytes.size();
        return bytes.size();
    }
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> read_timeout,
                                              std::optional<Duration> write_timeout) override {
        if (fail_timeouts) {
            return std::unexpected(IoError{IoKind::Other, "cannot set"});
        }
        timeouts.emplace_back(read_timeout, write_timeout);
        return {};
    }
    // Deadlines are only recorded and no read here runs into one, so a test that needs a time-out
    // scripts it through `after`.
    void set_deadline(std::optional<Instant> deadline) override { deadlines.push_back(deadline); }

    std::deque<std::string> chunks_;
    std::optional<IoError> after_;
    std::vector<std::pair<std::optional<Duration>, std::optional<Duration>>> timeouts;
    std::vector<std::optional<Instant>> deadlines;
    std::size_t written = 0;
    bool fail_timeouts = false;
};

// Records the connection it was handed and what followed the header.
class RecordingService final : public StreamService {
public:
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override {
        served_stream = &stream;
        served_client = client;
        served_connection = connection;
        // One read is enough, because the tests put what follows the header into one chunk shorter
        // than 64 bytes.
        std::array<std::uint8_t, 64> buffer{};
        auto got = stream.read(buffer);
        if (got) {
            rest.assign(buffer.begin(), buffer.begin() + static_cast<long>(*got));
        }
        // Counted even when the read failed, so a test still sees that the service ran.
        ++calls;
    }
    TimedStream* served_stream = nullptr;
    SocketAddress served_client;
    std::uint64_t served_connection = 0;
    std::string rest;
    int calls = 0;
};

// Built from a range, so that a zero byte, as in the header for port 80, stays in the string.
std::string header(std::uint16_t port) {
    const auto bytes = tunnel::header_for(port);
    return std::string(bytes.begin(), bytes.end());
}

class Routing : public ::testing::Test {
protected:
    // The log callback writes to lines, which is declared before routes and so outlives it. The
    // services are declared after routes, but the constructor's body runs once all members exist,
    // so add gets real pointers.
    Routing() : routes([this](std::string_view line) { lines.emplace_back(line); }) {
        routes.add(21841, redirector).add(10901, lobby).add(17552, qos).add(13505, buddy);
    }

    void serve(ScriptedStream& stream) { routes.serve(stream, client, 7); }

    std::vector<std::string> lines;
    TunnelRoutes routes;
    std::shared_ptr<RecordingService> redirector = std::make_shared<RecordingService>();
    std::shared_ptr<RecordingService> lobby = std::make_shared<RecordingService>();
    std::shared_ptr<RecordingService> qos = std::make_shared<RecordingService>();
    std::shared_ptr<RecordingService> buddy = std::make_shared<RecordingService>();
    SocketAddress client{IpAddress::v4({192, 0, 2, 9}), 40000};
};

TEST(TunnelHeader, IsTheMagicAndThePortBigEndian) {
    // The length 6 is given because port 80 is 0x0050: without it that string would end at the
    // zero byte, after four characters. The others follow the same split, so 17552 is 68 * 256 +
    // 144, or 0x44 0x90.
    EXPECT_EQ(header(10901), std::string("VTN1\x2A\x95", 6));
    EXPECT_EQ(header(17552), std::string("VTN1\x44\x90", 6));
    EXPECT_EQ(header(13505), std::string("VTN1\x34\xC1", 6));
    EXPECT_EQ(header(80), std::string("VTN1\x00\x50", 6));
}

TEST_F(Routing, EachPortReachesItsServiceWithTheSameStreamAndConnection) {
    const std::vector<std::pair<std::string, std::shared_ptr<RecordingService>>> cases = {
        {std::string("VTN1\x2A\x95", 6), lobby},
        {std::string("VTN1\x44\x90", 6), qos},
        {std::string("VTN1\x34\xC1", 6), buddy},
        {std::string("VTN1\x55\x51", 6), redirector},
    };
    for (const auto& [bytes, service] : cases) {
        // Header and payload arrive in one chunk, so a tunnel that read too much would show up as
        // bytes missing from rest.
        ScriptedStream stream({bytes + "@dir and more"});
        serve(stream);
        EXPECT_EQ(service->calls, 1);
        EXPECT_EQ(service->served_stream, &stream);
        EXPECT_EQ(service->served_client, client);
        EXPECT_EQ(service->served_connection, 7u);
        // Not a byte past the header is taken by the tunnel.
        EXPECT_EQ(service->rest, "@dir and more");
        EXPECT_EQ(stream.written, 0u);
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(Routing, AHeaderSplitIntoSingleBytesStillRoutes) {
    std::vector<std::string> chunks;
    // Six chunks of one byte force the header to be gathered from six reads, with the payload in a
    // seventh.
    for (const char byte : header(10901)) {
        chunks.emplace_back(1, byte);
    }
    chunks.emplace_back("next");
    ScriptedStream stream(chunks);
    serve(stream);
    EXPECT_EQ(lobby->calls, 1);
    EXPECT_EQ(lobby->rest, "next");
}

TEST_F(Routing, Gives15SecondsForTheHeaderAndThenClearsTheDeadline) {
    ScriptedStream stream({header(10901)});
    // The deadline comes from a clock reading inside serve, so it can only be pinned between a
    // reading before the call and one after it.
    const Instant before = std::chrono::steady_clock::now();
    serve(stream);
    const Instant after = std::chrono::steady_clock::now();
    ASSERT_EQ(stream.timeouts.size(), 1u);
    EXPECT_EQ(stream.timeouts[0].first, Duration(15s));
    EXPECT_EQ(stream.timeouts[0].second, Duration(15s));
    // The first entry is the limit for the header and the second is its removal before the service
    // runs.
    ASSERT_EQ(stream.deadlines.size(), 2u);
    ASSERT_TRUE(stream.deadlines[0]);
    EXPECT_GE(*stream.deadlines[0], before + 15s);
    EXPECT_LE(*stream.deadlines[0], after + 15s);
    EXPECT_FALSE(stream.deadlines[1]);
}

TEST_F(Routing, EveryRefusalIsOneLineAndNoServiceRuns) {
    struct Case {
        std::vector<std::string> chunks;
        std::optional<IoError> after;
        std::string line;
    };
    const std::string who = "[tunnel 7] 192.0.2.9:40000: ";
    // The first row sends eight bytes, of which the six that are read, "HTTP/1", fail the magic;
    // the second shows that letter case counts. Ports 80 and 10902 come in well-formed headers but
    // have no route. The next two rows end after five bytes and after none, and the last one
    // passes on the stream's own error text.
    const std::vector<Case> cases = {
        {{"HTTP/1.1"}, {}, who + "not a tunnel header\n"},
        {{"vtn1\x2A\x95"}, {}, who + "not a tunnel header\n"},
        {{header(80)}, {}, who + "no service on port 80\n"},
        {{header(10902)}, {}, who + "no service on port 10902\n"},
        {{"VTN1\x2A"}, {}, who + "no tunnel header: failed to fill whole buffer\n"},
        {{}, {}, who + "no tunnel header: failed to fill whole buffer\n"},
        {{"VT"}, IoError{IoKind::TimedOut, "connection deadline passed"},
         who + "no tunnel header: connection deadline passed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The rows share one fixture, so the line logged by the row before has to go first.
        lines.clear();
        ScriptedStream stream(c.chunks, c.after);
        serve(stream);
        EXPECT_THAT(lines, ::testing::ElementsAre(c.line));
        EXPECT_EQ(stream.written, 0u);
    }
    EXPECT_EQ(lobby->calls + qos->calls + buddy->calls + redirector->calls, 0);
}

TEST_F(Routing, AFailureToSetTheTimeOutsEndsTheConnection) {
    // The header is valid and has a route, so only the failed time-outs can keep the lobby from
    // being called.
    ScriptedStream stream({header(10901)});
    stream.fail_timeouts = true;
    serve(stream);
    EXPECT_THAT(lines, ::testing::ElementsAre("[tunnel 7] 192.0.2.9:40000: cannot set\n"));
    EXPECT_EQ(lobby->calls, 0);
}

TEST_F(Routing, AddingAPortAgainReplacesItsService) {
    auto replacement = std::make_shared<RecordingService>();
    routes.add(10901, replacement);
    ScriptedStream stream({header(10901)});
    serve(stream);
    EXPECT_EQ(replacement->calls, 1);
    EXPECT_EQ(lobby->calls, 0);
}

TEST(BuildTunnelRoutes, RefusesTwoServicesOnOnePort) {
    // The same service object serves every row, which shows that the port alone decides a clash.
    // Port 17552 comes up again in the third row, and the error names its earlier holder first.
    auto service = std::make_shared<RecordingService>();
    auto clash = build_tunnel_routes({{"redirector", 21841, service},
                                      {"lobby", 17552, service},
                                      {"qos http", 17552, service},
                                      {"buddy", 13505, service}});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "the tunnel cannot route port 17552 to both lobby and qos http");

    auto fine = build_tunnel_routes({{"redirector", 21841, service}, {"lobby", 10901, service}});
    ASSERT_TRUE(fine);
    EXPECT_TRUE((*fine)->routes(21841));
    EXPECT_TRUE((*fine)->routes(10901));
    EXPECT_FALSE((*fine)->routes(17552));
}

}  // namespace
