/*
 * Checks the exact text of both logs, then the service that feeds them over a real loopback
 * connection. CapturedOutput stands in for standard output: it supplies the lock and the sink that
 * a log is built with and keeps one entry per sink call, so a test can tell one write of two lines
 * from two writes. The service tests add a scripted responder whose shared state outlives it,
 * which lets them see when it was dropped. They join the connection before they compare the log,
 * because the last line is written after the loop has ended.
 */
#include "lobby/lobby_stream.hpp"

#include <gtest/gtest.h>

#include "lobby/connection_test_support.hpp"

namespace {

using namespace loop_testing;

// Collects what a log writes, one entry per event, and checks that the output lock is held
// while it is written.
class CapturedOutput {
public:
    // The state sits behind a shared pointer because a LogSink may be copied: each copy adds to
    // the same list, and the sink stays valid even if it outlives this object.
    CapturedOutput() : lock_(make_output_lock()), state_(std::make_shared<State>()) {}

    LogSink sink() {
        return [lock = lock_, state = state_](std::string_view text) {
            const bool lock_was_free = lock->try_lock();
            if (lock_was_free) {
                lock->unlock();
            }
            std::lock_guard guard(state->mutex);
            // The sink only counts here; a test compares the count with 0 after its log calls.
            state->unlocked_writes += lock_was_free ? 1 : 0;
            state->events.emplace_back(text);
        };
    }
    const OutputLock& lock() const { return lock_; }
    std::vector<std::string> events() const {
        // Returns a copy made under the mutex, so the caller can walk it while a serving thread
        // still appends.
        std::lock_guard guard(state_->mutex);
        return state_->events;
    }
    std::string text() const {
        std::string all;
        // Goes through events(), which takes and releases the mutex itself; locking it here as
        // well would deadlock.
        for (const auto& event : events()) {
            all += event;
        }
        return all;
    }
    std::size_t unlocked_writes() const {
        std::lock_guard guard(state_->mutex);
        return state_->unlocked_writes;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> events;
        std::size_t unlocked_writes = 0;
    };
    OutputLock lock_;
    std::shared_ptr<State> state_;
};

const SocketAddress kClient{*IpAddress::parse("127.0.0.1"), 5000};
const SocketAddress kClient6{*IpAddress::parse("::1"), 5001};

// Six calls give five entries, because the outgoing "auth" reply is not logged. Neither the NAME
// and PASS values nor the reply text appear in the expected lines, only the tag.
TEST(EventLog, LinesOfOneConnection) {
    CapturedOutput out;
    EventLog log(out.lock(), out.sink());
    log.opened("lobby", 7, kClient);
    // The explicit length of 16 keeps the closing NUL in the body: 15 characters of text and the
    // NUL. A view made from the bare literal would stop before it.
    log.packet("lobby", 7, PacketDirection::Incoming, packet(Tag("auth"), std::string_view("NAME=bob PASS=x\0", 16)));
    log.packet("lobby", 7, PacketDirection::Outgoing, packet(Tag("auth"), "secret reply"));
    // A tag with bytes that do not print: 0, the space (0x20) and 0xff come out as \x escapes and
    // only the letter a stays as it is, so a tag cannot break up the log line.
    log.packet("lobby", 7, PacketDirection::Incoming, packet(Tag(std::array<std::uint8_t, 4>{0, 0x20, 'a', 0xff})));
    log.closed("lobby", 7, kClient, Closed::rejected(Rejection(Tag("auth"), "missing field NAME")));
    log.closed("redirector", 8, kClient6, Closed::idle_timeout());
    EXPECT_EQ(out.events(), (std::vector<std::string>{
                                "[lobby 7] connection from 127.0.0.1:5000\n",
                                "[lobby 7] <- auth\n",
                                "[lobby 7] <- \\x00\\x20a\\xff\n",
                                "[lobby 7] 127.0.0.1:5000: auth rejected: missing field NAME\n",
                                "[redirector 8] [::1]:5001: idle timeout\n",
                            }));
    EXPECT_EQ(out.unlocked_writes(), 0u);
}

TEST(PacketDump, OpenedAndClosedLines) {
    CapturedOutput out;
    PacketDump log(out.lock(), out.sink());
    log.opened("redirector", 3, kClient6);
    // The close reason carries the length that was received, 11, and the expected line repeats it.
    // The client address is passed in too but is not part of this log's closed line.
    log.closed("redirector", 3, kClient6, Closed::framing(FrameError{FrameError::Kind::TooShort, 11}));
    EXPECT_EQ(out.events(), (std::vector<std::string>{
                                "[redirector 3] connection from [::1]:5001\n",
                                "[redirector 3] framing error: packet length 11 is shorter than its header\n",
                            }));
    EXPECT_EQ(out.unlocked_writes(), 0u);
}

TEST(PacketDump, PacketLines) {
    // The space inside the quotes of MID does not start a new field, so the keys are NAME, PASS
    // and MID. The length of 40 counts the newline and the closing NUL.
    const std::string_view auth_body("NAME=bob PASS=~hunter2xyz MID=\"$00 11\"\n\0", 40);
    // The cases pair a packet with the full text of its dump. Two of them look alike but differ: a
    // body of one NUL is a valid list without fields, so nothing stands between "fields:" and the
    // note, while a body of 0 bytes lacks the NUL and is reported as unparsed. Fields in an error
    // count from 1: in "NAME=bob TOKEN" the second one has no '=', and the message gives its
    // number instead of its text.
    const struct {
        const char* what;
        PacketDirection direction;
        Packet packet;
        std::string text;
    } cases[] = {
        {"hex dump of an ordinary body", PacketDirection::Outgoing, packet(Tag("@dir"), "Hell\n"),
         "[redirector 3] -> @dir code=\\x00\\x00\\x00\\x00 5 bytes\n"
         "  000000  48 65 6c 6c 0a                                    |Hell.|\n"},
        {"empty body writes nothing more", PacketDirection::Incoming, packet(Tag("~png"), "", Tag("dupl")),
         "[redirector 3] <- ~png code=dupl 0 bytes\n"},
        {"keys of an auth request, never its values", PacketDirection::Incoming, packet(Tag("auth"), auth_body),
         "[redirector 3] <- auth code=\\x00\\x00\\x00\\x00 40 bytes\n"
         "  fields: NAME PASS MID (values not logged)\n"},
        {"a pass body that is no field list", PacketDirection::Incoming, packet(Tag("pass"), "~hunter2"),
         "[redirector 3] <- pass code=\\x00\\x00\\x00\\x00 8 bytes\n"
         "  fields: (unparsed: body is not NUL-terminated) (values not logged)\n"},
        {"a field error with its number", PacketDirection::Outgoing,
         packet(Tag("acct"), std::string_view("NAME=bob TOKEN\0", 15), Tag("pass")),
         "[redirector 3] -> acct code=pass 15 bytes\n"
         "  fields: (unparsed: field 2 has no '=') (values not logged)\n"},
        {"an empty acct list", PacketDirection::Outgoing, packet(Tag("acct"), std::string_view("\0", 1)),
         "[redirector 3] -> acct code=\\x00\\x00\\x00\\x00 1 bytes\n"
         "  fields:  (values not logged)\n"},
        {"an empty auth body", PacketDirection::Incoming, packet(Tag("auth")),
         "[redirector 3] <- auth code=\\x00\\x00\\x00\\x00 0 bytes\n"
         "  fields: (unparsed: body is not NUL-terminated) (values not logged)\n"},
        {"keys of a session key reply, never the key", PacketDirection::Outgoing,
         packet(Tag("skey"), std::string_view("SKEY=$000102030405060708090a0b0c0d0e0f\n\0", 40)),
         "[redirector 3] -> skey code=\\x00\\x00\\x00\\x00 40 bytes\n"
         "  fields: SKEY (values not logged)\n"},
        {"tags are compared byte for byte", PacketDirection::Incoming, packet(Tag("AUTH"), "pw"),
         "[redirector 3] <- AUTH code=\\x00\\x00\\x00\\x00 2 bytes\n"
         "  000000  70 77                                             |pw|\n"},
    };
    for (const auto& c : cases) {
        CapturedOutput out;
        PacketDump log(out.lock(), out.sink());
        log.packet("redirector", 3, c.direction, c.packet);
        // The text below is joined from all entries, so this count is what shows that the header
        // and the body lines went out in a single write.
        ASSERT_EQ(out.events().size(), 1u) << c.what;
        EXPECT_EQ(out.text(), c.text) << c.what;
        EXPECT_EQ(out.unlocked_writes(), 0u) << c.what;
    }
}

// Sends 5 tags with 4 bodies in 2 directions, 40 packets in all. The bodies cover a valid list,
// one without the closing NUL, one with a repeated key and one with a quote that is never closed,
// so the word must stay out of the parser's error texts as well as out of the key list.
TEST(PacketDump, SecretsNeverAppear) {
    CapturedOutput out;
    PacketDump log(out.lock(), out.sink());
    for (const char* tag : {"auth", "pass", "acct", "skey", "pers"}) {
        for (const std::string_view body :
             {std::string_view("PASS=hunter2\0", 13), std::string_view("hunter2"),
              std::string_view("A=hunter2 A=hunter2\0", 20), std::string_view("PASS=\"hunter2\0", 14)}) {
            log.packet("lobby", 1, PacketDirection::Incoming, packet(Tag::from(tag), body));
            log.packet("lobby", 1, PacketDirection::Outgoing, packet(Tag::from(tag), body));
        }
    }
    EXPECT_EQ(out.text().find("hunter2"), std::string::npos);
    // 68 75 6e are the bytes of "hun", the start of the word, as the hex dump would print them.
    EXPECT_EQ(out.text().find("68 75 6e"), std::string::npos);  // nor as hex
}

// ---------------------------------------------------------------------------------------------
// The service over a loopback connection.

constexpr ConnectionTiming kQuickTiming{
    .packet_window = std::chrono::seconds(30),
    .idle_timeout = std::chrono::seconds(10),
    .keepalive_interval = std::chrono::seconds(10),
    .poll_interval = std::chrono::milliseconds(5),
    .largest_packet = 4096,
    .packets_per_window = 256,
};

// Builds services whose responders all share one state object and records the address the factory
// is given for each connection. The factory holds a plain pointer to the fixture, so a service
// must not serve after the test has ended.
class LobbyStreamServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<LobbyStreamService> make_service(std::string name, std::shared_ptr<LobbyLog> log,
                                                     ConnectionTiming timing = kQuickTiming) {
        return std::make_shared<LobbyStreamService>(
            std::move(name), timing,
            [this](const IpAddress& client) {
                // The factory is called from serve, which may be on another thread than the test
                // that reads the list.
                std::lock_guard lock(mutex_);
                factory_clients_.push_back(client);
                return std::make_unique<ScriptedResponder>(state_);
            },
            std::move(log));
    }
    std::vector<IpAddress> factory_clients() {
        std::lock_guard lock(mutex_);
        return factory_clients_;
    }

    // Shared with each responder made, so a test can still read `dropped` after the responder
    // itself is gone.
    std::shared_ptr<ScriptedResponder::State> state_ = std::make_shared<ScriptedResponder::State>();
    std::mutex mutex_;
    std::vector<IpAddress> factory_clients_;
};

TEST_F(LobbyStreamServiceTest, RejectionIsLoggedAndClosesWithoutReply) {
    CapturedOutput out;
    auto service = make_service("lobby", std::make_shared<EventLog>(out.lock(), out.sink()));
    ServedConnection connection([&](TimedStream& stream, const SocketAddress& client) {
        service->serve(stream, client, 9);
    });
    // Waiting for the echo of this packet shows that the loop was answering before the refusal is
    // sent.
    connection.send(packet(Tag("@tic"), "x"));
    auto echo = connection.receive();
    ASSERT_EQ(echo.outcome, ServedConnection::Outcome::Packet);
    EXPECT_EQ(echo.packet.tag, Tag("@tic"));
    connection.send(packet(kRefusedTag, "A=1"));
    // The next thing the client sees is the close, not a packet: the rejection reaches the log and
    // not the client.
    EXPECT_EQ(connection.receive().outcome, ServedConnection::Outcome::Closed);
    // Waits for serve to return. The client can see the close before the closed line is written
    // and the responder dropped, so the checks below would otherwise race with both.
    connection.join();

    const std::string client = connection.client_address().to_string();
    EXPECT_EQ(out.events(), (std::vector<std::string>{
                                fmt::format("[lobby 9] connection from {}\n", client),
                                "[lobby 9] <- @tic\n",
                                "[lobby 9] <- rjct\n",
                                fmt::format("[lobby 9] {}: rjct rejected: not today\n", client),
                            }));
    // One connection makes one factory call, and the factory gets the IP address without the port.
    EXPECT_EQ(factory_clients(), (std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")}));
    EXPECT_TRUE(state_->dropped);
}

TEST_F(LobbyStreamServiceTest, DumpsBothDirectionsAndDropsTheResponderAfterClosed) {
    // The log's closed line comes while the responder is still alive: the session learns of the
    // end only after it has been reported.
    class Dump final : public LobbyLog {
    public:
        Dump(CapturedOutput& out, std::shared_ptr<ScriptedResponder::State> state)
            : inner_(out.lock(), out.sink()), state_(std::move(state)) {}
        void opened(std::string_view s, std::uint64_t n, const SocketAddress& c) override { inner_.opened(s, n, c); }
        void packet(std::string_view s, std::uint64_t n, PacketDirection d, const Packet& p) override {
            inner_.packet(s, n, d, p);
        }
        void closed(std::string_view s, std::uint64_t n, const SocketAddress& c, const Closed& r) override {
            // The flag belongs to the responder's state, so it is read under that state's mutex.
            std::lock_guard lock(state_->mutex);
            dropped_at_close = state_->dropped;
            inner_.closed(s, n, c, r);
        }
        // Starts as true so that the test also fails if closed is never called: only a call that
        // finds the responder alive sets it to false.
        bool dropped_at_close = true;

    private:
        PacketDump inner_;
        std::shared_ptr<ScriptedResponder::State> state_;
    };
    CapturedOutput out;
    // The test keeps its own pointer to the log to read the flag after the service has used it.
    auto log = std::make_shared<Dump>(out, state_);
    ConnectionTiming timing = kQuickTiming;
    // With a limit of 1, the first "@dir" is served and the second, sent within the same 30 second
    // window, ends the connection.
    timing.packets_per_window = 1;
    auto service = make_service("redirector", log, timing);
    ServedConnection connection([&](TimedStream& stream, const SocketAddress& client) {
        service->serve(stream, client, 2);
    });
    // The body "A" and a NUL comes back unchanged, so the incoming and outgoing dumps show the
    // same 41 00 and differ only in the arrow.
    connection.send(packet(Tag("@dir"), std::string_view("A\0", 2)));
    ASSERT_EQ(connection.receive().outcome, ServedConnection::Outcome::Packet);
    connection.send(packet(Tag("@dir")));
    EXPECT_EQ(connection.receive().outcome, ServedConnection::Outcome::Closed);
    connection.join();

    // The second "@dir" has no entry: the limit closes the connection before that packet is
    // reported to the log.
    EXPECT_EQ(out.events(), (std::vector<std::string>{
                                fmt::format("[redirector 2] connection from {}\n", connection.client_address()),
                                "[redirector 2] <- @dir code=\\x00\\x00\\x00\\x00 2 bytes\n"
                                "  000000  41 00                                             |A.|\n",
                                "[redirector 2] -> @dir code=\\x00\\x00\\x00\\x00 2 bytes\n"
                                "  000000  41 00                                             |A.|\n",
                                "[redirector 2] packet limit reached\n",
                            }));
    EXPECT_FALSE(log->dropped_at_close);
    EXPECT_TRUE(state_->dropped);
}

}  // namespace
