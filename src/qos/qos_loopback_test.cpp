// The QoS services over real loopback sockets, wired as the server wires them: the HTTP
// interface behind a plain listener and the three UDP threads, all on ephemeral ports.

#include <gtest/gtest.h>

#include <mutex>

#include "qos/qos_http.hpp"
#include "qos/qos_net.hpp"
#include "qos/qos_service.hpp"
#include "serving.hpp"

namespace qos {
namespace {

using namespace std::chrono_literals;

// The server sockets bind to this address and UDP clients use it by default, so a request is tied
// to it unless a test passes another source.
const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});
// Probes and queries from here are foreign to requests issued to 127.0.0.1.
const IpAddress kForeign = IpAddress::v4({127, 0, 3, 21});
const std::string kNewsPage = "%}Racing tonight at eight.\n%{";

// Server threads append through the logging callback while the test reads, so both sides take the
// mutex.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    // Returns a copy, so a test can search the lines without the lock while threads go on logging.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Most significant byte first, whatever the host's own order: 301 is 0x0000012D and gives {0, 0,
// 1, 45}.
std::vector<std::uint8_t> be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::vector<std::uint8_t> be16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Joins the parts in the order given, so an expected datagram can be written field by field.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The decimal number in <name>...</name>.
std::uint32_t element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t start = xml.find(open);
    // The 0 returned here lies outside the range that issue() accepts, so its checks fail as well.
    if (start == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in " << xml;
        return 0;
    }
    // stoul stops at the first character that is not a digit, so the closing tag need not be
    // found: "57</requestid>" gives 57. Text with no number at its start makes it throw.
    return static_cast<std::uint32_t>(std::stoul(xml.substr(start + open.size())));
}

// The marker a reply echoes from its probe.
std::uint32_t marker_of(const std::vector<std::uint8_t>& reply) {
    // A reply that timed out arrives here as an empty vector. It yields 0, which none of the tests
    // send as a marker.
    if (reply.size() < 4) {
        return 0;
    }
    return (std::uint32_t{reply[0]} << 24) | (std::uint32_t{reply[1]} << 16) | (std::uint32_t{reply[2]} << 8) |
           std::uint32_t{reply[3]};
}

// The client's probe: a marker in bytes 0-3 that the reply echoes, another in bytes 16-19.
std::vector<std::uint8_t> probe(std::size_t size, IssuedRequest request, std::uint32_t marker) {
    // The five fields fill exactly 20 bytes: marker, ID, secret, filler, inverted marker. The
    // filler in bytes 12-15 must not come back, since replies carry zeros or a count there.
    auto bytes = concat({be32(marker), be32(request.id), be32(request.secret), be32(0xEEEEEEEE), be32(~marker)});
    // Size 20 leaves the fields as they are, and 64 appends 44 bytes of padding. A size below 20
    // would cut fields off.
    bytes.resize(size, 0xEE);
    return bytes;
}

// Each test gets its own service, log and set of four threads. The threads share one service, so a
// request issued over HTTP is known to the UDP side.
class QosLoopback : public ::testing::Test {
protected:
    // Shared ownership matters here: the detached threads keep logging after the fixture is
    // destroyed, and the callback's copy of the pointer keeps the lines alive.
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<QosService> service;
    SocketAddress http_address;
    SocketAddress probe_address;
    SocketAddress firewall_one;
    SocketAddress firewall_two;
    std::vector<std::thread> threads;

    void SetUp() override {
        const Logger log = [lines = lines](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->lines.emplace_back(line);
        };
        // Port 0 lets the system pick a free port, so tests do not collide. The sockets are bound
        // before the service is built because its configuration names the chosen ports.
        Socket probes = bind_udp(kLoopback, 0).value();
        Socket one = bind_udp(kLoopback, 0).value();
        Socket two = bind_udp(kLoopback, 0).value();
        Socket listener = bind_tcp_listener(kLoopback, 0).value();
        // The addresses have to be read now, because the sockets are moved into their threads
        // below.
        probe_address = probes.local_address().value();
        firewall_one = one.local_address().value();
        firewall_two = two.local_address().value();
        http_address = listener.local_address().value();

        const QosConfig config{kLoopback, firewall_one.port, firewall_two.port, probe_address.port};
        service = std::make_shared<QosService>(config, std::make_unique<SystemClock>(), std::make_unique<OsEntropy>());
        threads.push_back(spawn_probe_responder(std::move(probes), service, log));
        threads.push_back(spawn_firewall_listener(std::move(one), service));
        threads.push_back(spawn_firewall_listener(std::move(two), service));
        auto http = std::make_shared<QosHttpService>(service, kNewsPage, log, true);
        threads.push_back(spawn_plain_listener("qos", std::move(listener), ListenerLimits(1024, 16), http));
    }

    // The listener and the UDP threads serve for the life of the process, as in the server.
    void TearDown() override {
        // Destroying a std::thread that is still joinable terminates the process, and joining
        // these would never return.
        for (auto& thread : threads) {
            thread.detach();
        }
    }

    // Sends the request, then reads until the server closes the connection.
    std::string exchange(std::string_view request, std::optional<IpAddress> from = std::nullopt) {
        auto socket = connect_tcp(http_address, from);
        // EXPECT is used with an explicit return because gtest's ASSERT macros work only in
        // functions that return void.
        EXPECT_TRUE(socket.has_value());
        if (!socket) {
            return {};
        }
        DeadlineStream stream(std::move(*socket));
        // The time-outs turn a server that never answers or never closes into a failure instead of
        // a hang.
        EXPECT_TRUE(stream.set_timeouts(10s, 10s).has_value());
        EXPECT_TRUE(stream.write_all(request).has_value());
        std::string response;
        std::array<std::uint8_t, 1024> buffer{};
        for (;;) {
            auto got = stream.read(buffer);
            EXPECT_TRUE(got.has_value()) << got.error().text;
            // Zero bytes mean the server has closed. After a read error the text received so far
            // is returned, with the failure already recorded.
            if (!got || *got == 0) {
                return response;
            }
            response.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
    }

    std::string get(std::string_view target, std::optional<IpAddress> from = std::nullopt) {
        return exchange(fmt::format("GET {} HTTP/1.1\r\nHost: qos\r\n\r\n", target), from);
    }

    // Issues a request over HTTP and checks the whole response against the document.
    IssuedRequest issue(RequestKind kind, std::optional<IpAddress> from = std::nullopt) {
        const bool qos = kind == RequestKind::Qos;
        const std::string response = get(qos ? "/qos/qos?vers=2&qtyp=1" : "/qos/firewall?vers=2", from);
        // The body starts four bytes after the blank line's position: found at 100, it starts at
        // 104. Without a blank line, npos + 4 wraps round to 3, and min keeps the offset within a
        // shorter response so that substr cannot throw.
        const std::string body = response.substr(std::min(response.find("\r\n\r\n") + 4, response.size()));
        const IssuedRequest request{element(body, "requestid"), element(body, "reqsecret")};
        // Both numbers must be nonzero and fit a positive signed 32-bit integer.
        EXPECT_GE(request.id, 1u);
        EXPECT_LE(request.id, 0x7FFFFFFFu);
        EXPECT_GE(request.secret, 1u);
        EXPECT_LE(request.secret, 0x7FFFFFFFu);
        const auto& config = service->config();
        // The expected response is rebuilt from the two parsed numbers, so the status line,
        // headers and all the other XML are compared exactly.
        EXPECT_EQ(response, xml_response(qos ? qos_xml(request.id, request.secret, config)
                                             : firewall_xml(request.id, request.secret, config)));
        return request;
    }

    static Socket udp_client(IpAddress at = kLoopback) {
        Socket socket = bind_udp(at, 0).value();
        // A reply that never comes fails the test after five seconds instead of blocking it.
        EXPECT_TRUE(socket.set_receive_timeout(5s).has_value());
        return socket;
    }

    // The next datagram on the socket.
    static std::vector<std::uint8_t> next_reply(const Socket& socket) {
        std::vector<std::uint8_t> buffer(1200);
        auto got = receive_from(socket, buffer);
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text);
        // Trims the buffer to the datagram's length so callers can compare whole replies. On an
        // error the result is empty.
        buffer.resize(got ? got->first : 0);
        return buffer;
    }

    void wait_for_sources(std::uint32_t id, std::size_t count) {
        // Firewall probes get no reply, so polling is the only way to learn that the listener
        // thread has handled one. The limit is 5000 waits of 2 ms, about ten seconds.
        for (int i = 0; i < 5000 && service->recorded_sources(id).size() < count; ++i) {
            std::this_thread::sleep_for(2ms);
        }
        // The loop also ends when there are too many sources, and the exact comparison catches
        // that.
        ASSERT_EQ(service->recorded_sources(id).size(), count);
    }
};

TEST_F(QosLoopback, ProbesAreAnsweredByteForByteOnlyForTheirClient) {
    const IssuedRequest request = issue(RequestKind::Qos);
    const Socket socket = udp_client();
    const SocketAddress self = socket.local_address().value();
    const auto seen_from = concat({be32(self.ip.v4_host_order()), be16(self.port)});

    // A 20-byte probe gets 30 bytes: marker, twelve zeros, inverted marker, the sender's address
    // and port, then four zeros. ID and secret are not echoed.
    ASSERT_TRUE(send_to(socket, probe(20, request, 100), probe_address));
    EXPECT_EQ(next_reply(socket), concat({be32(100), std::vector<std::uint8_t>(12, 0), be32(~100u), seen_from,
                                          std::vector<std::uint8_t>(4, 0)}));
    // A 64-byte probe gets 28 bytes, with ID, secret and a running count. The count starts at 1
    // although a 20-byte probe came first, and the fifth reply still says 4.
    for (std::uint8_t count : {1, 2, 3, 4, 4}) {
        ASSERT_TRUE(send_to(socket, probe(64, request, 200 + count), probe_address));
        EXPECT_EQ(next_reply(socket),
                  concat({be32(200 + count), be32(request.id), be32(request.secret), {0, 0, 0, count},
                          be32(~(200u + count)), seen_from, {0, 0}}))
            << int{count};
    }
    // Six of the 64 probes are used; the 65th gets nothing. Each next reply on this socket
    // proves that nothing was sent for what came before it.
    for (std::uint32_t i = 6; i < 64; ++i) {
        ASSERT_TRUE(send_to(socket, probe(20, request, 300 + i), probe_address));
        ASSERT_EQ(marker_of(next_reply(socket)), 300 + i);
    }
    // This is the 65th probe. The responder takes datagrams one at a time, so a reply to 365 would
    // arrive ahead of the one to 400.
    ASSERT_TRUE(send_to(socket, probe(64, request, 365), probe_address));
    const IssuedRequest marker = issue(RequestKind::Qos);
    ASSERT_TRUE(send_to(socket, probe(64, marker, 400), probe_address));
    EXPECT_EQ(marker_of(next_reply(socket)), 400u);

    // From another loopback address the right ID and secret get no reply; that address's own
    // request does.
    const Socket foreign = udp_client(kForeign);
    ASSERT_TRUE(send_to(foreign, probe(64, marker, 500), probe_address));
    const IssuedRequest foreign_request = issue(RequestKind::Qos, kForeign);
    ASSERT_TRUE(send_to(foreign, probe(64, foreign_request, 501), probe_address));
    const auto reply = next_reply(foreign);
    ASSERT_EQ(reply.size(), 28u);
    EXPECT_EQ(marker_of(reply), 501u);
    // Bytes 20-23 hold the address the probe came from, which here is the foreign one.
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 20, reply.begin() + 24),
              (std::vector<std::uint8_t>{127, 0, 3, 21}));

    const auto logged = lines->snapshot();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Qos GET /qos/qos?vers=2&qtyp=1 HTTP/1.1"), logged.end());
    // No wait is needed: the responder logs each answer before it receives the next datagram, so
    // the later replies prove that this line exists. The 30 is the length of the first reply.
    EXPECT_NE(std::find(logged.begin(), logged.end(), fmt::format("probe from {} answered: Ok(30)", self)),
              logged.end());
}

TEST_F(QosLoopback, FirewallTypeFromRecordedProbes) {
    // The reported part is appended as it stands, so it has to bring its own leading "&" or be
    // empty.
    const auto firetype_query = [](IssuedRequest request, std::string_view reported) {
        return fmt::format("/qos/firetype?vers=2&frid={}&fsec={}{}", request.id, request.secret, reported);
    };
    const std::string not_found = error_response({HttpError::Kind::UnknownPath, {}});

    // No probes: type 0, once.
    const IssuedRequest silent = issue(RequestKind::Firewall);
    EXPECT_EQ(get(firetype_query(silent, "")), xml_response(firetype_xml(0)));
    // The first query used the request up, so the same ID and secret now get the same response as
    // an unknown path.
    EXPECT_EQ(get(firetype_query(silent, "")), not_found);

    // Five source ports, alternating between the two firewall ports; only four are recorded.
    const IssuedRequest busy = issue(RequestKind::Firewall);
    // The sockets stay open for the whole test, so the system cannot give two of them the same
    // port.
    std::vector<Socket> sockets;
    std::vector<SocketAddress> sources;
    for (std::size_t i = 0; i < 5; ++i) {
        sockets.push_back(udp_client());
        sources.push_back(sockets.back().local_address().value());
        // Indexes 0, 2 and 4 go to the first port, so the fifth probe reaches the same listener as
        // the probes for the second request below.
        const auto& port = i % 2 == 0 ? firewall_one : firewall_two;
        ASSERT_TRUE(send_to(sockets.back(), concat({be32(busy.id), be32(busy.secret)}), port));
        // The two ports are served by different threads. Waiting after each probe fixes the order
        // in which sources are recorded, which is compared later. The fifth adds no source, so
        // there is nothing to wait for.
        if (i < 4) {
            wait_for_sources(busy.id, i + 1);
        }
    }
    // A later probe for another request on the same listener shows that the fifth was handled.
    const IssuedRequest marked = issue(RequestKind::Firewall);
    const Socket foreign = udp_client(kForeign);
    // The foreign probe goes to the same listener first, so once the next one has been recorded,
    // this one has been handled and left out.
    ASSERT_TRUE(send_to(foreign, concat({be32(marked.id), be32(marked.secret)}), firewall_one));
    ASSERT_TRUE(send_to(sockets[0], concat({be32(marked.id), be32(marked.secret)}), firewall_one));
    wait_for_sources(marked.id, 1);
    EXPECT_EQ(service->recorded_sources(marked.id), std::vector<SocketAddress>{sources[0]});
    EXPECT_EQ(service->recorded_sources(busy.id), std::vector<SocketAddress>(sources.begin(), sources.begin() + 4));

    // The first request has four recorded sources, and the reported port is none of them: type 2.
    // The second has a single source, which is the reported port: type 1.
    EXPECT_EQ(get(firetype_query(busy, fmt::format("&fiip=127.0.0.1&fipt={}", sources[4].port))),
              xml_response(firetype_xml(2)));
    EXPECT_EQ(get(firetype_query(marked, fmt::format("&fiip=127.0.0.1&fipt={}", sources[0].port))),
              xml_response(firetype_xml(1)));
    EXPECT_EQ(get(firetype_query(marked, "")), not_found);
}

TEST_F(QosLoopback, NewsPageAndRefusals) {
    EXPECT_EQ(get("/news"), text_response(kNewsPage));
    struct Case {
        std::string request;
        std::string status;
    };
    // In order: 3000 bytes of padding, past the 2048 limit named in the log; a method other than
    // GET; a tab in a header; a key given twice; and a path that does not exist.
    const Case cases[] = {
        {"GET /qos/qos HTTP/1.1\r\nX-Padding: " + std::string(3000, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"POST /qos/qos HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "400 Bad Request"},
        {"GET /qos/qos HTTP/1.1\r\nHost:\tqos\r\n\r\n", "400 Bad Request"},
        {"GET /qos/qos?vers=2&vers=2 HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /qos/unknown HTTP/1.1\r\n\r\n", "404 Not Found"},
    };
    for (const auto& c : cases) {
        // Every refusal has an empty body and closes the connection, which is also what lets
        // exchange() finish.
        EXPECT_EQ(exchange(c.request),
                  fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", c.status))
            << c.status;
    }
    const auto logged = lines->snapshot();
    for (const char* line : {"rejected: request head longer than 2048 bytes",
                             "rejected: malformed request: method is not GET",
                             "rejected: malformed request: control or non-ASCII characters",
                             "rejected: malformed request: repeated query key", "rejected: unknown path",
                             "  -> HTTP/1.1 404 Not Found Content-Length: 0 Connection: close"}) {
        // Whole lines are compared but their order is not. There is no wait here, so the test
        // relies on a refusal being logged before the client sees the connection close.
        EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
    }
}

// The only slow test: it waits out the real five-second read time-out.
TEST_F(QosLoopback, SilentClientIsDisconnectedAfterFiveSeconds) {
    auto socket = connect_tcp(http_address);
    ASSERT_TRUE(socket.has_value());
    DeadlineStream stream(std::move(*socket));
    // The client's own limit is far longer than the server's, so it is the server that ends the
    // wait.
    ASSERT_TRUE(stream.set_timeouts(30s, 30s).has_value());
    const auto start = std::chrono::steady_clock::now();
    std::array<std::uint8_t, 64> buffer{};
    auto got = stream.read(buffer);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The server must close the connection in an orderly way: the read succeeds with zero bytes,
    // where a reset would be an error.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, 0u);
    // The server's clock may start slightly before the test's, hence the 100 ms of slack.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 20s);  // the server's five seconds, far short of the test's own 30
    // The line may be written after the connection closes, so the test polls for up to about ten
    // seconds.
    for (int i = 0; i < 1000 && lines->snapshot().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const auto logged = lines->snapshot();
    // No request arrived, so the connection error must be the only line.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("connection error: ")) << logged[0];
}

}  // namespace
}  // namespace qos
