/*
 * Checks the HTTP side of the QoS server from the bytes up: first the parser and the response
 * builders as plain functions, then QosHttpService over a scripted stream. The service tests share
 * a fixture in which a draw is queued in the fake entropy, the client's chunks go into a
 * ScriptedStream, and one call to serve runs the connection. What was written, what was logged and
 * what the QosService now holds are then compared with the expectation. A draw has to be queued
 * before the request that issues an ID, because it fixes the ID and secret to expect. Expected
 * bodies come from the document builders such as qos_xml, so their content is not checked here.
 */
#include "qos/qos_http.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace qos {
namespace {

using std::chrono::seconds;

// Each header passed in must end in its own CRLF, because only the CRLF of the blank line is added
// here. Empty `headers` gives a request line followed directly by the blank line.
std::string get(std::string_view target, std::string_view headers = "Host: qos\r\n") {
    return fmt::format("GET {} HTTP/1.1\r\n{}\r\n", target, headers);
}

TEST(QosParseRequest, AcceptsTheFourPaths) {
    struct Case {
        std::string head;
        QosPath path;
        std::vector<QueryPair> query;
    };
    // Besides plain queries, the rows cover an empty value (`nint=`), HTTP/1.0, a head without
    // headers, and a "?" with nothing after it, which counts as an empty query. The last row puts
    // a non-ASCII byte after the blank line to show that the character check stops with the head.
    const Case cases[] = {
        {get("/qos/qos?vers=2&qtyp=1&prpt=3&nint=0"),
         QosPath::Qos,
         {{QueryKey::Vers, "2"}, {QueryKey::Qtyp, "1"}, {QueryKey::Prpt, "3"}, {QueryKey::Nint, "0"}}},
        {get("/qos/firewall?vers=2&nint="), QosPath::Firewall, {{QueryKey::Vers, "2"}, {QueryKey::Nint, ""}}},
        {get("/qos/firetype?frid=7&fsec=9&fiip=10.0.0.1&fipt=3658"),
         QosPath::Firetype,
         {{QueryKey::Frid, "7"}, {QueryKey::Fsec, "9"}, {QueryKey::Fiip, "10.0.0.1"}, {QueryKey::Fipt, "3658"}}},
        {"GET /news HTTP/1.0\r\n\r\n", QosPath::News, {}},
        {"GET /news? HTTP/1.1\r\n\r\nbody bytes are not looked at \x01\xff", QosPath::News, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_request(c.head);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a request.
        ASSERT_TRUE(parsed.has_value()) << c.head << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->path, c.path) << c.head;
        EXPECT_EQ(parsed->query, c.query) << c.head;
    }
}

TEST(QosParseRequest, Refusals) {
    struct Case {
        std::string head;
        std::string error;
    };
    const std::string header_line = "X-Padding: 0123456789\r\n";
    // Sixteen header lines are exactly kMaxHeaderLines. At 23 bytes a line, even seventeen take
    // 391 bytes, so the refusal below comes from the count and not from the 2048-byte limit.
    std::string sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen += header_line;
    }
    // Rows with two faults fix the order of the checks. POST with a bad version reports the
    // method, a bad version with an unknown path reports the version, and an unknown path with a
    // repeated key reports the path. A client therefore gets 404 for a wrong path whatever its
    // query holds.
    const Case cases[] = {
        {"", "request head incomplete"},
        {"GET /qos/qos HTTP/1.1\r\nHost: x\r\n", "request head incomplete"},
        {"GET /qos/qos HTTP/1.1\r\nHost: \xff\r\n\r\n", "malformed request: not text"},
        {"GET /qos/qos HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", "malformed request: control or non-ASCII characters"},
        {"GET /qos/qos HTTP/1.1\r\nHost:\tx\r\n\r\n", "malformed request: control or non-ASCII characters"},
        {"GET /qos/qos HTTP/1.1\r\nHost: \x7f\r\n\r\n", "malformed request: control or non-ASCII characters"},
        {get("/qos/qos", sixteen + header_line), "malformed request: too many headers"},
        {"\r\n\r\n", "malformed request: request line"},
        {"GET /qos/qos\r\n\r\n", "malformed request: request line"},
        {"GET  /qos/qos HTTP/1.1\r\n\r\n", "malformed request: request line"},
        {"GET /qos/qos HTTP/1.1 \r\n\r\n", "malformed request: request line"},
        {"GET /qos/qos HTTP/1.1 x\r\n\r\n", "malformed request: request line"},
        {"POST /qos/qos HTTP/1.1\r\n\r\n", "malformed request: method is not GET"},
        {"get /qos/qos HTTP/1.1\r\n\r\n", "malformed request: method is not GET"},
        {"POST /elsewhere HTTP/9\r\n\r\n", "malformed request: method is not GET"},
        {"GET /qos/qos HTTP/2.0\r\n\r\n", "malformed request: HTTP version"},
        {"GET /elsewhere HTTP/9\r\n\r\n", "malformed request: HTTP version"},
        {get("/qos/other"), "unknown path"},
        {get("/qos/qos/"), "unknown path"},
        {get("/QOS/QOS"), "unknown path"},
        {get("/news/x?vers=1&vers=2"), "unknown path"},
        {get("/qos/qos?vers=1&vers=2"), "malformed request: repeated query key"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_request(c.head);
        // Stops the test here on an accepted head, since error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(parsed.has_value()) << c.head;
        EXPECT_EQ(parsed.error().to_string(), c.error) << c.head;
    }
    // The other side of the header limit: sixteen lines are still accepted.
    EXPECT_TRUE(parse_request(get("/qos/qos", sixteen)).has_value());
}

// The head with its blank line may take 2048 bytes and no more; without a blank line, 2048
// bytes are the most that will ever be read.
TEST(QosParseRequest, HeadLimit) {
    // Builds a valid head of exactly `size` bytes. The fixed start takes 34 bytes and the ending
    // 4, so 2048 gives 2010 padding characters. A size below 38 would wrap the unsigned
    // subtraction.
    const auto head_of = [](std::size_t size) {
        std::string head = "GET /qos/qos HTTP/1.1\r\nX-Padding: ";
        head.append(size - head.size() - 4, 'a');
        return head + "\r\n\r\n";
    };
    EXPECT_TRUE(parse_request(head_of(2048)).has_value());
    EXPECT_EQ(parse_request(head_of(2049)).error().kind, HttpError::Kind::HeadTooLong);
    // One byte below the limit the parser still asks for more; at 2048 without a blank line it
    // gives up, so a reader that goes on while the result is Incomplete is bound to stop.
    EXPECT_EQ(parse_request(std::string(2047, 'a')).error().kind, HttpError::Kind::Incomplete);
    EXPECT_EQ(parse_request(std::string(2048, 'a')).error().to_string(), "request head longer than 2048 bytes");
    EXPECT_EQ(parse_request(std::string(3000, 'a')).error().kind, HttpError::Kind::HeadTooLong);
}

TEST(QosParseQuery, PairsAndRefusals) {
    EXPECT_EQ(parse_query("").value(), std::vector<QueryPair>{});
    EXPECT_EQ(parse_query("fiip=a-b.C9&vers=").value(),
              (std::vector<QueryPair>{{QueryKey::Fiip, "a-b.C9"}, {QueryKey::Vers, ""}}));
    // A value of 32 characters is the longest accepted; the table below refuses 33.
    EXPECT_EQ(parse_query("frid=" + std::string(32, '9')).value().front().value, std::string(32, '9'));
    struct Case {
        std::string query;
        std::string reason;
    };
    // An "&" at either end leaves an empty pair, which fails for lack of "=". A pair is split at
    // its first "=", so `vers=1=2` has the value "1=2" and fails on its characters. Nothing is
    // percent-decoded: `%20` is refused as it stands.
    const Case cases[] = {
        {"vers", "query pair without '='"},
        {"vers=1&", "query pair without '='"},
        {"&vers=1", "query pair without '='"},
        {"=1", "unknown query key"},
        {"VERS=1", "unknown query key"},
        {"name=1", "unknown query key"},
        {"vers=1&qtyp=2&vers=3", "repeated query key"},
        {"vers=1=2", "query value"},
        {"vers=a+b", "query value"},
        {"vers=%20", "query value"},
        {"frid=" + std::string(33, '9'), "query value"},
        // A bad pair is found before a repeat that comes later.
        {"vers=1&qtyp&vers=2", "query pair without '='"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_query(c.query);
        ASSERT_FALSE(parsed.has_value()) << c.query;
        EXPECT_EQ(parsed.error(), c.reason) << c.query;
    }
}

TEST(QosRequestLine, StopsAtTheFirstCarriageReturnAndReplacesBadBytes) {
    EXPECT_EQ(request_line("GET /news HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /news HTTP/1.1");
    EXPECT_EQ(request_line("no carriage return"), "no carriage return");
    // Well-formed UTF-8 passes through unchanged, although the parser itself would refuse it in a
    // head.
    EXPECT_EQ(request_line("caf\xc3\xa9\r"), "caf\xc3\xa9");
    // The number of replacements depends on the fault: one for the stray 0xFF, one for the cut-off
    // sequence E2 82, and three for ED A0 80, an encoded surrogate whose bytes are each invalid.
    // The literals are split because "b" and "c" would otherwise be read as further hex digits of
    // the escape.
    EXPECT_EQ(request_line("a\xff" "b\xe2\x82" "c\xed\xa0\x80"),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(QosResponses, ExactTexts) {
    EXPECT_EQ(xml_response("<a/>\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\nConnection: close\r\n\r\n<a/>\n");
    // The length counts bytes, not characters: the accented letter takes two, which makes 7 for
    // six characters.
    EXPECT_EQ(text_response("%}h\xc3\xa9%{"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
              "Connection: close\r\n\r\n%}h\xc3\xa9%{");
    EXPECT_EQ(error_response(HttpError{HttpError::Kind::HeadTooLong, {}}),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(error_response(HttpError::malformed("x")),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(error_response(HttpError{HttpError::Kind::UnknownPath, {}}),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(unavailable_response(),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The body holds a blank line of its own, which shows that the summary ends at the first one.
    // The body's 11 bytes are 3 + 4 + 4.
    EXPECT_EQ(response_summary(xml_response("<a>\r\n\r\n</a>")),
              "HTTP/1.1 200 OK Content-Type: text/xml Content-Length: 11 Connection: close");
}

// A stream that hands out scripted chunks (never more than the caller asks for) and keeps what
// is written. An exhausted script reads as the end of the stream.
class ScriptedStream final : public TimedStream {
public:
    // Each entry is either a chunk of input or an error for one read to return. A chunk larger
    // than the buffer stays at the front and is handed out over several reads, while one read
    // never joins two chunks.
    std::deque<std::expected<std::string, IoError>> script;
    std::string written;
    std::vector<std::size_t> read_sizes;  // of the reads before the first write
    // Counts the reads made while dropping the rest of an oversized head.
    std::size_t reads_after_write = 0;
    std::optional<Instant> deadline;
    // Holds the last value set, so after an oversized head it shows the discard timeout and not
    // the one set at the start.
    std::optional<Duration> read_timeout;
    std::optional<Duration> write_timeout;
    std::optional<IoError> timeout_failure;
    std::optional<IoError> write_failure;

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        // Output is what separates the two phases: reads before it fetch the head, reads after it
        // discard. A failed write leaves `written` empty and so does not switch the phase.
        if (written.empty()) {
            read_sizes.push_back(buffer.size());
        } else {
            ++reads_after_write;
        }
        if (script.empty()) {
            return 0;
        }
        // The error is copied out before its entry is popped and is returned once; a further read
        // would go on to the next entry.
        if (!script.front()) {
            IoError error = script.front().error();
            script.pop_front();
            return std::unexpected(error);
        }
        std::string& chunk = *script.front();
        const std::size_t n = std::min(chunk.size(), buffer.size());
        std::copy_n(chunk.begin(), n, buffer.begin());
        // What did not fit stays for the next read. An empty chunk in the script would return 0
        // and so look like the end of the stream.
        chunk.erase(0, n);
        if (chunk.empty()) {
            script.pop_front();
        }
        return n;
    }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        if (write_failure) {
            return std::unexpected(*write_failure);
        }
        written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes.size();
    }
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> read,
                                              std::optional<Duration> write) override {
        // A failing call records nothing, so the timeouts stay unset.
        if (timeout_failure) {
            return std::unexpected(*timeout_failure);
        }
        read_timeout = read;
        write_timeout = write;
        return {};
    }
    void set_deadline(std::optional<Instant> at) override { deadline = at; }
};

const IpAddress kClient = IpAddress::v4({192, 0, 2, 10});

// The request ID and the secret, big-endian: a firewall probe, and also the draw that issues them.
std::vector<std::uint8_t> firewall_probe(std::uint32_t id, std::uint32_t secret) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t value : {id, secret}) {
        // Most significant byte first: 1234 is 0x000004D2 and becomes 00 00 04 D2. The cast keeps
        // the low eight bits after the shift.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return bytes;
}
// Has to follow kClient, since constants in one source file are initialized in the order they are
// defined.
const SocketAddress kPeer{kClient, 50000};

class QosHttpServiceTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeEntropy entropy;
    // Built from `clock` and `entropy`, so it must stay declared after them: members are
    // initialized in declaration order. Services made by one test share this table, and requests
    // issued through it directly are visible to them.
    std::shared_ptr<QosService> qos =
        std::make_shared<QosService>(QosConfig{IpAddress::v4({198, 51, 100, 1})}, clock.boxed(), entropy.boxed());
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    Logger sink() {
        // The sink holds its own shared pointer to the vector, so the service logs into the same
        // lines the test reads.
        return [lines = lines](std::string_view line) { lines->emplace_back(line); };
    }
    QosHttpService service(bool log_responses = false, std::optional<std::string> news = "%}news%{") {
        return QosHttpService(qos, std::move(news), sink(), log_responses);
    }
    // Serves one connection whose client sends `chunks` and then closes.
    ScriptedStream serve(QosHttpService& http, std::vector<std::string> chunks, SocketAddress peer = kPeer) {
        // The stream is returned after the connection ends so that a test can look at the output,
        // the read sizes and what is left of the script. Once the chunks are used up, reads return
        // 0, as if the client had closed.
        ScriptedStream stream;
        for (auto& chunk : chunks) {
            stream.script.emplace_back(std::move(chunk));
        }
        http.serve(stream, peer, 1);
        return stream;
    }
    // Call this before the request that should receive the pair; the eight queued bytes are the ID
    // followed by the secret.
    void queue_draw(std::uint32_t id, std::uint32_t secret) { entropy.queue(firewall_probe(id, secret)); }
};

TEST_F(QosHttpServiceTest, QosRequestGetsTheDocumentWithItsIdAndSecret) {
    auto http = service(true);
    queue_draw(1234, 5678);
    // The request arrives in pieces, which is read on until the blank line.
    auto stream = serve(http, {"GET /qos/qos?vers=2 HTT", "P/1.1\r\nHost: q\r", "\n\r\n"});
    const std::string body = qos_xml(1234, 5678, qos->config());
    EXPECT_EQ(stream.written, xml_response(body));
    EXPECT_EQ(stream.read_timeout, seconds(5));
    EXPECT_EQ(stream.write_timeout, seconds(5));
    EXPECT_EQ(stream.read_sizes.front(), kReadChunk);
    EXPECT_EQ(*lines, (std::vector<std::string>{
                          "Qos GET /qos/qos?vers=2 HTTP/1.1",
                          fmt::format("  -> HTTP/1.1 200 OK Content-Type: text/xml Content-Length: {} "
                                      "Connection: close",
                                      body.size()),
                      }));
    // The request belongs to the HTTP client's address.
    std::vector<std::uint8_t> probe(4, 0);
    // Completes a 20-byte probe: four zero bytes, the ID and secret in eight, and eight more zeros
    // from the resize.
    const auto id_and_secret = firewall_probe(1234, 5678);
    probe.insert(probe.end(), id_and_secret.begin(), id_and_secret.end());
    probe.resize(20);
    // Port 1 is not the port of the HTTP connection, which shows that a probe is matched by
    // address alone. The same probe from a neighbouring address gets no answer.
    EXPECT_TRUE(qos->answer_probe(SocketAddress{kClient, 1}, probe));
    EXPECT_FALSE(qos->answer_probe(SocketAddress{IpAddress::v4({192, 0, 2, 11}), 1}, probe));
}

TEST_F(QosHttpServiceTest, FirewallRequestGetsItsDocumentWithoutResponseLog) {
    auto http = service(false);
    queue_draw(77, 88);
    auto stream = serve(http, {get("/qos/firewall?vers=2")});
    EXPECT_EQ(stream.written, xml_response(firewall_xml(77, 88, qos->config())));
    EXPECT_EQ(*lines, std::vector<std::string>{"Firewall GET /qos/firewall?vers=2 HTTP/1.1"});
}

TEST_F(QosHttpServiceTest, NoIdLeftAnswers503) {
    auto http = service();
    // With no random bytes there is no ID to issue, so a well-formed request ends in 503 and not
    // in a document.
    entropy.fail_next(IoError{IoKind::Other, "no randomness"});
    auto stream = serve(http, {get("/qos/qos")});
    EXPECT_EQ(stream.written, unavailable_response());
}

TEST_F(QosHttpServiceTest, NewsPage) {
    auto with_news = service(false, "%}hello%{");
    EXPECT_EQ(serve(with_news, {get("/news")}).written, text_response("%}hello%{"));
    auto without_news = service(false, std::nullopt);
    EXPECT_EQ(serve(without_news, {get("/news")}).written, error_response({HttpError::Kind::UnknownPath, {}}));
    // Without news the request still parses, so it is logged as a normal News request and not as
    // "rejected", even though the answer is 404.
    EXPECT_EQ(lines->back(), "News GET /news HTTP/1.1");
}

TEST_F(QosHttpServiceTest, StatusIsServedOnlyWhenTheServerHandsItOver) {
    auto http = service();
    EXPECT_EQ(serve(http, {get("/status.json")}).written, error_response({HttpError::Kind::UnknownPath, {}}));
    // The two callables supply the player and game counts. The status gets its own copy of the
    // fake clock, which nobody advances, hence an uptime of 0.
    http.serve_status(std::make_shared<ServerStatus>([] { return std::size_t{4}; }, [] { return std::size_t{2}; },
                                                     std::make_shared<FakeClock>(clock), "1.0.0"));
    const std::string json = R"({"players_online":4,"games_open":2,"version":"1.0.0","uptime_seconds":0})";
    EXPECT_EQ(serve(http, {get("/status.json")}).written,
              fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: public, max-age=15\r\n"
                          "Access-Control-Allow-Origin: *\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                          json.size(), json));
    EXPECT_EQ(lines->back(), "Status GET /status.json HTTP/1.1");
    // The status takes no query.
    EXPECT_EQ(serve(http, {get("/status.json?x=1")}).written, error_response(HttpError::malformed("unknown query key")));
}

TEST_F(QosHttpServiceTest, FiretypeQueries) {
    auto http = service();
    const auto not_found = error_response({HttpError::Kind::UnknownPath, {}});
    const auto bad = error_response(HttpError::malformed("frid and fsec are required"));
    // The firewall probe comes from the client's address but from port 6000, not from the HTTP
    // port 50000, so `fipt` has to name the probe's port to match.
    const SocketAddress probed{kClient, 6000};
    struct Case {
        std::string query;
        bool probe;
        std::string expected;
    };
    // The verdict is 0 with no probe recorded, 1 when `fiip` and `fipt` name its source, and 2
    // when they are missing, different or unusable. Port 71536 is 65536 + 6000 and would match if
    // it were cut to 16 bits. A wrong secret gives 404, while a missing, non-numeric or
    // over-32-bit number gives 400: `4294967296` is already 2^32 before the secret's digits are
    // appended.
    const Case cases[] = {
        {"frid={id}&fsec={secret}", false, xml_response(firetype_xml(0))},
        {"frid={id}&fsec={secret}&fiip=192.0.2.10&fipt=6000", true, xml_response(firetype_xml(1))},
        {"fipt=6000&fiip=192.0.2.10&fsec={secret}&frid={id}", true, xml_response(firetype_xml(1))},
        {"frid={id}&fsec={secret}&fiip=192.0.2.10&fipt=6001", true, xml_response(firetype_xml(2))},
        {"frid={id}&fsec={secret}&fiip=192.0.2.10", true, xml_response(firetype_xml(2))},
        {"frid={id}&fsec={secret}&fiip=192.0.2.010&fipt=6000", true, xml_response(firetype_xml(2))},
        {"frid={id}&fsec={secret}&fiip=192.0.2.10&fipt=71536", true, xml_response(firetype_xml(2))},
        {"frid={id}&fsec=1{secret}", true, not_found},
        {"frid={id}", false, bad},
        {"fsec={secret}", false, bad},
        {"frid=x{id}&fsec={secret}", false, bad},
        {"frid={id}&fsec=4294967296{secret}", false, bad},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        // Each row needs a fresh request, because a verdict uses up the one it is given for. The
        // first row gets ID 101 and secret 303.
        ++id;
        const std::uint32_t secret = id * 3;
        queue_draw(id, secret);
        ASSERT_TRUE(qos->issue(RequestKind::Firewall, kClient).has_value());
        if (c.probe) {
            qos->record_firewall_probe(probed, firewall_probe(id, secret));
            // Makes sure the probe was recorded, so that a wrong verdict below points at the query
            // handling and not at the setup.
            ASSERT_EQ(qos->recorded_sources(id).size(), 1u);
        }
        const std::string query =
            fmt::format(fmt::runtime(c.query), fmt::arg("id", id), fmt::arg("secret", secret));
        EXPECT_EQ(serve(http, {get("/qos/firetype?" + query)}).written, c.expected) << query;
    }
}

TEST_F(QosHttpServiceTest, VerdictIsGivenOnceAndOnlyToItsClient) {
    auto http = service();
    queue_draw(9, 10);
    ASSERT_TRUE(qos->issue(RequestKind::Firewall, kClient).has_value());
    const auto query = get("/qos/firetype?frid=9&fsec=10");
    const auto not_found = error_response({HttpError::Kind::UnknownPath, {}});
    // The stranger asks first on purpose: a 404 to the wrong address must not use up the request,
    // or the owner's query on the next line would fail. The third query then finds it gone.
    EXPECT_EQ(serve(http, {query}, SocketAddress{IpAddress::v4({192, 0, 2, 11}), 50000}).written, not_found);
    EXPECT_EQ(serve(http, {query}).written, xml_response(firetype_xml(0)));
    EXPECT_EQ(serve(http, {query}).written, not_found);
}

TEST_F(QosHttpServiceTest, RefusedRequestsGetTheirStatusAndAreLogged) {
    auto http = service(true);
    struct Case {
        std::string request;
        std::string status;
        std::string logged;
    };
    const Case cases[] = {
        {"POST /qos/qos HTTP/1.1\r\n\r\n", "400 Bad Request", "rejected: malformed request: method is not GET"},
        {get("/qos/qos", "Host:\tq\r\n"), "400 Bad Request",
         "rejected: malformed request: control or non-ASCII characters"},
        {get("/qos/qos?vers=1&vers=1"), "400 Bad Request", "rejected: malformed request: repeated query key"},
        {get("/qos/nothing"), "404 Not Found", "rejected: unknown path"},
        {std::string(3000, 'G'), "431 Request Header Fields Too Large",
         "rejected: request head longer than 2048 bytes"},
    };
    for (const auto& c : cases) {
        // The log is shared across the rows, so it is emptied to compare the lines of one
        // connection alone.
        lines->clear();
        auto stream = serve(http, {c.request});
        EXPECT_EQ(stream.written,
                  fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", c.status));
        EXPECT_EQ(*lines, (std::vector<std::string>{
                              c.logged, fmt::format("  -> HTTP/1.1 {} Content-Length: 0 Connection: close", c.status)}));
    }
    // None of the refusals may reach the point where an ID is issued; otherwise bad requests would
    // fill the table.
    EXPECT_EQ(qos->request_count(), 0u);
}

TEST_F(QosHttpServiceTest, ReadsAtMost2048BytesInChunksOf512) {
    auto http = service();
    auto stream = serve(http, {std::string(3000, 'a')});
    // Four reads of 512 make 2048, after which no more of the head is fetched although the client
    // has sent 3000 bytes.
    EXPECT_EQ(stream.read_sizes, (std::vector<std::size_t>{512, 512, 512, 512}));
    // A short read leaves room for less than a whole chunk at the end.
    stream = serve(http, {std::string(500, 'a'), std::string(3000, 'a')});
    // The first read returns 500 bytes and the next three 512 each, 2036 in all, which leaves 12
    // for the last one.
    EXPECT_EQ(stream.read_sizes, (std::vector<std::size_t>{512, 512, 512, 512, 12}));
    EXPECT_EQ(stream.written, error_response({HttpError::Kind::HeadTooLong, {}}));
}

TEST_F(QosHttpServiceTest, RestOfAnOversizedHeadIsReadBeforeClosing) {
    auto http = service();
    // The service is given no clock of its own to fake, so the deadline can only be checked
    // against real time taken before and after the call.
    const auto before = std::chrono::steady_clock::now();
    auto stream = serve(http, {std::string(3000, 'a'), std::string(10000, 'b')});
    EXPECT_EQ(stream.written, error_response({HttpError::Kind::HeadTooLong, {}}));
    // The 952 bytes left of the first chunk and all of the second were consumed after the refusal
    // was written.
    EXPECT_TRUE(stream.script.empty());
    EXPECT_EQ(stream.read_timeout, kDiscardIdle);
    ASSERT_TRUE(stream.deadline.has_value());
    EXPECT_GE(*stream.deadline, before + kDiscardTime);
    EXPECT_LE(*stream.deadline, std::chrono::steady_clock::now() + kDiscardTime);

    // At most 64 KiB are dropped.
    stream = serve(http, {std::string(2048 + 70000, 'a')});
    // 65536 / 512 is 128 reads. They drop 65536 of the 70000 bytes that follow the head, so 4464
    // remain in the script.
    EXPECT_EQ(stream.reads_after_write, kDiscardBytes / kReadChunk);
    EXPECT_FALSE(stream.script.empty());

    // A refused head that was read whole leaves what follows it alone.
    stream = serve(http, {"POST /qos/qos HTTP/1.1\r\n\r\n", "body"});
    EXPECT_EQ(stream.written, error_response(HttpError::malformed("method is not GET")));
    // Neither a further read nor a deadline: the discard step belongs to the oversized head alone,
    // not to refusals in general.
    EXPECT_EQ(stream.reads_after_write, 0u);
    EXPECT_FALSE(stream.deadline.has_value());
}

TEST_F(QosHttpServiceTest, ConnectionEndsWithoutReply) {
    auto http = service(true);
    // The client goes away before the blank line: nothing is written or logged.
    auto closed = serve(http, {"GET /qos/qos HTTP/1.1\r\n"});
    EXPECT_EQ(closed.written, "");
    EXPECT_TRUE(lines->empty());

    ScriptedStream timed_out;
    timed_out.script.emplace_back(std::unexpected(IoError{IoKind::WouldBlock, "timed out"}));
    http.serve(timed_out, kPeer, 2);
    EXPECT_EQ(timed_out.written, "");
    // Unlike a client that closes early, a failed read leaves a log line, made from the error's
    // message.
    EXPECT_EQ(*lines, std::vector<std::string>{"connection error: timed out"});

    lines->clear();
    ScriptedStream broken;
    broken.timeout_failure = IoError{IoKind::Other, "bad socket"};
    // A valid request is waiting, yet it is neither answered nor logged: failing to set the
    // timeouts ends the connection before it is handled.
    broken.script.emplace_back(get("/news"));
    http.serve(broken, kPeer, 3);
    EXPECT_EQ(broken.written, "");
    EXPECT_EQ(*lines, std::vector<std::string>{"connection error: bad socket"});
}

TEST_F(QosHttpServiceTest, WriteFailureIsLogged) {
    auto http = service();
    ScriptedStream stream;
    stream.write_failure = IoError{IoKind::ConnectionReset, "reset"};
    stream.script.emplace_back(get("/news"));
    http.serve(stream, kPeer, 1);
    // The request line is logged before the response is written, so it is kept even when the
    // client never receives the answer.
    EXPECT_EQ(*lines, (std::vector<std::string>{"News GET /news HTTP/1.1", "connection error: reset"}));
}

}  // namespace
}  // namespace qos
