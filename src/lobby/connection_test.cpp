#include "lobby/connection.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "lobby/connection_test_support.hpp"
#include "lobby/fields.hpp"
#include "lobby/mailboxes.hpp"

namespace {

using namespace loop_testing;

// ---------------------------------------------------------------------------------------------
// The texts.

TEST(Closed, EveryReasonHasItsText) {
    const FrameError too_long{FrameError::Kind::TooLong, 5000, 4096};
    const struct {
        Closed closed;
        std::string text;
    } cases[] = {
        {Closed::by_peer(), "closed by peer"},
        {Closed::by_peer_mid_packet(), "closed by peer in the middle of a packet"},
        {Closed::framing(too_long), "framing error: packet length 5000 is over the limit of 4096"},
        {Closed::rejected(Rejection(Tag("auth"), "missing field NAME")), "auth rejected: missing field NAME"},
        {Closed::packet_limit(), "packet limit reached"},
        {Closed::io(IoError{IoKind::ConnectionReset, "Connection reset by peer (os error 104)"}),
         "i/o error: Connection reset by peer (os error 104)"},
        {Closed::io(IoError{IoKind::TimedOut, "connection deadline passed"}), "idle timeout"},
        {Closed::io(IoError{IoKind::WouldBlock, "Resource temporarily unavailable (os error 11)"}),
         "idle timeout"},
        {Closed::idle_timeout(), "idle timeout"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.closed.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.closed), c.text);
    }
}

TEST(Rejection, CreatedFromAnythingPrintable) {
    EXPECT_EQ(Rejection::create(Tag("pers"), FieldError{FieldError::Kind::NoEquals, 2}).to_string(),
              "pers rejected: field 2 has no '='");
    EXPECT_EQ(Rejection::create(Tag("@dir"), "out of order").to_string(), "@dir rejected: out of order");
    EXPECT_EQ(Rejection::create(Tag("news"), 42).message, "42");
    EXPECT_EQ(Rejection::create(Tag("a\x01 b"), std::string("x")).to_string(), "a\\x01\\x20b rejected: x");
}

TEST(ConnectionTiming, LobbyValues) {
    EXPECT_EQ(kLobbyConnectionTiming.packet_window, std::chrono::seconds(60));
    EXPECT_EQ(kLobbyConnectionTiming.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(kLobbyConnectionTiming.keepalive_interval, std::chrono::seconds(20));
    EXPECT_EQ(kLobbyConnectionTiming.poll_interval, std::chrono::milliseconds(100));
    EXPECT_EQ(kLobbyConnectionTiming.largest_packet, 4096u);
    EXPECT_EQ(kLobbyConnectionTiming.packets_per_window, 256u);
}

// ---------------------------------------------------------------------------------------------
// The loop on a scripted stream and fake time: the lobby's own timing, exactly.

// A stream that plays a script of client behaviour. A read with nothing scripted waits its
// whole read time-out on the fake clock and reports a time-out, as a socket would.
class ScriptedStream final : public TimedStream {
public:
    struct Silence {
        Duration length;
    };
    struct Eof {};
    using Step = std::variant<std::vector<std::uint8_t>, Silence, Eof, IoError>;

    explicit ScriptedStream(FakeClock clock) : clock_(std::move(clock)) {}

    void then(std::vector<std::uint8_t> bytes) { script_.emplace_back(std::move(bytes)); }
    void then(const Packet& p) { then(wire(p)); }
    void then_silence(Duration length) { script_.emplace_back(Silence{length}); }
    void then_eof() { script_.emplace_back(Eof{}); }
    void then_error(IoError error) { script_.emplace_back(std::move(error)); }
    void fail_writes_with(IoError error) { write_error_ = std::move(error); }

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        read_sizes.push_back(buffer.size());
        if (script_.empty()) {
            return wait_out();
        }
        Step& step = script_.front();
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&step)) {
            const std::size_t n = std::min(buffer.size(), bytes->size());
            std::copy_n(bytes->begin(), n, buffer.begin());
            bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
            if (bytes->empty()) {
                script_.pop_front();
            }
            return n;
        }
        if (auto* silence = std::get_if<Silence>(&step)) {
            const Duration wait = std::min(silence->length, read_timeout.value());
            silence->length -= wait;
            if (silence->length <= Duration::zero()) {
                script_.pop_front();
            }
            clock_.advance(wait);
            return std::unexpected(IoError{IoKind::WouldBlock, "Resource temporarily unavailable"});
        }
        if (std::holds_alternative<Eof>(step)) {
            return 0;
        }
        IoError error = std::get<IoError>(step);
        script_.pop_front();
        return std::unexpected(error);
    }

    // Between packets: a silence (or an empty script) passes on the fake clock; anything else
    // is there to be read.
    std::expected<bool, IoError> wait_readable(int, Duration timeout) override {
        waits.push_back(timeout);
        if (script_.empty()) {
            clock_.advance(timeout);
            return false;
        }
        if (auto* silence = std::get_if<Silence>(&script_.front())) {
            const Duration wait = std::min(silence->length, timeout);
            silence->length -= wait;
            if (silence->length <= Duration::zero()) {
                script_.pop_front();
            }
            clock_.advance(wait);
            return false;
        }
        return true;
    }

    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        if (write_error_) {
            return std::unexpected(*write_error_);
        }
        written.push_back({clock_.now(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        return bytes.size();
    }
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> read, std::optional<Duration> write) override {
        read_timeout = read;
        write_timeout = write;
        return {};
    }
    void set_deadline(std::optional<Instant>) override {}

    // The tags written, in order.
    std::vector<Tag> written_tags() const {
        std::vector<Tag> tags;
        for (const auto& w : written) {
            tags.push_back(Tag(std::array<std::uint8_t, 4>{w.bytes[0], w.bytes[1], w.bytes[2], w.bytes[3]}));
        }
        return tags;
    }

    struct Write {
        Instant at;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Write> written;
    std::vector<std::size_t> read_sizes;
    std::vector<Duration> waits;
    std::optional<Duration> read_timeout;
    std::optional<Duration> write_timeout;

private:
    std::expected<std::size_t, IoError> wait_out() {
        clock_.advance(read_timeout.value());
        return std::unexpected(IoError{IoKind::WouldBlock, "Resource temporarily unavailable"});
    }

    FakeClock clock_;
    std::deque<Step> script_;
    std::optional<IoError> write_error_;
};

class ServeTimedScripted : public ::testing::Test {
protected:
    Closed run(const ConnectionTiming& timing = kLobbyConnectionTiming) {
        start_ = clock_.now();
        ScriptedResponder responder(state_);
        return serve_timed(stream_, responder, timing,
                           [this](PacketDirection direction, const Packet& p) {
                               seen_.push_back({direction, p.tag});
                           },
                           clock_);
    }
    Duration since_start(Instant at) const { return at - start_; }

    FakeClock clock_;
    ScriptedStream stream_{clock_};
    std::shared_ptr<ScriptedResponder::State> state_ = std::make_shared<ScriptedResponder::State>();
    std::vector<std::pair<PacketDirection, Tag>> seen_;
    Instant start_{};
};

TEST_F(ServeTimedScripted, SilentClientGetsTwoKeepalivesAndIsClosedAtSixtySeconds) {
    const Closed closed = run();
    EXPECT_EQ(closed.to_string(), "idle timeout");
    ASSERT_EQ(stream_.written.size(), 2u);
    EXPECT_EQ(since_start(stream_.written[0].at), std::chrono::seconds(20));
    EXPECT_EQ(since_start(stream_.written[1].at), std::chrono::seconds(40));
    EXPECT_EQ(stream_.written_tags(), (std::vector<Tag>{kKeepaliveTag, kKeepaliveTag}));
    EXPECT_EQ(since_start(clock_.now()), std::chrono::seconds(60));
    EXPECT_EQ(state_->keepalive_count(), 2u);
    // The keepalives are reported as outgoing packets, like replies.
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].first, PacketDirection::Outgoing);
}

TEST_F(ServeTimedScripted, WithoutAWakeDescriptorPushesAreLookedForEveryPollInterval) {
    EXPECT_EQ(run().to_string(), "idle timeout");
    ASSERT_EQ(stream_.waits.size(), 600u);
    EXPECT_EQ(stream_.waits.front(), std::chrono::milliseconds(100));
    EXPECT_EQ(state_->pushes_count(), 600u);
    EXPECT_TRUE(stream_.read_sizes.empty());
}

// With a wake descriptor the loop sleeps from one timer to the next: the keepalive interval after
// the last byte received, then each interval after, then the idle time-out.
TEST_F(ServeTimedScripted, WithAWakeDescriptorAnIdleLineWaitsOnlyForItsTimers) {
    using std::chrono::seconds;
    state_->wake_fd = 99;  // never polled by the scripted stream
    stream_.then_silence(seconds(5));
    stream_.then(packet(Tag("ping")));
    EXPECT_EQ(run().to_string(), "idle timeout");
    // Woken at 5 s by the request, which read as a header and nothing more.
    EXPECT_EQ(stream_.waits, (std::vector<Duration>{seconds(20), seconds(15), seconds(20), seconds(20), seconds(20)}));
    EXPECT_EQ(stream_.read_sizes, (std::vector<std::size_t>{12}));
    EXPECT_EQ(stream_.written_tags(), (std::vector<Tag>{Tag("ping"), kKeepaliveTag, kKeepaliveTag}));
    ASSERT_EQ(stream_.written.size(), 3u);
    EXPECT_EQ(since_start(stream_.written[1].at), seconds(25));
    EXPECT_EQ(since_start(stream_.written[2].at), seconds(45));
    EXPECT_EQ(since_start(clock_.now()), seconds(65));
    EXPECT_EQ(state_->keepalive_count(), 2u);
}

TEST_F(ServeTimedScripted, EveryByteReceivedPutsOffKeepaliveAndIdleTimeout) {
    // A byte at 30 s restarts both clocks, half a header or not.
    stream_.then_silence(std::chrono::seconds(30));
    stream_.then({'~', 'p', 'n', 'g'});
    const Closed closed = run();
    EXPECT_EQ(closed.to_string(), "idle timeout");
    ASSERT_EQ(stream_.written.size(), 1u);
    EXPECT_EQ(since_start(stream_.written[0].at), std::chrono::seconds(20));
    EXPECT_EQ(since_start(clock_.now()), std::chrono::seconds(90));
    // Asked again at 50 s and 70 s, but in the middle of a packet the keepalive is dropped.
    EXPECT_EQ(state_->keepalive_count(), 3u);
}

TEST_F(ServeTimedScripted, SetsTheReadAndWriteTimeOuts) {
    const struct {
        Duration poll;
        Duration keepalive;
        Duration read_timeout;
    } cases[] = {
        {std::chrono::milliseconds(100), std::chrono::seconds(20), std::chrono::milliseconds(100)},
        {std::chrono::seconds(5), std::chrono::seconds(2), std::chrono::seconds(2)},
        {Duration::zero(), std::chrono::seconds(20), std::chrono::milliseconds(1)},
    };
    for (const auto& c : cases) {
        ConnectionTiming timing = kLobbyConnectionTiming;
        timing.poll_interval = c.poll;
        timing.keepalive_interval = c.keepalive;
        ScriptedStream stream(clock_);
        stream.then_eof();
        ScriptedResponder responder(state_);
        EXPECT_EQ(serve_timed(stream, responder, timing, [](PacketDirection, const Packet&) {}, clock_).to_string(),
                  "closed by peer");
        EXPECT_EQ(stream.read_timeout, c.read_timeout);
        EXPECT_EQ(stream.write_timeout, std::chrono::seconds(60));
    }
}

TEST_F(ServeTimedScripted, NeverReadsPastThePacketItNeeds) {
    // Two packets arrive in one piece; the loop asks for a header, then exactly its body.
    std::vector<std::uint8_t> both = wire(packet(Tag("aaaa"), "hello"));
    const auto second = wire(packet(Tag("bbbb"), "xy"));
    both.insert(both.end(), second.begin(), second.end());
    stream_.then(both);
    stream_.then_eof();
    EXPECT_EQ(run().to_string(), "closed by peer");
    EXPECT_EQ(stream_.read_sizes, (std::vector<std::size_t>{12, 5, 12, 2, 12}));
    EXPECT_EQ(stream_.written_tags(), (std::vector<Tag>{Tag("aaaa"), Tag("bbbb")}));
}

TEST_F(ServeTimedScripted, NewWindowAfterSixtySeconds) {
    // The window opens with the connection. 256 packets at 10 s fill it; at 60 s a new one
    // opens, takes 256 more, and its 257th closes the connection unreported and unanswered.
    stream_.then_silence(std::chrono::seconds(10));
    for (int i = 0; i < 256; ++i) {
        stream_.then(packet(Tag("req1")));
    }
    stream_.then_silence(std::chrono::seconds(50));
    for (int i = 0; i < 256; ++i) {
        stream_.then(packet(Tag("req2")));
    }
    stream_.then(packet(Tag("over")));
    EXPECT_EQ(run().to_string(), "packet limit reached");
    EXPECT_EQ(since_start(clock_.now()), std::chrono::seconds(60));
    EXPECT_EQ(state_->request_count(), 512u);
    for (const auto& [direction, tag] : seen_) {
        EXPECT_NE(tag, Tag("over"));
    }
}

TEST_F(ServeTimedScripted, The257thPacketOfOneWindowIsNeitherReportedNorAnswered) {
    for (int i = 0; i < 256; ++i) {
        stream_.then(packet(Tag("req1")));
    }
    stream_.then_silence(std::chrono::seconds(59));
    stream_.then(packet(Tag("over")));
    EXPECT_EQ(run().to_string(), "packet limit reached");
    EXPECT_EQ(state_->request_count(), 256u);
    EXPECT_EQ(stream_.written.size(), 256u + 2u);  // the replies and two keepalives
    EXPECT_EQ(seen_.back(), (std::pair{PacketDirection::Outgoing, kKeepaliveTag}));
}

TEST_F(ServeTimedScripted, InterruptedReadsAreRetried) {
    stream_.then_error(IoError{IoKind::Interrupted, "Interrupted system call"});
    stream_.then(packet(Tag("ping")));
    stream_.then_eof();
    EXPECT_EQ(run().to_string(), "closed by peer");
    EXPECT_EQ(stream_.written_tags(), (std::vector<Tag>{Tag("ping")}));
}

TEST_F(ServeTimedScripted, OtherReadAndWriteFailuresEndTheConnection) {
    stream_.then_error(IoError{IoKind::ConnectionReset, "Connection reset by peer (os error 104)"});
    EXPECT_EQ(run().to_string(), "i/o error: Connection reset by peer (os error 104)");

    ScriptedStream failing(clock_);
    failing.then(packet(Tag("ping")));
    failing.fail_writes_with(IoError{IoKind::ConnectionReset, "Broken pipe (os error 32)"});
    ScriptedResponder responder(state_);
    EXPECT_EQ(serve_timed(failing, responder, kLobbyConnectionTiming, [](PacketDirection, const Packet&) {}, clock_)
                  .to_string(),
              "i/o error: Broken pipe (os error 32)");
}

// ---------------------------------------------------------------------------------------------
// The loop over a real loopback connection with a short timing (kShortTiming).

// Runs serve_timed on the server side of a loopback connection and keeps what it reported.
class ServeTimedLoopback : public ::testing::Test {
protected:
    void start(const ConnectionTiming& timing, const Clock* clock = nullptr) {
        timing_ = timing;
        connection_ = std::make_unique<ServedConnection>([this, clock](TimedStream& stream, const SocketAddress&) {
            {
                std::lock_guard lock(ready_mutex_);
                // Its counters outlive the stream, so the test may still wait on them afterwards.
                observed_ = std::make_unique<ObservedStream>(stream);
                // Taken before the loop starts its own clock, so that a time measured by the
                // test is never shorter than the loop's.
                started_ = std::chrono::steady_clock::now();
            }
            ready_changed_.notify_all();
            ScriptedResponder responder(state_);
            const PacketCallback on_packet = [this](PacketDirection direction, const Packet& p) {
                std::lock_guard lock(seen_mutex_);
                seen_.push_back({direction, p.tag});
            };
            closed_ = clock ? serve_timed(*observed_, responder, timing_, on_packet, *clock)
                            : serve_timed(*observed_, responder, timing_, on_packet);
        });
        std::unique_lock lock(ready_mutex_);
        ready_changed_.wait(lock, [this] { return observed_ != nullptr; });
    }

    // Waits for the server side to end and returns why it closed.
    Closed finish() {
        connection_->join();
        return closed_.value();
    }

    void TearDown() override {
        if (connection_) {
            connection_->close_client();
            connection_->join();
        }
    }

    std::vector<std::pair<PacketDirection, Tag>> seen() {
        std::lock_guard lock(seen_mutex_);
        return seen_;
    }
    ObservedStream& observed() { return *observed_; }
    ServedConnection& client() { return *connection_; }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    }

    ConnectionTiming timing_{};
    std::shared_ptr<ScriptedResponder::State> state_ = std::make_shared<ScriptedResponder::State>();
    std::unique_ptr<ServedConnection> connection_;
    std::optional<Closed> closed_;
    std::unique_ptr<ObservedStream> observed_;
    std::mutex ready_mutex_;
    std::condition_variable ready_changed_;
    std::mutex seen_mutex_;
    std::vector<std::pair<PacketDirection, Tag>> seen_;
    std::chrono::steady_clock::time_point started_{};
};

// In the next two the loop's clock moves only when the test moves it, so what falls due when
// cannot change with the machine's load; the waits, writes and closes are the real socket's.
TEST_F(ServeTimedLoopback, SilentClientGetsTwoKeepalivesThenIdleTimeout) {
    FakeClock clock;
    start(kShortTiming, &clock);
    // Once the loop has come back from its first wait it has long taken its start time.
    ASSERT_TRUE(observed().wait_for_calls(1));
    // Until a timer is due the loop only waits: two of its waits end, and nothing was sent.
    const auto nothing_sent_before = [&](Duration due) {
        clock.advance(due - 1ms);
        const bool waited = observed().wait_for_calls(2);
        const bool quiet = client().nothing_pending();
        clock.advance(1ms);
        return waited && quiet;
    };
    // At the keepalive interval after the last byte (the start), then one interval later.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(nothing_sent_before(kShortTiming.keepalive_interval)) << "keepalive " << i;
        auto received = client().receive();
        ASSERT_EQ(received.outcome, ServedConnection::Outcome::Packet) << "keepalive " << i;
        EXPECT_EQ(received.packet.tag, kKeepaliveTag);
    }
    // The idle time-out, three intervals after the start, closes without a third keepalive.
    ASSERT_TRUE(nothing_sent_before(kShortTiming.idle_timeout - 2 * kShortTiming.keepalive_interval));
    EXPECT_EQ(client().receive().outcome, ServedConnection::Outcome::Closed);
    EXPECT_EQ(finish().to_string(), "idle timeout");
    EXPECT_EQ(state_->keepalive_count(), 2u);
    EXPECT_EQ(state_->request_count(), 0u);
}

TEST_F(ServeTimedLoopback, ClientThatKeepsSendingStaysConnected) {
    FakeClock clock;
    ConnectionTiming timing = kShortTiming;
    timing.idle_timeout = 150ms;
    timing.keepalive_interval = 100ms;
    start(timing, &clock);
    // A request every 40 ms for well over twice the idle time-out: each is answered, and the
    // line is never quiet long enough for a keepalive.
    for (int i = 0; i < 12; ++i) {
        client().send(packet(Tag("ping"), "x"));
        auto reply = client().receive();
        ASSERT_EQ(reply.outcome, ServedConnection::Outcome::Packet) << "request " << i;
        EXPECT_EQ(reply.packet.tag, Tag("ping"));
        clock.advance(40ms);
    }
    client().close_client();
    EXPECT_EQ(finish().to_string(), "closed by peer");
    EXPECT_EQ(state_->request_count(), 12u);
    EXPECT_EQ(state_->keepalive_count(), 0u);
}

TEST_F(ServeTimedLoopback, PacketOverTheWindowLimitClosesUnloggedAndUnanswered) {
    FakeClock clock;
    ConnectionTiming timing = kShortTiming;
    timing.idle_timeout = std::chrono::seconds(30);
    timing.packets_per_window = 3;
    start(timing, &clock);
    for (int i = 0; i < 3; ++i) {
        client().send(packet(Tag("ping")));
        ASSERT_EQ(client().receive().outcome, ServedConnection::Outcome::Packet);
    }
    client().send(packet(Tag("over")));
    EXPECT_EQ(client().receive().outcome, ServedConnection::Outcome::Closed);
    EXPECT_EQ(finish().to_string(), "packet limit reached");
    EXPECT_EQ(state_->request_count(), 3u);
    for (const auto& [direction, tag] : seen()) {
        EXPECT_EQ(tag, Tag("ping"));
    }
    EXPECT_EQ(seen().size(), 6u);
}

// A new window starts once the window length has passed since the last one began, not before.
class WindowBoundary : public ServeTimedLoopback, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowBoundary, NewWindowStartsAfterTheWindowLength) {
    const bool window_passed = GetParam();
    FakeClock clock;
    ConnectionTiming timing = kShortTiming;
    timing.idle_timeout = std::chrono::hours(1);
    timing.keepalive_interval = std::chrono::hours(1);
    timing.packets_per_window = 3;
    start(timing, &clock);
    for (int i = 0; i < 3; ++i) {
        client().send(packet(Tag("ping")));
        ASSERT_EQ(client().receive().outcome, ServedConnection::Outcome::Packet);
    }
    clock.advance(window_passed ? timing.packet_window : timing.packet_window - std::chrono::nanoseconds(1));
    client().send(packet(Tag("next")));
    if (!window_passed) {
        EXPECT_EQ(client().receive().outcome, ServedConnection::Outcome::Closed);
        EXPECT_EQ(finish().to_string(), "packet limit reached");
        return;
    }
    ASSERT_EQ(client().receive().outcome, ServedConnection::Outcome::Packet);
    // The new window holds three packets again: two more are answered, the fourth closes.
    for (int i = 0; i < 2; ++i) {
        client().send(packet(Tag("ping")));
        ASSERT_EQ(client().receive().outcome, ServedConnection::Outcome::Packet);
    }
    client().send(packet(Tag("over")));
    EXPECT_EQ(client().receive().outcome, ServedConnection::Outcome::Closed);
    EXPECT_EQ(finish().to_string(), "packet limit reached");
    EXPECT_EQ(state_->request_count(), 6u);
}

INSTANTIATE_TEST_SUITE_P(ServeTimedLoopback, WindowBoundary, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WindowPassed" : "OneNanosecondEarly"; });

TEST_F(ServeTimedLoopback, PushesAreSentOnlyBetweenPackets) {
    ConnectionTiming timing = kShortTiming;
    timing.idle_timeout = std::chrono::seconds(30);
    timing.keepalive_interval = std::chrono::seconds(30);
    start(timing);
    // Between packets a push goes out within a poll interval.
    state_->queue_push(packet(kPushTag, "first"));
    auto first = client().receive();
    ASSERT_EQ(first.outcome, ServedConnection::Outcome::Packet);
    EXPECT_EQ(first.packet.tag, kPushTag);

    // Half a request has arrived: a push queued now waits, however many polls go by.
    const Packet request = packet(Tag("ping"), "body");
    const auto bytes = wire(request);
    client().send(std::span(bytes).first(7));
    ASSERT_TRUE(observed().wait_for_bytes(7));
    state_->queue_push(packet(kPushTag, "second"));
    const std::size_t asked_before = state_->pushes_count();
    ASSERT_TRUE(observed().wait_for_idle_reads(5));
    EXPECT_TRUE(client().nothing_pending());
    EXPECT_EQ(state_->pushes_count(), asked_before);

    // The rest of the request: its reply comes first, then the push.
    client().send(std::span(bytes).subspan(7));
    auto reply = client().receive();
    ASSERT_EQ(reply.outcome, ServedConnection::Outcome::Packet);
    EXPECT_EQ(reply.packet.tag, Tag("ping"));
    auto second = client().receive();
    ASSERT_EQ(second.outcome, ServedConnection::Outcome::Packet);
    EXPECT_EQ(second.packet.tag, kPushTag);
    EXPECT_EQ(second.packet.body_text(), "second");
}

// Pushes through a real mailbox, whose descriptor wakes the loop. The poll interval is far
// longer than any test, so only the wake can make the loop notice a push.
class ServeTimedWoken : public ServeTimedLoopback {
protected:
    static constexpr UserId kUser{5};
    static ConnectionTiming timing() {
        ConnectionTiming timing = kShortTiming;
        timing.poll_interval = std::chrono::seconds(30);
        return timing;
    }
    void SetUp() override {
        state_->mailbox.emplace(mailboxes_.open(kUser));
        state_->wake_fd = state_->mailbox->wake_fd();
        ASSERT_GE(state_->wake_fd, 0);
    }

    Mailboxes mailboxes_;
};

TEST_F(ServeTimedWoken, PushPostedWhileIdleIsSentAtOnce) {
    ConnectionTiming long_quiet = timing();
    long_quiet.idle_timeout = std::chrono::seconds(30);
    long_quiet.keepalive_interval = std::chrono::seconds(30);
    start(long_quiet);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);  // let the loop fall asleep
        const auto posted = std::chrono::steady_clock::now();
        ASSERT_TRUE(mailboxes_.post(kUser, packet(kPushTag, std::to_string(i))));
        auto pushed = client().receive();
        const auto delay = std::chrono::steady_clock::now() - posted;
        ASSERT_EQ(pushed.outcome, ServedConnection::Outcome::Packet) << i;
        EXPECT_EQ(pushed.packet.body_text(), std::to_string(i));
        // Without the wake it would wait for the 30-second poll or keepalive.
        EXPECT_LT(delay, kPatience);
    }
    // Taking the pushes quietened the descriptor: the loop sleeps again instead of spinning.
    const std::size_t calls = observed().calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(observed().calls(), calls + 1);
    EXPECT_EQ(state_->keepalive_count(), 0u);
}

TEST_F(ServeTimedWoken, IdleConnectionMakesNoReadsBetweenKeepalives) {
    ConnectionTiming short_poll = timing();
    short_poll.poll_interval = 5ms;  // no longer the waits' limit once a wake descriptor exists
    start(short_poll);
    std::size_t keepalives = 0;
    while (client().receive().outcome == ServedConnection::Outcome::Packet) {
        ++keepalives;
    }
    EXPECT_EQ(finish().to_string(), "idle timeout");
    // Two, unless a loaded machine woke the loop so late that a timer was overtaken by the next.
    EXPECT_LE(keepalives, 2u);
    // One wait until each keepalive and one until the idle time-out; polling every 5 ms would
    // have made about fifty reads.
    EXPECT_LE(observed().calls(), keepalives + 2);
}

TEST_F(ServeTimedLoopback, HalfAHeaderThenCloseIsAClosedMidPacket) {
    start(kShortTiming);
    const auto bytes = wire(packet(Tag("ping")));
    client().send(std::span(bytes).first(6));
    ASSERT_TRUE(observed().wait_for_bytes(6));
    client().close_client();
    EXPECT_EQ(finish().to_string(), "closed by peer in the middle of a packet");
    EXPECT_EQ(state_->request_count(), 0u);
}

TEST_F(ServeTimedLoopback, RejectionClosesWithoutAReply) {
    start(kShortTiming);
    client().send(packet(kRefusedTag, "A=1"));
    EXPECT_EQ(client().receive().outcome, ServedConnection::Outcome::Closed);
    EXPECT_EQ(finish().to_string(), "rjct rejected: not today");
    EXPECT_EQ(seen(), (std::vector<std::pair<PacketDirection, Tag>>{{PacketDirection::Incoming, kRefusedTag}}));
}

TEST_F(ServeTimedLoopback, OversizedHeaderIsAFramingErrorBeforeTheBody) {
    start(kLobbyConnectionTiming);
    std::vector<std::uint8_t> header = {'b', 'i', 'g', '!', 0, 0, 0, 0, 0, 0, 0x13, 0x88};  // 5000
    client().send(header);
    EXPECT_EQ(client().receive().outcome, ServedConnection::Outcome::Closed);
    EXPECT_EQ(finish().to_string(), "framing error: packet length 5000 is over the limit of 4096");
    EXPECT_EQ(state_->request_count(), 0u);
    EXPECT_TRUE(seen().empty());
}

}  // namespace
