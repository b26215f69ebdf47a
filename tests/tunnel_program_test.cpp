// The TLS tunnel of the running server, reached by real TLS clients: the openssl command-line
// client and Python's ssl module, with certificates made by `openssl req` in each test.
// Loopback range: 127.0.9.* (servers on 127.0.9.1 to 127.0.9.40).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "client/lobby_client.hpp"
#include "support/lobby_server.hpp"
#include "support/process.hpp"
#include "testing/test_certificates.hpp"
#include "tunnel/tunnel.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Runs the real server program with TLS on loopback addresses and checks it from outside, through
// what TLS clients print and what the server writes to its two output streams. The fixture first
// makes a certificate pair and the client scripts in a temporary directory. Most tests then call
// start, which returns once the tunnel is announced, send a tunnel header plus inner bytes through
// a client, and pick facts out of its text. The tests of start-up refusals run the program to its
// end instead. The tests use different last address bytes, so their servers do not compete for the
// same port.
IpAddress server_address(std::uint8_t last) { return IpAddress::v4({127, 0, 9, last}); }

// A TLS client in Python: connects, sends the bytes of a file, reads until the server closes
// (or 40 s pass, or with "answered" 1.5 s after the first bytes came) and prints one line per fact: "handshake ...", "version ...", "alpn ...",
// "fingerprint ...", "received HEX", "seconds N".
constexpr std::string_view kPythonClient = R"PY(
import hashlib, socket, ssl, sys, time
host, port, send_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
options = sys.argv[4:]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
if "tls12" in options:
    context.maximum_version = ssl.TLSVersion.TLSv1_2
if "alpn" in options:
    context.set_alpn_protocols(["h2", "http/1.1"])
raw = socket.create_connection((host, port), timeout=40)
start = time.monotonic()
try:
    tls = context.wrap_socket(raw, server_hostname="any.name.example")
except Exception as error:
    print("handshake failed", error)
    sys.exit(0)
print("handshake ok")
print("version", tls.version())
print("alpn", tls.selected_alpn_protocol())
print("fingerprint", hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest())
sys.stdout.flush()
data = open(send_file, "rb").read()
if data:
    tls.sendall(data)
start = time.monotonic()
received = b""
try:
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            break
        received += chunk
        if "answered" in options:
            tls.settimeout(1.5)
except Exception as error:
    print("ended", type(error).__name__)
print("received", received.hex())
print("seconds", round(time.monotonic() - start, 1))
)PY";

// Asks QoS over HTTP for the news page through the tunnel and prints the answer; "trickle"
// sends one TLS record per byte, "pause" stops for two seconds in the middle of the request.
constexpr std::string_view kPythonNewsClient = R"PY(
import socket, ssl, sys, time
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
tls = context.wrap_socket(socket.create_connection((sys.argv[1], 21841), timeout=30), server_hostname="x")
request = b"VTN1\x44\x90GET /news HTTP/1.1\r\nHost: qos\r\n\r\n"
if sys.argv[2] == "trickle":
    for byte in request:
        tls.sendall(bytes([byte]))
else:
    tls.sendall(request[:20])
    time.sleep(2)
    tls.sendall(request[20:])
received = b""
while True:
    chunk = tls.recv(4096)
    if not chunk:
        break
    received += chunk
print(received.decode())
)PY";

// Runs a shell command; its standard output (standard error goes with it when asked).
std::string shell(const std::string& command, bool with_errors = false) {
    // The redirection binds to the last command of the line, so in "cd ... && timeout ..." it
    // covers the client and not the cd.
    return command_output(command + (with_errors ? " 2>&1" : " 2>/dev/null"));
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // Binary mode and the view's own length keep zero bytes, which tunnel headers and packets may
    // contain. An existing file is replaced, not appended to.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string header(std::uint16_t port) {
    // The header is "VTN1" followed by the inner port, high byte first: 17552 is 0x4490, so its
    // last two bytes are 0x44 0x90.
    const auto bytes = tunnel::header_for(port);
    return std::string(bytes.begin(), bytes.end());
}

std::string wire(Tag tag, const Fields& fields) {
    // The packet as it travels inside the tunnel. If encoding fails the result is empty, so the
    // test would send no packet and fail on the missing reply.
    auto bytes = encode(Packet{tag, kZeroCode, fields.encode()});
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// The value after "{key} " on the first line that starts with it.
std::string fact(const std::string& output, const std::string& key) {
    // The space after the key is part of the match. "received " with no hex after it gives the
    // same empty result as a missing line, so a test that must tell silence from a failed
    // connection checks "handshake" as well.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + " ")) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

// Turns the hex of the "received" fact back into bytes, two digits at a time: "5654" becomes "VT".
// A lone digit at the end is ignored, and std::stoi throws if a pair does not start with a hex
// digit.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Splits a received byte stream into its packets, in order of arrival.
std::vector<Packet> packets_in(const std::string& bytes) {
    FrameDecoder decoder(1 << 20);
    decoder.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::vector<Packet> packets;
    for (;;) {
        auto result = decoder.next_packet();
        auto* packet = std::get_if<Packet>(&result);
        // Any result other than a packet ends the loop, and why it ended is not reported. Callers
        // therefore check how many packets came before they index the list.
        if (packet == nullptr) {
            return packets;
        }
        packets.push_back(std::move(*packet));
    }
}

// "AB:CD:..." as Python's hexdigest() writes it: "abcd...".
std::string plain_hex(const std::string& fingerprint) {
    // Brings openssl's notation to the form the Python client prints, so the two fingerprints can
    // be compared as plain strings.
    std::string text;
    for (const char c : fingerprint) {
        if (c != ':') {
            // The cast to unsigned char matters because std::tolower is undefined for negative
            // values other than EOF.
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return text;
}

// GoogleTest builds a new fixture for each test, so the directory, the certificate and the server
// are not shared between tests. A test calls start before it uses the client helpers or
// wait_for_err.
class TunnelProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps GoogleTest from running the test body, so no test goes on
        // without its certificate.
        ASSERT_TRUE(make_certificate(dir / "chain.pem", dir / "key.pem")) << "openssl req failed";
        write_bytes(dir / "client.py", kPythonClient);
        write_bytes(dir / "news.py", kPythonNewsClient);
    }

    // Starts the server with TLS on 127.0.9.{last} and waits for the tunnel.
    void start(std::uint8_t last, const std::vector<std::string>& extra = {}) {
        // Set before the launch, since the client helpers read the address from this member.
        address = server_address(last);
        // The certificate names are relative and are found because the server is given the
        // temporary directory below. Log lines then show the same short names, as in "reloaded
        // from chain.pem".
        std::vector<std::string> args = {"serve", "--bind", address.to_string(), "--tls-cert", "chain.pem",
                                         "--tls-key", "key.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args, dir.path());
        // Waiting for this line keeps clients from connecting before the port is open. It also
        // pins down the three services the tunnel routes to by default.
        ASSERT_TRUE(server->wait_for_out(
            fmt::format("TLS tunnel listening tcp/{}:21841 (redirector, lobby, qos http)\n", address)))
            << server->out() << server->err();
    }

    // The Python client's facts after sending `bytes`.
    std::string python(std::string_view bytes, const std::string& options = "") {
        const auto input = dir / fmt::format("python-input-{}", ++inputs);
        write_bytes(input, bytes);
        // The 60 s limit is longer than the script's 40 s socket time-out, so a stalled read can
        // end in the script and its facts still get printed. Standard error is merged in so that a
        // Python traceback shows up in the failure message.
        return shell(fmt::format("cd '{}' && timeout 60 python3 client.py {} 21841 '{}' {}", dir.path().string(),
                                 address, input.string(), options),
                     true);
    }

    // What `openssl s_client` prints (session details left out) after sending `bytes` and waiting
    // for the server to close.
    std::string s_client(std::string_view bytes, const std::string& options = "") {
        const auto input = dir / fmt::format("s_client-input-{}", ++inputs);
        write_bytes(input, bytes);
        // -quiet leaves out the session details and -ign_eof keeps the connection open once the
        // input file is used up. With standard error dropped, the result is just the bytes the
        // server sent, so an empty string means it sent none.
        return shell(fmt::format("timeout 60 openssl s_client -connect {}:21841 -quiet -ign_eof {} < '{}'", address,
                                 options, input.string()));
    }

    std::string news_client(const std::string& mode) {
        return shell(fmt::format("timeout 60 python3 '{}' {} {}", (dir / "news.py").string(), address, mode), true);
    }

    bool wait_for_err(const std::string& text, std::chrono::milliseconds wait = 10s) {
        // Needs a started server, because the pointer is null until start has run.
        return server->wait_for_err(text, wait);
    }

    TempDir dir;
    IpAddress address;
    // Declared after dir, so it is destroyed first and the server object is gone before the
    // directory it was given. Tests that launch the program through run_server leave it null.
    std::unique_ptr<ServerProcess> server;
    int inputs = 0;
};

TEST_F(TunnelProgram, ReachesQosHttpTheRedirectorAndTheLobbyByInnerPort) {
    start(1);
    // QoS over HTTP, 0x44 0x90, with openssl s_client.
    const std::string news = s_client(header(17552) + "GET /news HTTP/1.1\r\nHost: qos\r\n\r\n");
    // The answer begins directly with the HTTP status line, so the tunnel adds no bytes of its own
    // in front of the inner service's reply.
    EXPECT_TRUE(news.starts_with("HTTP/1.1 200 OK\r\n")) << news;
    EXPECT_NE(news.find("communism will win"), std::string::npos) << news;

    // The redirector, 0x55 0x51, with Python: "@dir" is answered with the lobby's address.
    const std::string redirected = python(header(21841) + wire(Tag("@dir"), dir_fields()), "answered");
    ASSERT_EQ(fact(redirected, "handshake"), "ok") << redirected;
    auto replies = packets_in(unhex(fact(redirected, "received")));
    // Must hold before replies[0] is touched, and it also shows that one request draws one reply.
    ASSERT_EQ(replies.size(), 1u) << redirected;
    EXPECT_EQ(replies[0].tag, Tag("@dir"));
    EXPECT_EQ(field_of(replies[0], "ADDR"), address.to_string());
    // The redirector names the lobby's inner port, 10901 or 0x2A95, which is the port in the
    // header of the lobby connection below.
    EXPECT_EQ(field_of(replies[0], "PORT"), "10901");

    // The lobby, 0x2A 0x95: the start of the game's handshake, "addr" then "skey".
    const std::string lobby = python(std::string("VTN1\x2A\x95", 6) +
                                     wire(Tag("addr"), addr_fields(SocketAddress{address, 5000})) +
                                     wire(Tag("skey"), skey_fields()),
                                     "answered");
    ASSERT_EQ(fact(lobby, "handshake"), "ok") << lobby;
    auto lobby_replies = packets_in(unhex(fact(lobby, "received")));
    ASSERT_FALSE(lobby_replies.empty()) << lobby;
    // "addr" was sent first, yet the first reply carries the tag "skey", so no reply to "addr"
    // comes ahead of it.
    EXPECT_EQ(lobby_replies[0].tag, Tag("skey"));

    // The console uses the event form: one line per incoming packet, no dumps.
    ASSERT_TRUE(server->wait_for_out("[lobby 3] <- skey\n"));
    // Taken after the "skey" line has appeared, so the lines of the earlier steps are already in
    // it. The numbers count connections on this server: QoS was 1, the redirector 2 and this lobby
    // connection 3.
    const std::string out = server->out();
    EXPECT_NE(out.find("[redirector 2] connection from "), std::string::npos) << out;
    EXPECT_NE(out.find("[redirector 2] <- @dir\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[lobby 3] <- addr\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("code="), std::string::npos) << out;
    EXPECT_EQ(out.find("fields:"), std::string::npos) << out;
}

// Three kinds of refusal: an inner port that has a name but is not served, which is logged on
// standard output, then a port without a service and a stream without the header, both logged on
// standard error.
TEST_F(TunnelProgram, RefusedHeadersAreLoggedAndClosed) {
    start(2);
    s_client(header(13505));
    EXPECT_TRUE(server->wait_for_out("[buddy 1] 127.0.0.1:")) << server->out();
    EXPECT_NE(server->out().find(": not served yet, closed\n"), std::string::npos) << server->out();

    const std::string no_service = python(header(80) + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fact(no_service, "received"), "") << no_service;
    EXPECT_TRUE(wait_for_err("[tunnel 2] 127.0.0.1:")) << server->err();
    EXPECT_TRUE(wait_for_err(": no service on port 80\n")) << server->err();

    // The TLS handshake succeeds here. What is refused is the inner stream, whose first bytes are
    // "GET " instead of "VTN1".
    const std::string not_header = s_client("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(not_header, "");
    EXPECT_TRUE(wait_for_err(": not a tunnel header\n")) << server->err();
}

// The six header bytes arrive in six records, so the server has to collect them across reads
// before it can choose a service.
TEST_F(TunnelProgram, AHeaderSentOneRecordPerByteStillRoutes) {
    start(3);
    // Python's ssl writes each sendall as at least one record: one record per byte.
    const std::string answer = news_client("trickle");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

// Two clients finish the handshake and then stall, one after five of the six header bytes and one
// before the first. Both must be cut off by the same limit.
TEST_F(TunnelProgram, SilenceAfterTheHandshakeEndsWithNoTunnelHeaderAfter15Seconds) {
    start(4);
    const auto started = std::chrono::steady_clock::now();
    std::string five_bytes;
    // Runs beside the silent client so that the two waits overlap, and the test takes about 15
    // seconds instead of 30.
    std::thread partial([&] { five_bytes = python("VTN1\x2A"); });
    const std::string silent = python("");
    partial.join();
    const auto waited = std::chrono::steady_clock::now() - started;
    // One second of slack below the 15 s limit. A server that closed at once would fail here.
    EXPECT_GE(waited, 14s);
    EXPECT_EQ(fact(silent, "handshake"), "ok") << silent;
    EXPECT_EQ(fact(silent, "received"), "") << silent;
    EXPECT_EQ(fact(five_bytes, "received"), "") << five_bytes;
    const std::string err = server->err();
    // The limit can show up as either text: the connection's deadline, or error 11, which Linux
    // returns when a socket read times out. The sum must be 2, one line for each client.
    EXPECT_EQ(occurrences(err, ": no tunnel header: connection deadline passed\n") +
                  occurrences(err, ": no tunnel header: Resource temporarily unavailable (os error 11)\n"),
              2u)
        << err;
}

// A bare TCP connection that sends no TLS bytes, so the limit on the handshake applies and not the
// one on the tunnel header.
TEST_F(TunnelProgram, AClientThatSendsNothingFailsTheHandshakeAfter10Seconds) {
    start(5);
    const auto started = std::chrono::steady_clock::now();
    auto silent = connect_tcp(SocketAddress{address, 21841});
    ASSERT_TRUE(silent);
    // The wait of 40 s leaves a slow machine ample time beyond the 10 s limit, while the check
    // below makes sure that the line did not come early.
    ASSERT_TRUE(wait_for_err("[tunnel 1] 127.0.0.1:", 40s)) << server->err();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    const std::string err = server->err();
    EXPECT_NE(err.find(": TLS handshake: "), std::string::npos) << err;
    // The server closed its end: the client reads the end of the stream.
    char byte = 0;
    (void)silent->set_receive_timeout(std::chrono::seconds(10));
    // recv gives 0 for an orderly close. If the connection were still open, the receive time-out
    // would make it -1 and the test would fail instead of hanging.
    EXPECT_EQ(::recv(silent->fd(), &byte, 1, 0), 0);
}

TEST_F(TunnelProgram, Tls12IsRefusedAndTheTunnelOffersNoApplicationProtocol) {
    start(6);
    const std::string python12 = python("", "tls12");
    EXPECT_TRUE(fact(python12, "handshake").starts_with("failed")) << python12;
    const std::string openssl12 = shell(
        fmt::format("echo | timeout 30 openssl s_client -connect {}:21841 -tls1_2 -brief", address), true);
    EXPECT_EQ(openssl12.find("Protocol version: TLSv1.2"), std::string::npos) << openssl12;
    // Both refused alike from one address: one line, the second a repeat counted for the summary.
    EXPECT_TRUE(wait_for_err("[tunnel 1] ")) << server->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(occurrences(server->err(), ": TLS handshake: unsupported protocol\n"), 1u) << server->err();

    const std::string offered = python(header(80), "alpn");
    EXPECT_EQ(fact(offered, "handshake"), "ok") << offered;
    EXPECT_EQ(fact(offered, "version"), "TLSv1.3") << offered;
    EXPECT_EQ(fact(offered, "alpn"), "None") << offered;
    // Any server name gets the one certificate.
    EXPECT_EQ(fact(offered, "fingerprint"), plain_hex(certificate_fingerprint(dir / "chain.pem")));
}

// The first connection saves its session to a file and the second resumes from it, so the order
// matters. Both run without -quiet because the checks read the session details.
TEST_F(TunnelProgram, SessionTicketsAllowNoEarlyData) {
    start(13);
    const std::string request = header(17552) + "GET /news HTTP/1.1\r\nHost: qos\r\n\r\n";
    write_bytes(dir / "request.bin", request);
    const std::string session = (dir / "session.pem").string();
    const std::string first = shell(fmt::format("timeout 30 openssl s_client -connect {}:21841 -sess_out '{}' -ign_eof < '{}'",
                                                address, session, (dir / "request.bin").string()),
                                    true);
    EXPECT_NE(first.find("Max Early Data: 0"), std::string::npos) << first;
    // A resumed session that offers the request as early data: the client is told not to send it.
    const std::string resumed =
        shell(fmt::format("timeout 30 openssl s_client -connect {}:21841 -sess_in '{}' -early_data '{}' < /dev/null",
                          address, session, (dir / "request.bin").string()),
              true);
    // Shows that the session really was resumed. Without that, the missing early data in the next
    // check would prove nothing.
    EXPECT_NE(resumed.find("Reused, TLSv1.3"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("Early data was accepted"), std::string::npos) << resumed;
    EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
}

TEST_F(TunnelProgram, NothingListensInTheClearBesideTheTunnel) {
    start(7);
    // The inner ports of the lobby, QoS over HTTP and the buddy service. They are numbers inside
    // the tunnel header, and with TLS on, a direct connection to them must fail.
    for (const std::uint16_t port : {10901, 17552, 13505}) {
        SCOPED_TRACE(port);
        auto plain = connect_tcp(SocketAddress{address, port});
        EXPECT_FALSE(plain);
    }
    EXPECT_EQ(server->out().find("listening tcp/" + address.to_string() + ":10901"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "captures"));
}

TEST_F(TunnelProgram, GarbageAndAbandonedHandshakesDisturbNoOtherConnection) {
    start(8);
    // A client in the middle of its session while others misbehave.
    std::string answer;
    // This client sends 20 bytes, sleeps for two seconds and sends the rest, which leaves its
    // connection half-way through a request while the loop below runs.
    std::thread slow([&] { answer = news_client("pause"); });
    for (int i = 0; i < 3; ++i) {
        auto garbage = connect_tcp(SocketAddress{address, 21841});
        ASSERT_TRUE(garbage);
        const std::string_view junk = "\x16\x03\x01\x00\x05hello garbage that is no ClientHello";
        (void)::send(garbage->fd(), junk.data(), junk.size(), MSG_NOSIGNAL);
        auto half = connect_tcp(SocketAddress{address, 21841});
        ASSERT_TRUE(half);
        // The start of a TLS handshake record: its length field 0x01 0x00 announces 256 bytes, but
        // a single one follows. The socket closes at the end of the loop pass, so the server meets
        // the end of the stream in mid-record.
        const std::uint8_t start_of_hello[] = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};
        (void)::send(half->fd(), start_of_hello, sizeof start_of_hello, MSG_NOSIGNAL);
    }
    slow.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    // The log text for a peer that leaves before its handshake is complete.
    EXPECT_TRUE(wait_for_err("TLS handshake: unexpected end of file\n")) << server->err();
}

// The certificate is looked at again only by a handshake at least 60 s after the last look, so
// these tests take a minute or two of real time; the fake-clock unit tests cover the rest.
TEST_F(TunnelProgram, RenewedFilesAreServedFromTheFirstHandshakeAMinuteLater) {
    start(11);
    // Taken once the server is up, so its first look at the files lies before this moment and 61 s
    // from here is certainly more than a minute after that look.
    const auto started = std::chrono::steady_clock::now();
    const std::string old_print = plain_hex(certificate_fingerprint(dir / "chain.pem"));
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), old_print);

    ASSERT_TRUE(make_certificate(dir / "chain.pem", dir / "key.pem"));
    const std::string new_print = plain_hex(certificate_fingerprint(dir / "chain.pem"));
    // If both certificates had the same fingerprint, the comparisons below could not tell the old
    // one from the new one.
    ASSERT_NE(new_print, old_print);
    // The files have changed, but less than a minute has passed, so this handshake does not look
    // at them and still gets the old certificate.
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), old_print);

    std::this_thread::sleep_until(started + 61s);
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), new_print);
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), new_print);
    // The second handshake after the renewal falls within a minute of the first, so it causes no
    // further look and the line appears once.
    EXPECT_EQ(occurrences(server->err(), "[tunnel] certificate reloaded from chain.pem\n"), 1u) << server->err();
}

TEST_F(TunnelProgram, AMismatchedRenewalKeepsTheOldCertificateAndIsRetriedEveryMinute) {
    ASSERT_TRUE(make_certificate(dir / "other-chain.pem", dir / "other-key.pem"));
    start(12);
    const auto started = std::chrono::steady_clock::now();
    const std::string old_print = plain_hex(certificate_fingerprint(dir / "chain.pem"));
    // Only the chain is replaced. key.pem still belongs to the old certificate, so the pair on
    // disk no longer matches.
    std::filesystem::copy_file(dir / "other-chain.pem", dir / "chain.pem",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string failed =
        "[tunnel] certificate reload failed, keeping the old one: certificate and key do not match: key values "
        "mismatch\n";

    std::this_thread::sleep_until(started + 61s);
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), old_print);
    EXPECT_EQ(occurrences(server->err(), failed), 1u) << server->err();
    // About 30 s after the failed look at 61 s, so this handshake must not try again and the count
    // stays at 1.
    std::this_thread::sleep_until(started + 91s);
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), old_print);
    EXPECT_EQ(occurrences(server->err(), failed), 1u) << server->err();
    // 62 s after the first failed look, so a retry is due. The files are still mismatched, which
    // brings the count to 2 while the old certificate goes on being served.
    std::this_thread::sleep_until(started + 123s);
    EXPECT_EQ(fact(python(header(80)), "fingerprint"), old_print);
    EXPECT_EQ(occurrences(server->err(), failed), 2u) << server->err();
}

// Start-up refusals: status 1 and the problem's text.
TEST_F(TunnelProgram, CertificateProblemsStopStartUpWithTheirText) {
    ASSERT_TRUE(make_certificate(dir / "other-chain.pem", dir / "other-key.pem"));
    write_bytes(dir / "empty.pem", "");
    std::filesystem::create_directory(dir / "a-directory");
    const std::string d = dir.path().string() + "/";
    // One faulty start: the two files, any further arguments, and the message expected after the
    // "valdrome-server: " prefix.
    struct Case {
        std::string chain;
        std::string key;
        std::vector<std::string> extra;
        std::string message;
    };
    // Each case has one fault. The two port cases use a matching pair, so only the clash can stop
    // them: they move the lobby or the redirector onto a port that another service has by default.
    const std::vector<Case> cases = {
        {d + "key.pem", d + "key.pem", {}, d + "key.pem: no certificate"},
        {d + "missing.pem", d + "key.pem", {}, d + "missing.pem: No such file or directory (os error 2)"},
        {d + "chain.pem", d + "empty.pem", {}, d + "empty.pem: no private key"},
        // Unreadable, in a way that holds for the superuser too.
        {d + "a-directory", d + "key.pem", {}, d + "a-directory: Is a directory (os error 21)"},
        {d + "chain.pem", d + "a-directory", {}, d + "a-directory: Is a directory (os error 21)"},
        {d + "empty.pem", d + "key.pem", {}, d + "empty.pem: no certificate"},
        {d + "chain.pem", d + "other-key.pem", {}, "certificate and key do not match: key values mismatch"},
        {d + "chain.pem", d + "key.pem", {"--lobby-port", "17552"},
         "the tunnel cannot route port 17552 to both lobby and qos http"},
        {d + "chain.pem", d + "key.pem", {"--redirector-port", "10901"},
         "the tunnel cannot route port 10901 to both redirector and lobby"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"serve", "--bind", "127.0.9.9", "--tls-cert", c.chain, "--tls-key", c.key};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome outcome = run_server(args, std::nullopt, dir.path());
        EXPECT_EQ(outcome.status, 1);
        // Compared as a whole, so the message must be the only thing on standard error.
        EXPECT_EQ(outcome.err, "valdrome-server: " + c.message + "\n");
        // No listener may have been announced, which shows that these problems are found before
        // the server reports any port as open.
        EXPECT_EQ(outcome.out.find("listening tcp"), std::string::npos) << outcome.out;
    }
}

TEST_F(TunnelProgram, ATunnelPortInUseStopsStartUpWithTheSystemText) {
    auto taken = bind_tcp_listener(server_address(10), 21841);
    ASSERT_TRUE(taken);
    const Outcome outcome = run_server({"serve", "--bind", "127.0.9.10", "--tls-cert", "chain.pem", "--tls-key",
                                        "key.pem"},
                                       std::nullopt, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "valdrome-server: TLS tunnel: tcp 127.0.9.10:21841: Address already in use (os error 98)\n");
}

}  // namespace
