// The QoS faces of the running server: the HTTP interface on 17552, the probe responder on
// 17553 and the news page, as a game client reaches them.

#include <gtest/gtest.h>

#include <poll.h>

#include "serving.hpp"
#include "support/process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const IpAddress kServer = IpAddress::v4({127, 0, 3, 251});
const IpAddress kClient = IpAddress::v4({127, 0, 3, 252});

std::string http_exchange(const std::string& request) {
    auto socket = connect_tcp(SocketAddress{kServer, 17552}, kClient);
    if (!socket) {
        return "connect failed: " + socket.error().text;
    }
    DeadlineStream stream(std::move(*socket));
    (void)stream.set_timeouts(10s, 10s);
    (void)stream.write_all(request);
    std::string response;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        auto got = stream.read(buffer);
        if (!got || *got == 0) {
            return response;
        }
        response.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

std::uint32_t element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t start = xml.find(open);
    return start == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(xml.substr(start + open.size())));
}

void put_be32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::optional<std::vector<std::uint8_t>> receive_within(const Socket& socket, std::chrono::milliseconds wait) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(2048);
    auto got = receive_from(socket, buffer);
    if (!got) {
        return std::nullopt;
    }
    buffer.resize(got->first);
    return buffer;
}

TEST(QosProgram, HttpRequestThenProbesAndTheNewsPage) {
    TempDir dir;
    ServerProcess server({"serve", "--bind", kServer.to_string(), "--news", "Racing tonight"}, dir.path());
    ASSERT_TRUE(server.wait_for_out("qos listening tcp/127.0.3.251:17552\n")) << server.err();

    const std::string response = http_exchange("GET /qos/qos HTTP/1.1\r\nHost: qos\r\n\r\n");
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    const std::uint32_t id = element(response, "requestid");
    const std::uint32_t secret = element(response, "reqsecret");
    ASSERT_NE(id, 0u) << response;
    ASSERT_NE(secret, 0u) << response;

    auto socket = bind_udp(kClient, 0);
    ASSERT_TRUE(socket);
    for (const std::size_t size : {20u, 64u}) {
        std::vector<std::uint8_t> probe;
        put_be32(probe, 0x11223344);
        put_be32(probe, id);
        put_be32(probe, secret);
        probe.resize(size, 0xEE);
        ASSERT_TRUE(send_to(*socket, probe, SocketAddress{kServer, 17553}));
        auto reply = receive_within(*socket, 2000ms);
        ASSERT_TRUE(reply) << "no answer to a " << size << "-byte probe";
        EXPECT_EQ(reply->size(), size == 20 ? 30u : 28u);
    }
    // A probe with the wrong secret is dropped without a reply.
    std::vector<std::uint8_t> forged;
    put_be32(forged, 1);
    put_be32(forged, id);
    put_be32(forged, secret ^ 1);
    forged.resize(64, 0);
    ASSERT_TRUE(send_to(*socket, forged, SocketAddress{kServer, 17553}));
    EXPECT_FALSE(receive_within(*socket, 300ms));

    const std::string news = http_exchange("GET /news HTTP/1.1\r\nHost: qos\r\n\r\n");
    EXPECT_TRUE(news.starts_with("HTTP/1.1 200 OK\r\n")) << news;
    EXPECT_NE(news.find("Racing tonight"), std::string::npos) << news;

    const std::string unknown = http_exchange("GET /nowhere HTTP/1.1\r\nHost: qos\r\n\r\n");
    EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404 Not Found\r\n")) << unknown;
    // Responses are logged without TLS.
    EXPECT_TRUE(server.wait_for_out("[qos] ", 2s)) << server.out();
}

}  // namespace
