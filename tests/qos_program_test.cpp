// The QoS faces of the running server: the HTTP interface on 17552, the probe responder on
// 17553 and the news page, as a game client reaches them. Uses 127.0.3.251 and 127.0.3.252.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>

#include "serving.hpp"
#include "support/process.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const IpAddress kServer = IpAddress::v4({127, 0, 3, 251});
const IpAddress kClient = IpAddress::v4({127, 0, 3, 252});

// Sends one request on a new connection and collects the answer until the server closes it, so the
// caller gets head and body as one string. A failed connect comes back as text too, which makes
// the caller's comparison fail with the reason in view.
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
        // A read error, a timeout included, ends the loop just as the end of the stream does, so
        // whatever arrived before it is still returned.
        if (!got || *got == 0) {
            return response;
        }
        response.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

// Reads the number right after the opening tag; stoul stops at the first non-digit, so
// "<requestid>12</requestid>" gives 12. A missing tag gives 0, but a tag with no number after it
// makes stoul throw.
std::uint32_t element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t start = xml.find(open);
    return start == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(xml.substr(start + open.size())));
}

// Appends the value most significant byte first: 0x11223344 becomes 11 22 33 44.
void put_be32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Polls before reading, so a missing datagram costs at most the given wait instead of blocking the
// test. A wait of 0 ms only looks at what is already queued.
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

// The response head as the "  -> " log line shows it: up to the blank line, each run of white
// space one space.
std::string logged_head(const std::string& response) {
    // Without a blank line, find gives npos and substr keeps the whole response.
    const std::string head = response.substr(0, response.find("\r\n\r\n"));
    std::string line;
    for (char c : head) {
        const bool space = c == ' ' || c == '\r' || c == '\n' || c == '\t';
        if (!space) {
            // A run adds a space only if the line does not already end in one, so the CR LF
            // between two headers becomes a single space.
            line.push_back(c);
        } else if (line.empty() || line.back() != ' ') {
            line.push_back(' ');
        }
    }
    return line;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        text += fmt::format("{:02x}", b);
    }
    return text;
}

// Each step waits for the line it must log before the next one starts, so the whole log after
// start-up has one order and is compared at the end, line for line.
TEST(QosProgram, HttpRequestThenProbesAndTheNewsPage) {
    TempDir dir;
    ServerProcess server({"serve", "--bind", kServer.to_string(), "--news", "Racing tonight"}, dir.path());
    // The ready line is start-up's last, after every listener and the control socket: "ready: N
    // listeners up, " and what --version prints.
    const std::string version = run_server({"--version"}).out;
    ASSERT_TRUE(server.wait_for_out(" listeners up, " + version, 30s)) << server.out() << server.err();
    const std::size_t log_start = server.out().size();
    std::string log;
    const auto expect_logged = [&](const std::string& lines) {
        log += lines;
        return server.wait_for_out(log, 30s);
    };

    const std::string response = http_exchange("GET /qos/qos HTTP/1.1\r\nHost: qos\r\n\r\n");
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")) << response;
    const std::uint32_t id = element(response, "requestid");
    const std::uint32_t secret = element(response, "reqsecret");
    ASSERT_NE(id, 0u) << response;
    ASSERT_NE(secret, 0u) << response;
    ASSERT_TRUE(expect_logged("[qos] Qos GET /qos/qos HTTP/1.1\n[qos]   -> " + logged_head(response) + "\n"))
        << server.out();

    auto socket = bind_udp(kClient, 0);
    ASSERT_TRUE(socket);
    const auto self = socket->local_address();
    ASSERT_TRUE(self);
    for (const std::size_t size : {20u, 64u}) {
        std::vector<std::uint8_t> probe;
        put_be32(probe, 0x11223344);
        put_be32(probe, id);
        put_be32(probe, secret);
        probe.resize(size, 0xEE);
        ASSERT_TRUE(send_to(*socket, probe, SocketAddress{kServer, 17553}));
        auto reply = receive_within(*socket, 30000ms);
        ASSERT_TRUE(reply) << "no answer to a " << size << "-byte probe";
        EXPECT_EQ(reply->size(), size == 20 ? 30u : 28u);
        ASSERT_TRUE(expect_logged(fmt::format("[qos] probe from {} answered: Ok({})\n", self->to_string(),
                                              reply->size())))
            << server.out();
    }
    // A probe with the wrong secret is dropped without a reply, and logged with its bytes.
    std::vector<std::uint8_t> forged;
    put_be32(forged, 1);
    put_be32(forged, id);
    put_be32(forged, secret ^ 1);
    forged.resize(64, 0);
    ASSERT_TRUE(send_to(*socket, forged, SocketAddress{kServer, 17553}));
    ASSERT_TRUE(expect_logged(fmt::format("[qos] probe not answered from {}: 64 bytes {}\n", self->to_string(),
                                          hex_of(forged))))
        << server.out();
    EXPECT_FALSE(receive_within(*socket, 0ms));

    const std::string news = http_exchange("GET /news HTTP/1.1\r\nHost: qos\r\n\r\n");
    EXPECT_EQ(news,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\n%}Racing tonight%{");
    ASSERT_TRUE(expect_logged("[qos] News GET /news HTTP/1.1\n"
                              "[qos]   -> HTTP/1.1 200 OK Content-Type: text/plain; charset=utf-8 "
                              "Content-Length: 18 Connection: close\n"))
        << server.out();

    const std::string unknown = http_exchange("GET /nowhere HTTP/1.1\r\nHost: qos\r\n\r\n");
    EXPECT_EQ(unknown, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(expect_logged("[qos] rejected: unknown path\n"
                              "[qos]   -> HTTP/1.1 404 Not Found Content-Length: 0 Connection: close\n"))
        << server.out();

    EXPECT_EQ(server.out().substr(log_start), log);
    EXPECT_EQ(server.err(), "");
}

}  // namespace
