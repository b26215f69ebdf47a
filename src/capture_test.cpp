#include "capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.hpp"
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "hexdump.hpp"

namespace {

using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});

using testing_support::TempDir;

// Collects what a log prints; shared with the log's threads, which may outlive a test.
class Console {
public:
    void write(std::string_view text) {
        {
            // The inner scope releases the mutex before the notification, so a woken waiter does
            // not run straight into a lock still held here.
            std::lock_guard lock(mutex_);
            text_ += text;
        }
        changed_.notify_all();
    }
    // Searches everything collected so far, so a line printed before the call counts too and no
    // wake-up can be missed. Returns false when the time runs out.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
    }
    // Returns a copy made under the lock, because listener threads may append while the caller
    // searches the text.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Each char keeps its bit pattern, so "\xff" becomes 0xFF even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Ten bytes per stream are crossed with a send or two, while the total stays out of the way: the
// five cases of the stream limit test record 10 + 10 + 10 + 6 + 0 = 36 bytes in one log.
constexpr CaptureLimits kSmall{
    .open_connections = 2, .stream_bytes = 10, .total_bytes = 1000, .idle_timeout = 5s};

class CaptureTest : public ::testing::Test {
protected:
    // Sets log_, which is null until then, so a test calls this before start_tcp, start_udp or any
    // use of the log.
    void open_log(CaptureLimits limits) {
        // The writer owns a share of the console instead of capturing the fixture, since a
        // detached listener may still print after the fixture is gone.
        auto created = CaptureLog::create(dir_.path() / "caps", limits, make_output_lock(), wall_,
                                          [console = console_](std::string_view text) { console->write(text); });
        ASSERT_TRUE(created.has_value()) << created.error().text;
        log_ = *created;
    }

    // Starts a TCP capture on an ephemeral port and returns that port.
    std::uint16_t start_tcp() {
        auto thread = spawn_tcp(log_, kLoopback, 0);
        EXPECT_TRUE(thread.has_value());
        thread->detach();  // capture listeners never end
        return listening_port("listening tcp/127.0.0.1:");
    }

    // Unlike a TCP listener, this one takes a stream number and opens its file at once, before any
    // datagram arrives.
    std::uint16_t start_udp() {
        auto thread = spawn_udp(log_, kLoopback, 0);
        EXPECT_TRUE(thread.has_value());
        thread->detach();
        return listening_port("listening udp/127.0.0.1:");
    }

    std::uint16_t listening_port(const std::string& prefix) {
        const std::string text = console_->text();
        const auto at = text.rfind(prefix);
        EXPECT_NE(at, std::string::npos) << text;
        return static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
    }

    // Builds the name from the clock's present time, so it finds only files created at that time.
    // After the clock moves to 1800000009, file(1, "tcp5") no longer names a file made at
    // 1800000000.
    std::filesystem::path file(std::uint64_t number, const std::string& stream) const {
        return dir_.path() / "caps" / capture_file_name(wall_->unix_seconds(), number, stream);
    }

    TempDir dir_;
    std::shared_ptr<Console> console_ = std::make_shared<Console>();
    std::shared_ptr<FakeWallClock> wall_ = std::make_shared<FakeWallClock>(1'800'000'000);
    std::shared_ptr<CaptureLog> log_;
};

struct Client {
    Socket socket;
    std::string address;  // as the capture prints it

    // Success means only that the system completed the handshake; the capture may not have
    // accepted yet. Tests therefore wait for the "connection from" line before they rely on a
    // stream number or an open count.
    static Client connect(std::uint16_t port) {
        auto connected = connect_tcp(SocketAddress{kLoopback, port});
        EXPECT_TRUE(connected.has_value());
        Client client{std::move(*connected), {}};
        // The client's local address is the remote one from the capture's side, which is why it
        // appears in the printed lines.
        client.address = client.socket.local_address()->to_string();
        return client;
    }
    void send(std::string_view bytes) const {
        // With MSG_NOSIGNAL, sending to a connection the capture has already closed fails with an
        // error instead of ending the test process by SIGPIPE.
        ASSERT_EQ(::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Closes only the sending half: the capture sees the end of the stream, while the client can
    // still read and so notice any byte sent back.
    void finish() const { ::shutdown(socket.fd(), SHUT_WR); }
    // True when the capture closed the connection without having sent a byte.
    bool closed_silently() {
        // The time-out turns a connection that is never closed into a failed check instead of a
        // hanging test.
        EXPECT_TRUE(socket.set_receive_timeout(5s).has_value());
        char byte = 0;
        // Zero is an orderly close, 1 would be a byte from the capture, and -1 a time-out or a
        // reset, so only the first counts as silent.
        return ::recv(socket.fd(), &byte, 1, 0) == 0;
    }
};

TEST(CaptureNames, FileNamePadsTheNumberToThreeDigits) {
    struct Case {
        std::uint64_t seconds;
        std::uint64_t number;
        const char* stream;
        const char* name;
    };
    // Three digits are a minimum: 7 becomes 007, 999 just fits and 1234 is kept whole. The seconds
    // are not padded.
    const Case cases[] = {
        {1'800'000'000, 1, "tcp13505", "1800000000-001-tcp13505.bin"},
        {0, 7, "tcp13505", "0-007-tcp13505.bin"},
        {42, 999, "udp9", "42-999-udp9.bin"},
        {42, 1234, "udp9", "42-1234-udp9.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_file_name(c.seconds, c.number, c.stream), c.name);
    }
}

TEST(CaptureNames, UdpRecordIsSenderLineLittleEndianLengthAndBytes) {
    const auto three = bytes_of("abc");
    // The length must be given because the literal holds zero bytes: 14 for the sender line, 4 for
    // the length field and 3 for the data make 21. The literal is split before "abc" because those
    // letters would otherwise be read as part of the hex escape.
    EXPECT_EQ(udp_record(SocketAddress{IpAddress::v4({10, 0, 0, 2}), 5000}, three),
              std::string("10.0.0.2:5000\n\x03\x00\x00\x00" "abc", 21));

    // A length of 0x1234 has two different bytes, so the order shows: 0x34 must come before 0x12.
    const std::vector<std::uint8_t> long_datagram(0x1234, 0xEE);
    const std::string record = udp_record(SocketAddress{*IpAddress::parse("::1"), 7}, long_datagram);
    EXPECT_EQ(record.substr(0, 12), std::string("[::1]:7\n\x34\x12\x00\x00", 12));
    EXPECT_EQ(record.size(), 8 + 4 + long_datagram.size());

    // An empty datagram still makes a record, 12 bytes of sender line and a zero length, 16 in
    // all.
    EXPECT_EQ(udp_record(SocketAddress{kLoopback, 1}, {}), std::string("127.0.0.1:1\n\0\0\0\0", 16));
}

TEST_F(CaptureTest, CreateMakesMissingParents) {
    auto created = CaptureLog::create(dir_.path() / "a" / "b" / "c", kSmall);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "a" / "b" / "c"));
    EXPECT_TRUE(CaptureLog::create(dir_.path() / "a", kSmall).has_value()) << "an existing directory is fine";
}

TEST_F(CaptureTest, CreateFailsWhereAFileStands) {
    std::ofstream(dir_.path() / "plain") << "x";
    EXPECT_FALSE(CaptureLog::create(dir_.path() / "plain", kSmall).has_value());
    EXPECT_FALSE(CaptureLog::create(dir_.path() / "plain" / "below", kSmall).has_value());
}

TEST_F(CaptureTest, StreamFilesShareOneGrowingNumberAndNeverReuseAName) {
    open_log(kSmall);
    auto first = log_->stream_file("tcp5");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->number, 1u);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "caps" / "1800000000-001-tcp5.bin"));

    // A file left at the next name is kept as it is; that recording fails and the number moves on.
    wall_->set(1'800'000'009);
    std::ofstream(file(2, "udp6"), std::ios::binary) << "left over";
    std::filesystem::permissions(file(2, "udp6"), std::filesystem::perms(0644));
    auto refused = log_->stream_file("udp6");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoKind::AlreadyExists);
    EXPECT_EQ(read_file(file(2, "udp6")), "left over");
    auto second = log_->stream_file("udp6");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->number, 3u);
    EXPECT_EQ(read_file(dir_.path() / "caps" / "1800000009-003-udp6.bin"), "");

    // Recordings can hold credentials: owner only, whatever the umask.
    for (const char* name : {"1800000000-001-tcp5.bin", "1800000009-003-udp6.bin"}) {
        struct stat info{};
        ASSERT_EQ(::stat((dir_.path() / "caps" / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(CaptureTest, StreamFileReportsAMissingDirectory) {
    open_log(kSmall);
    std::filesystem::remove_all(dir_.path() / "caps");
    auto failed = log_->stream_file("tcp5");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, IoKind::NotFound);
}

TEST_F(CaptureTest, PrintWritesTheLineThenTheDump) {
    open_log(kSmall);
    const auto bytes = bytes_of("\x01hello, capture!\xff");
    // An empty span, defaulted here or passed explicitly for "third", adds no dump and no blank
    // line.
    log_->print("first");
    log_->print("second", bytes);
    log_->print("third", {});
    EXPECT_EQ(console_->text(), "first\nsecond\n" + hexdump(bytes) + "third\n");
}

TEST_F(CaptureTest, ReserveCountsUpToTheTotalExactly) {
    open_log(CaptureLimits{.open_connections = 1, .stream_bytes = 1, .total_bytes = 10, .idle_timeout = 1s});
    // A refused request leaves the count alone, so 4 and 6 still fit and reach exactly 10. After
    // that one more byte is refused, but zero bytes still pass.
    EXPECT_FALSE(log_->reserve(11));
    EXPECT_TRUE(log_->reserve(4));
    EXPECT_TRUE(log_->reserve(6));
    EXPECT_FALSE(log_->reserve(1));
    EXPECT_TRUE(log_->reserve(0));
    EXPECT_EQ(log_->bytes_written(), 10u);
}

TEST_F(CaptureTest, TcpBytesAreWrittenDumpedAndNothingIsSentBack) {
    open_log(kCaptureLimits);
    const std::uint16_t port = start_tcp();
    Client client = Client::connect(port);
    const std::string prefix = fmt::format("[1] tcp/{} ", port);
    ASSERT_TRUE(console_->wait_for(prefix + "connection from " + client.address + "\n"));

    // The given length carries the string past its zero byte, where a plain literal would end, and
    // stops before the final "t", which makes the 11 bytes expected below.
    const std::string first("GET\x00\x01 secret", 11);
    client.send(first);
    // Waiting here keeps the two sends apart. TCP has no message borders, so without the wait both
    // could arrive in one read and be printed as 15 bytes.
    ASSERT_TRUE(console_->wait_for(prefix + "<- " + client.address + " 11 bytes\n"));
    client.send("more");
    ASSERT_TRUE(console_->wait_for(prefix + "<- " + client.address + " 4 bytes\n"));
    client.finish();
    ASSERT_TRUE(console_->wait_for(prefix + "closed by " + client.address + "\n"));
    EXPECT_TRUE(client.closed_silently());

    EXPECT_EQ(read_file(file(1, fmt::format("tcp{}", port))), first + "more");
    const std::string text = console_->text();
    // The dump has to follow its line directly, which shows that the two are written as one piece.
    EXPECT_NE(text.find(prefix + "<- " + client.address + " 4 bytes\n" + hexdump(bytes_of("more"))),
              std::string::npos)
        << text;
    EXPECT_EQ(log_->bytes_written(), 15u);
}

// The stream limit of kSmall is 10 bytes.
TEST_F(CaptureTest, StreamLimitKeepsWhatFitsAndDropsTheCrossingChunk) {
    struct Case {
        std::vector<std::string> chunks;
        std::string recorded;
        bool limited;
    };
    // A chunk is kept whole or dropped whole: after "012345" the chunk "6789X" would make 11
    // bytes, so the file stays at 6 instead of being filled to 10. Reaching exactly 10 does not
    // end the connection; the next byte does.
    const std::vector<Case> cases = {
        {{"0123456789"}, "0123456789", false},
        {{"01234", "56789"}, "0123456789", false},
        {{"0123456789", "X"}, "0123456789", true},
        {{"012345", "6789X"}, "012345", true},
        {{"0123456789X"}, "", true},
    };
    open_log(kSmall);
    const std::uint16_t port = start_tcp();
    // Follows the log's own counter: each case opens one connection, so the first case is stream
    // 1, the second stream 2 and so on.
    std::uint64_t number = 0;
    for (const auto& c : cases) {
        ++number;
        // The previous case's connection is given back just after its closing line; with kSmall's
        // limit of two open connections, a case must not start while it still counts.
        for (int i = 0; i < 2000 && log_->connections().open() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(log_->connections().open(), 0u);
        Client client = Client::connect(port);
        const std::string prefix = fmt::format("[{}] tcp/{} ", number, port);
        ASSERT_TRUE(console_->wait_for(prefix + "connection from "));
        for (const auto& chunk : c.chunks) {
            // Compares addresses, not text, so it holds even if two chunks of a case are equal.
            // The loop variable must stay a reference for this.
            const bool last = &chunk == &c.chunks.back();
            client.send(chunk);
            // The chunk that crosses the limit gets no "<-" line, so waiting for one would only
            // time out.
            if (!(last && c.limited)) {
                ASSERT_TRUE(console_->wait_for(fmt::format("{}<- {} {} bytes\n", prefix, client.address,
                                                           chunk.size())));
            }
        }
        if (c.limited) {
            ASSERT_TRUE(console_->wait_for(prefix + "closed: capture size limit reached\n"));
        } else {
            client.finish();
            ASSERT_TRUE(console_->wait_for(prefix + "closed by " + client.address + "\n"));
        }
        EXPECT_TRUE(client.closed_silently());
        EXPECT_EQ(read_file(file(number, fmt::format("tcp{}", port))), c.recorded) << c.recorded;
        // Matters for the case that sends "X" after ten bytes: the dropped chunk must not be
        // printed either.
        EXPECT_EQ(console_->text().find(prefix + "<- " + client.address + " 1 bytes"), std::string::npos);
    }
}

TEST_F(CaptureTest, TotalLimitEndsTheConnectionWhoseChunkCrossesIt) {
    // The total is shared by both connections. With 5 bytes counted, the second client's 4 would
    // make 9 and end its connection uncounted; the first can then still add 3 to reach 8, and its
    // next byte ends it too.
    open_log(CaptureLimits{.open_connections = 4, .stream_bytes = 100, .total_bytes = 8, .idle_timeout = 5s});
    const std::uint16_t port = start_tcp();
    Client first = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} connection from", port)));
    first.send("12345");
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} <- {} 5 bytes", port, first.address)));

    Client second = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} connection from", port)));
    second.send("6789");
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} closed: capture size limit reached\n", port)));
    first.send("678");
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} <- {} 3 bytes", port, first.address)));
    first.send("9");
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} closed: capture size limit reached\n", port)));

    EXPECT_EQ(read_file(file(1, fmt::format("tcp{}", port))), "12345678");
    EXPECT_EQ(read_file(file(2, fmt::format("tcp{}", port))), "");
    EXPECT_EQ(log_->bytes_written(), 8u);
}

TEST_F(CaptureTest, OpenConnectionLimitRefusesAndTheOthersKeepRecording) {
    open_log(kSmall);  // two open connections
    const std::uint16_t port = start_tcp();
    Client one = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} connection from", port)));
    Client two = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} connection from", port)));

    // Connecting succeeds even over the limit, since the system completes the handshake. The
    // refusal reaches the client only as a close.
    Client three = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("tcp/{} connection refused: limit of 2 open connections\n", port)));
    EXPECT_TRUE(three.closed_silently());

    one.send("a");
    two.send("b");
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} <- {} 1 bytes", port, one.address)));
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} <- {} 1 bytes", port, two.address)));

    // A closed connection gives its place back; the refused one took no stream number.
    one.finish();
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] tcp/{} closed by", port)));
    EXPECT_TRUE(one.closed_silently());
    // The count is given back as the connection's thread ends, just after its last line.
    for (int i = 0; i < 500 && log_->connections().open() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(log_->connections().open(), 1u);
    Client four = Client::connect(port);
    // The address ties stream 3 to this client, which shows that the refused one used up no
    // number.
    ASSERT_TRUE(console_->wait_for(fmt::format("[3] tcp/{} connection from {}", port, four.address)));
    EXPECT_EQ(read_file(file(2, fmt::format("tcp{}", port))), "b");
}

TEST_F(CaptureTest, SilentClientIsClosedWithTheSystemTimeoutText) {
    open_log(CaptureLimits{.open_connections = 2, .stream_bytes = 10, .total_bytes = 10, .idle_timeout = 100ms});
    const std::uint16_t port = start_tcp();
    Client client = Client::connect(port);
    // The idle limit shows up as a failed read with EAGAIN, the error of an expired receive
    // time-out. Building the expected text from the same code avoids fixing the system's wording
    // here.
    ASSERT_TRUE(console_->wait_for(
        fmt::format("[1] tcp/{} read failed: {}\n", port, IoError::from_errno(EAGAIN).text)));
    EXPECT_TRUE(client.closed_silently());
}

TEST_F(CaptureTest, FileFailureEndsOnlyThatConnection) {
    open_log(kSmall);
    const std::uint16_t port = start_tcp();
    // A TCP file is created per connection, so the listener is already running when its directory
    // disappears, and the failure comes with the next client.
    std::filesystem::remove_all(dir_.path() / "caps");
    Client lost = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("tcp/{} cannot create capture file: {}\n", port,
                                               IoError::from_errno(ENOENT).text)));
    EXPECT_TRUE(lost.closed_silently());

    std::filesystem::create_directory(dir_.path() / "caps");
    Client kept = Client::connect(port);
    // The failed attempt has used up stream number 1, so this connection is number 2.
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} connection from {}", port, kept.address)));
    kept.send("ok");
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} <- {} 2 bytes", port, kept.address)));
    // The connection is still open, so this relies on the bytes being in the file by the time
    // their line is printed.
    EXPECT_EQ(read_file(file(2, fmt::format("tcp{}", port))), "ok");
}

// The file names are predictable: a link planted at the next one must not make the capture
// truncate, fill or re-permission the file it points at. That recording is skipped and said so;
// the next connection is recorded as usual.
TEST_F(CaptureTest, ALinkPlantedAtTheNextNameIsNeverFollowed) {
    open_log(kSmall);
    const std::uint16_t port = start_tcp();
    const std::filesystem::path target = dir_.path() / "unrelated.txt";
    std::ofstream(target, std::ios::binary) << "keep me";
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    std::filesystem::create_symlink(target, file(1, fmt::format("tcp{}", port)));

    Client planted = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("tcp/{} cannot create capture file: {}\n", port,
                                               IoError::from_errno(EEXIST).text)));
    EXPECT_TRUE(planted.closed_silently());
    EXPECT_EQ(read_file(target), "keep me");
    struct stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    Client kept = Client::connect(port);
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} connection from {}", port, kept.address)));
    kept.send("ok");
    ASSERT_TRUE(console_->wait_for(fmt::format("[2] tcp/{} <- {} 2 bytes", port, kept.address)));
    EXPECT_EQ(read_file(file(2, fmt::format("tcp{}", port))), "ok");
    EXPECT_EQ(read_file(target), "keep me");
}

TEST_F(CaptureTest, UdpRecordsEachDatagramAndDropsPastTheTotalSilently) {
    // The sender is bound before the log is opened because its address is part of each record, and
    // the total limit below is computed from the record sizes.
    auto sender = bind_udp(kLoopback, 0);
    ASSERT_TRUE(sender.has_value());
    const SocketAddress from = *sender->local_address();
    const auto a = bytes_of("abc");
    const std::vector<std::uint8_t> b(200, 0x42);
    const auto c = bytes_of("z");
    const std::size_t room = udp_record(from, a).size() + udp_record(from, c).size();
    open_log(CaptureLimits{.open_connections = 2, .stream_bytes = 10, .total_bytes = room, .idle_timeout = 5s});

    const std::uint16_t port = start_udp();
    EXPECT_TRUE(std::filesystem::exists(file(1, fmt::format("udp{}", port))));
    const SocketAddress to{kLoopback, port};
    for (const auto& datagram : {a, b, c}) {
        ASSERT_TRUE(send_to(*sender, datagram, to).has_value());
    }
    // The datagrams are handled one after another, so the line for the last one shows that the
    // middle one has already been dealt with, and that dropping it did not stop the listener.
    ASSERT_TRUE(console_->wait_for(fmt::format("[1] udp/{} <- {} 1 bytes\n", port, from)));

    const std::string text = console_->text();
    EXPECT_NE(text.find(fmt::format("[1] udp/{} <- {} 3 bytes\n{}", port, from, hexdump(a))), std::string::npos);
    EXPECT_EQ(text.find("200 bytes"), std::string::npos) << text;
    EXPECT_EQ(read_file(file(1, fmt::format("udp{}", port))), udp_record(from, a) + udp_record(from, c));
    EXPECT_EQ(log_->bytes_written(), room);

    // Nothing goes back to the sender.
    ASSERT_TRUE(sender->set_receive_timeout(100ms).has_value());
    std::uint8_t reply[16];
    EXPECT_FALSE(receive_from(*sender, reply).has_value());
}

TEST_F(CaptureTest, BindFailuresAreReturnedAndUdpTakesNoNumberForThem) {
    open_log(kSmall);
    // These two sockets stay open for the whole test and keep their ports occupied.
    auto taken_tcp = bind_tcp_listener(kLoopback, 0);
    auto taken_udp = bind_udp(kLoopback, 0);
    ASSERT_TRUE(taken_tcp && taken_udp);

    auto tcp = spawn_tcp(log_, kLoopback, taken_tcp->local_address()->port);
    ASSERT_FALSE(tcp.has_value());
    EXPECT_EQ(tcp.error().kind, IoKind::AddrInUse);
    auto udp = spawn_udp(log_, kLoopback, taken_udp->local_address()->port);
    ASSERT_FALSE(udp.has_value());
    EXPECT_EQ(udp.error().kind, IoKind::AddrInUse);

    EXPECT_EQ(console_->text(), "");
    // Still number 1, so the UDP socket is bound before a stream number is taken.
    auto next = log_->stream_file("tcp1");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->number, 1u);
}

TEST_F(CaptureTest, UdpFileFailureIsReturned) {
    open_log(kSmall);
    std::filesystem::remove_all(dir_.path() / "caps");
    // The bind succeeds and the file fails. No listening line may appear, so the file has to be
    // opened before that line is printed.
    auto udp = spawn_udp(log_, kLoopback, 0);
    ASSERT_FALSE(udp.has_value());
    EXPECT_EQ(udp.error().kind, IoKind::NotFound);
    EXPECT_EQ(console_->text(), "");
}

TEST(RunCapture, RefusesToRunWithoutPorts) {
    auto result = run_capture(CaptureArgs{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "give at least one --tcp or --udp port");
}

TEST(RunCapture, DirectoryFailureStopsBeforeListening) {
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    CaptureArgs args;
    // Port 0 could be bound, and run_capture would then keep running with its listener. That it
    // returns at all shows that the directory is dealt with first.
    args.tcp_ports = {0};
    args.out = dir.path() / "plain";
    auto result = run_capture(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
}

}  // namespace
