// The TLS listener and its stream, with real OpenSSL clients over loopback (ports chosen by the
// system on 127.0.0.1).

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "lobby/connection_test_support.hpp"
#include "serving.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_certificates.hpp"
#include "testing/tls_client.hpp"
#include "tunnel/certificate.hpp"
#include "tunnel/tls_listener.hpp"
#include "tunnel/tls_stream.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::KeyKind;
using testing_support::TlsClientOptions;
using testing_support::TlsTestClient;

using ServeFunction = std::function<void(TimedStream&, const SocketAddress&, std::uint64_t)>;

// Lets a test give its server side as a lambda. One instance serves all connections of a listener,
// each on its own thread, so whatever the lambda captures may be used by several threads at once.
class FunctionService final : public StreamService {
public:
    explicit FunctionService(ServeFunction serve) : serve_(std::move(serve)) {}
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override {
        serve_(stream, client, connection);
    }

private:
    ServeFunction serve_;
};

// The paths of a chain and the key that belongs to it.
struct Pair {
    std::filesystem::path chain;
    std::filesystem::path key;
};

// One directory of certificates for the whole suite: making keys takes a while.
class TlsListener : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing_support::TempDir();
        // The pairs have to be stored in the order of the enumerators' values, because start()
        // uses the value of the kind as the index; another order would serve the wrong key type.
        for (const KeyKind kind : {KeyKind::P256, KeyKind::P384, KeyKind::Rsa, KeyKind::Ed25519}) {
            const int index = static_cast<int>(kind);
            Pair pair{*dir_ / fmt::format("chain{}.pem", index), *dir_ / fmt::format("key{}.pem", index)};
            ASSERT_TRUE(testing_support::make_certificate(pair.chain, pair.key, kind));
            pairs_.push_back(pair);
        }
    }
    static void TearDownTestSuite() {
        // The directory is held by a plain static pointer, so nothing else would delete it at the
        // end of the suite.
        delete dir_;
        pairs_.clear();
    }

    // Starts a listener named "test" whose connections run `serve`.
    void start(ServeFunction serve, KeyKind kind = KeyKind::P256, bool web = false) {
        const Pair& pair = pairs_.at(static_cast<std::size_t>(kind));
        auto certificate = ReloadingCertificate::open(pair.chain, pair.key);
        ASSERT_TRUE(certificate) << certificate.error();
        auto config = web ? web_server_config(*certificate) : server_config(*certificate);
        ASSERT_TRUE(config) << config.error();
        // Port 0 lets the system choose a free port. The address is read back before the socket is
        // moved into the listener, since the clients need the chosen port.
        Socket listener = bind_tcp_listener(IpAddress::v4({127, 0, 0, 1}), 0).value();
        address_ = listener.local_address().value();
        // The listener's thread is detached and nothing here stops it. A second start() in the
        // same test only points address_ at the new listener, so later connects go there while
        // earlier clients keep their connections.
        spawn_tls_listener("test", std::move(listener), limits_, *config,
                           std::make_shared<FunctionService>(std::move(serve)))
            .detach();
    }

    // A failed handshake still gives a client object, so callers check handshaken() before they
    // use it and can read error() when it is false.
    std::unique_ptr<TlsTestClient> connect(const TlsClientOptions& options = {}) {
        return TlsTestClient::connect(address_, options);
    }
    // A bare TCP connection, for clients that never complete a TLS handshake.
    Socket connect_plain() { return connect_tcp(address_).value(); }

    // Waits (bounded) until every connection thread has finished its closing steps.
    bool all_closed() {
        // Looks up to 2000 times, 5 ms apart, which bounds the wait at roughly ten seconds.
        for (int i = 0; i < 2000; ++i) {
            // The count is also zero before a connection has been accepted. A test that needs a
            // particular connection to be over must first know that it was accepted.
            if (limits_.connections->open() == 0) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Every test's clients are gone by now; their connection threads are detached, so wait for
    // them to finish and free their sessions before the next test (or the end of the process,
    // where the leak checker would take a session still being freed for a leak).
    void TearDown() override { EXPECT_TRUE(all_closed()); }

    FakeClock log_clock_;  // the listener's security log's
    ListenerLimits limits_ = [this] {
        ListenerLimits limits{16, 16};
        limits.security_log = std::make_shared<SecurityLog>(std::make_shared<FakeClock>(log_clock_), write_stderr);
        return limits;
    }();
    SocketAddress address_;

private:
    static testing_support::TempDir* dir_;
    static std::vector<Pair> pairs_;
};

testing_support::TempDir* TlsListener::dir_ = nullptr;
std::vector<Pair> TlsListener::pairs_;

// Echoes what it reads until the client closes.
void echo(TimedStream& stream, const SocketAddress&, std::uint64_t) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        auto got = stream.read(buffer);
        // Zero is the client's orderly end and a missing value is an error; either way the service
        // returns and the connection is closed. Input longer than the buffer is echoed in pieces.
        if (!got || *got == 0) {
            return;
        }
        if (!stream.write_all(std::span(buffer.data(), *got))) {
            return;
        }
    }
}

TEST_F(TlsListener, ServesOverTls13WithEveryKeyTypeAndEndsWithTheCloseAlert) {
    for (const KeyKind kind : {KeyKind::P256, KeyKind::P384, KeyKind::Rsa, KeyKind::Ed25519}) {
        SCOPED_TRACE(testing_support::openssl_newkey(kind));
        // The service returns right after its reply and closes nothing itself. The close alert the
        // client checks for has to come from the steps that follow serve().
        start([](TimedStream& stream, const SocketAddress&, std::uint64_t) {
            std::array<std::uint8_t, 5> hello{};
            if (stream.read_exact(hello)) {
                (void)stream.write_all("hello back");
            }
        }, kind);
        auto client = connect();
        ASSERT_TRUE(client->handshaken()) << client->error();
        EXPECT_EQ(client->version(), "TLSv1.3");
        ASSERT_TRUE(client->write("hello"));
        // This returns only once the server has ended the stream, so it also waits for the service
        // to finish.
        EXPECT_EQ(client->read_to_end(), "hello back");
        EXPECT_TRUE(client->closed_cleanly());
    }
}

// A TLS client that writes its whole over-long body before reading still gets the error answer
// and the close alert: the server reads the rest away instead of resetting the connection.
TEST_F(TlsListener, AnErrorAnswerReachesAClientStillSending) {
    start([](TimedStream& stream, const SocketAddress& client, std::uint64_t connection) {
        (void)web::serve_requests("web", connection, stream, client, true,
                                  [](const web::Request&, const IpAddress&) { return web::Response(200); },
                                  [](std::string_view) {}, SystemClock());
    }, KeyKind::P256, true);
    // A write into a reset connection must fail the test, not end the test program.
    struct IgnoreBrokenPipe {
        void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoreBrokenPipe() { std::signal(SIGPIPE, before); }
    } ignore_broken_pipe;
    auto client = connect(TlsClientOptions::offering({"http/1.1"}));
    ASSERT_TRUE(client->handshaken()) << client->error();
    client->set_wait(10s);
    // The head first, as an HTTP client writes it, so that the answer is on its way while the
    // body is still being sent.
    // A body over the 8 KiB limit that the server reads away in full (at most 64 KiB).
    ASSERT_TRUE(client->write("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\n"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client->write(std::string(60'000, 'b'))) << "the server reset the connection while the body was sent";
    const std::string answer = client->read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << answer << client->error();
    EXPECT_TRUE(client->closed_cleanly()) << client->error();
}

TEST_F(TlsListener, TheTunnelNegotiatesNoProtocolAndTheWebsiteOnlyHttp11) {
    start(echo);
    auto tunnel = connect(TlsClientOptions::offering({"h2", "http/1.1"}));
    ASSERT_TRUE(tunnel->handshaken()) << tunnel->error();
    // The tunnel passes over the offer instead of refusing it: the handshake succeeds and no
    // protocol is chosen.
    EXPECT_EQ(tunnel->alpn(), "");

    start(echo, KeyKind::P256, true);
    auto web = connect(TlsClientOptions::offering({"h2", "http/1.1"}));
    ASSERT_TRUE(web->handshaken()) << web->error();
    EXPECT_EQ(web->alpn(), "http/1.1");
    // A client that offers nothing is accepted by the website too; only an offer that leaves out
    // http/1.1 is turned down, as the last client shows.
    auto without = connect();
    ASSERT_TRUE(without->handshaken()) << without->error();
    EXPECT_EQ(without->alpn(), "");
    auto h2_only = connect(TlsClientOptions::offering({"h2"}));
    EXPECT_FALSE(h2_only->handshaken());
}

TEST_F(TlsListener, FailedHandshakesAreLoggedAndTheServiceNeverRuns) {
    std::atomic<int> served{0};
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        ++served;
        std::array<std::uint8_t, 1> byte{};
        (void)stream.read(byte);  // until the probe closes
    });
    struct Case {
        std::string name;
        std::function<void()> client;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"TLS 1.2 only",
         [&] { EXPECT_FALSE(connect(TlsClientOptions::up_to(TLS1_2_VERSION))->handshaken()); },
         "TLS handshake: unsupported protocol"},
        {"garbage", [&] {
             Socket plain = connect_plain();
             const std::string_view junk = "GARBAGE GARBAGE GARBAGE\r\n";
             ASSERT_GT(::send(plain.fd(), junk.data(), junk.size(), MSG_NOSIGNAL), 0);
             char byte = 0;
             (void)::recv(plain.fd(), &byte, 1, 0);
         }, "TLS handshake: "},
        {"closes at once", [&] { Socket plain = connect_plain(); }, "TLS handshake: unexpected end of file"},
        {"closes in the middle of a ClientHello", [&] {
             Socket plain = connect_plain();
             const std::uint8_t start_of_hello[] = {0x16, 0x03, 0x01, 0x00, 0xF0, 0x01, 0x00};
             ASSERT_GT(::send(plain.fd(), start_of_hello, sizeof start_of_hello, MSG_NOSIGNAL), 0);
         }, "TLS handshake: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_clock_.advance(std::chrono::seconds(60));  // each case's line whole, not as a repeat
        testing::internal::CaptureStderr();
        c.client();
        // Connections are accepted in order: once a later one is through its handshake, the
        // failed one has been accepted, and all_closed() waits for both threads.
        ASSERT_TRUE(connect()->handshaken());
        ASSERT_TRUE(all_closed());
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(logged.starts_with("[test ")) << logged;
        EXPECT_NE(logged.find(c.text), std::string::npos) << logged;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
    // Only the probes were served.
    EXPECT_EQ(served.load(), static_cast<int>(cases.size()));
}

TEST_F(TlsListener, ServiceStartsWithTheHandshakeTimesAndCanReplaceThem) {
    // The service sees the handshake's deadline: after moving it into the past every call fails
    // at once with the deadline's text, and wait_readable too.
    std::promise<std::vector<std::string>> seen;
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        std::vector<std::string> texts;
        // Put in the past before the first call, so even the read that has data on its way must
        // fail.
        stream.set_deadline(std::chrono::steady_clock::now() - 1ms);
        std::array<std::uint8_t, 4> buffer{};
        auto read = stream.read(buffer);
        texts.push_back(read ? "read worked" : read.error().text);
        auto wrote = stream.write(buffer);
        texts.push_back(wrote ? "write worked" : wrote.error().text);
        // There is no wake descriptor here. The ten seconds must not be waited out, because the
        // passed deadline comes first.
        auto waited = stream.wait_readable(-1, 10s);
        texts.push_back(waited ? "wait worked" : waited.error().text);
        texts.push_back(!read && read.error().kind == IoKind::TimedOut ? "timed out" : "other kind");
        seen.set_value(texts);
    });
    auto client = connect();
    ASSERT_TRUE(client->handshaken()) << client->error();
    ASSERT_TRUE(client->write("data"));
    auto future = seen.get_future();
    // A bounded wait turns a service that never reports into a failed test instead of a hang. The
    // result is kept in the promise, so it does not matter whether it was set before this point.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const std::string passed = "connection deadline passed";
    EXPECT_EQ(future.get(), (std::vector<std::string>{passed, passed, passed, "timed out"}));
}

TEST_F(TlsListener, AReadThatRunsOutOfTimeLeavesTheSessionUsable) {
    std::promise<void> timed_out;
    std::promise<std::string> result;
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        // Without the handshake's deadline only the socket timeouts limit the calls, which is what
        // this test is about.
        stream.set_deadline(std::nullopt);
        (void)stream.set_timeouts(20ms, 10s);
        std::array<std::uint8_t, 5> buffer{};
        auto first = stream.read(buffer);
        // Either kind is accepted as running out of time; data, an end of stream or another error
        // means the test did not get the situation it needs.
        if (first || (first.error().kind != IoKind::TimedOut && first.error().kind != IoKind::WouldBlock)) {
            result.set_value("the first read did not time out");
            return;
        }
        // The client writes only after this signal. Were it to write earlier, the first read could
        // find the data and never time out.
        timed_out.set_value();
        (void)stream.set_timeouts(10s, 10s);
        // Uses the same session after the failed read, now with ample time. All five bytes must
        // arrive, so the time-out may neither end the session nor lose input.
        auto second = stream.read_exact(buffer);
        result.set_value(second ? std::string(buffer.begin(), buffer.end()) : second.error().text);
    });
    auto client = connect();
    ASSERT_TRUE(client->handshaken()) << client->error();
    ASSERT_EQ(timed_out.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(client->write("after"));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "after");
}

TEST_F(TlsListener, BytesAlreadyDecryptedCountAsReadableWithoutWaiting) {
    std::promise<std::string> result;
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        std::array<std::uint8_t, 1> one{};
        // Takes one byte of the six, which makes TLS decrypt the whole record and keep the other
        // five.
        if (!stream.read_exact(one)) {
            result.set_value("no first byte");
            return;
        }
        // The rest of the record sits inside TLS; the socket itself has nothing more to give.
        auto readable = stream.wait_readable(-1, 30s);
        if (!readable || !*readable) {
            result.set_value("not readable");
            return;
        }
        std::array<std::uint8_t, 8> rest{};
        // The buffer has room for eight bytes but only five are left, so the result is cut to the
        // count that was read.
        auto got = stream.read(rest);
        result.set_value(got ? std::string(rest.begin(), rest.begin() + static_cast<long>(*got)) : "read failed");
    });
    auto client = connect();
    ASSERT_TRUE(client->handshaken()) << client->error();
    ASSERT_TRUE(client->write("abcdef"));  // one record
    auto future = result.get_future();
    // Twenty seconds is less than the thirty that wait_readable may sleep, so a wait that looks
    // only at the socket fails here.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "wait_readable slept on the socket";
    EXPECT_EQ(future.get(), "bcdef");
}

TEST_F(TlsListener, AWakeDescriptorEndsTheWaitAndTheSocketStillWakesIt) {
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    std::promise<void> waiting;
    std::promise<std::vector<std::string>> result;
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        std::vector<std::string> outcomes;
        // Signals just before the wait begins, not from inside it. A wake written in between is
        // not lost, because the eventfd keeps its count until it is read.
        waiting.set_value();
        auto woken = stream.wait_readable(wake, 30s);
        // No value is an error, true means there is data to read, and false means the wait ended
        // without data, here through the wake descriptor.
        outcomes.push_back(!woken ? "error" : *woken ? "readable" : "woken");
        // Reading the eventfd sets its count back to zero. Left alone, it would stay readable and
        // end the second wait at once as another wake.
        std::uint64_t count = 0;
        (void)::read(wake, &count, sizeof count);
        auto data = stream.wait_readable(wake, 30s);
        outcomes.push_back(!data ? "error" : *data ? "readable" : "woken");
        result.set_value(outcomes);
    });
    auto client = connect();
    ASSERT_TRUE(client->handshaken()) << client->error();
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    std::this_thread::sleep_for(20ms);  // not needed for correctness: the second wait sees the data either way
    // Sent while the descriptor is quiet again, so only the socket can end the second wait.
    ASSERT_TRUE(client->write("x"));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<std::string>{"woken", "readable"}));
    ::close(wake);
}

TEST_F(TlsListener, TheClientClosingWithTheAlertIsAnEndOfStream) {
    std::promise<std::string> result;
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        std::array<std::uint8_t, 8> buffer{};
        // The closing alert must come out as a successful read of zero bytes; an error would put
        // its own text into the result and fail the comparison.
        auto got = stream.read(buffer);
        result.set_value(!got ? got.error().text : *got == 0 ? "end" : "data");
    });
    auto client = connect();
    ASSERT_TRUE(client->handshaken()) << client->error();
    client->shutdown();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "end");
}

// The lobby's connection loop over TLS: between packets it sleeps until its next timer, as it
// does in the clear, instead of waking every poll interval.
TEST_F(TlsListener, AnIdleLobbyConnectionSleepsBetweenItsTimers) {
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    auto state = std::make_shared<loop_testing::ScriptedResponder::State>();
    // The responder and the test share this state, and through it the responder gets the wake
    // descriptor.
    state->wake_fd = wake;
    std::promise<std::pair<std::size_t, std::string>> result;
    start([&](TimedStream& stream, const SocketAddress&, std::uint64_t) {
        // Wraps the TLS stream and counts the calls the connection loop makes on it, which is how
        // sleeping is told apart from polling.
        loop_testing::ObservedStream observed(stream);
        loop_testing::ScriptedResponder responder(state);
        // Returns only when the connection is over, so the number of calls and the reason for
        // closing are final when they are passed on.
        const Closed closed = serve_timed(observed, responder, loop_testing::kShortTiming, [](PacketDirection, const Packet&) {});
        result.set_value({observed.calls(), closed.to_string()});
    });
    auto client = connect();
    ASSERT_TRUE(client->handshaken()) << client->error();
    // One request first: its reply comes back through TLS like any other.
    ASSERT_TRUE(client->write(loop_testing::wire(loop_testing::packet(Tag("ping"), "body"))));
    // The client sends nothing more and reads until the server gives up on it, so this collects
    // the reply together with what was sent while idle.
    const std::string everything = client->read_to_end();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [calls, reason] = future.get();
    EXPECT_EQ(reason, "idle timeout");
    EXPECT_NE(everything.find("ping"), std::string::npos);
    EXPECT_EQ(std::count_if(everything.begin(), everything.end(), [](char c) { return c == '~'; }), 2);
    // The request's wait and read, one wait until each keepalive and one until the idle
    // time-out; polling every 5 ms would have made about fifty.
    EXPECT_LE(calls, 6u);
    ::close(wake);
}

}  // namespace
