// The `capture` command over loopback, each test on its own 127.0.4.x address and ports.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <vector>

#include "capture.hpp"
#include "hexdump.hpp"
#include "net.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::run_server;
using testing_support::ServerProcess;
using testing_support::TempDir;

IpAddress address(std::uint8_t last) { return IpAddress::v4({127, 0, 4, last}); }

// The span only points into the text, which has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The one file in `directory` whose name ends in `suffix`, or an empty path.
std::filesystem::path find_capture(const std::filesystem::path& directory, const std::string& suffix) {
    std::filesystem::path found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().ends_with(suffix)) {
            // A second match is recorded as a failure but does not stop the search, and the later
            // match is returned.
            EXPECT_TRUE(found.empty()) << "two files end in " << suffix;
            found = entry.path();
        }
    }
    return found;
}

// A connected socket together with its own end's address as text, which is how the server names
// the peer in its output.
struct Client {
    Socket socket;
    std::string address;

    static Client connect(const IpAddress& ip, std::uint16_t port) {
        // The client connects from the same loopback address that it connects to, and the system
        // picks the port.
        auto connected = connect_tcp(SocketAddress{ip, port}, ip);
        EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().text);
        Client client{std::move(*connected), {}};
        client.address = client.socket.local_address()->to_string();
        return client;
    }
    void send(std::string_view bytes) const {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it,
        // SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // True when the peer closed without sending a byte.
    bool closed_silently() {
        // The time-out keeps a server that never closes from hanging the test. Then recv returns 0
        // only for an orderly close: a received byte gives 1, and a time-out or a reset gives -1,
        // so these count as false.
        EXPECT_TRUE(socket.set_receive_timeout(5s).has_value());
        char byte = 0;
        return ::recv(socket.fd(), &byte, 1, 0) == 0;
    }
};

std::string failure(std::string_view message) { return fmt::format("valdrome-server: {}\n", message); }

TEST(CaptureProgram, NeedsAtLeastOnePort) {
    // The second case shows that another option does not make up for the missing port.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"capture"}, std::vector<std::string>{"capture", "--out", "elsewhere"}}) {
        auto outcome = run_server(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, failure("give at least one --tcp or --udp port"));
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(CaptureProgram, RecordsAndDumpsATcpClientAndSendsNothingBack) {
    TempDir dir;
    // Taken before the server starts and again after the connection has closed, these two times
    // bracket the seconds in the capture file's name.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    ServerProcess server({"capture", "--tcp", "40401", "--bind", "127.0.4.1", "--out", "caps/run"}, dir.path());
    // Connecting before this line appears could be refused, as the port may not be open yet.
    ASSERT_TRUE(server.wait_for_out("listening tcp/127.0.4.1:40401\n")) << server.err();

    Client client = Client::connect(address(1), 40401);
    ASSERT_TRUE(server.wait_for_out("[1] tcp/40401 connection from " + client.address + "\n"));
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 2 bytes, 13 of "hello capture" and 2 more make 17.
    const std::string hello("\x01\x02hello capture\x00\xff", 17);
    client.send(hello);
    const std::string chunk_line = fmt::format("[1] tcp/40401 <- {} 17 bytes\n", client.address);
    // The dump is expected directly after the chunk's line, with no other output between them.
    ASSERT_TRUE(server.wait_for_out(chunk_line + hexdump(bytes_of(hello)))) << server.out();
    ::shutdown(client.socket.fd(), SHUT_WR);
    // Only the client's sending side has been shut down, so the server sees the end of the stream
    // while the client can still read. That is what lets the next check tell a silent close from
    // an answer.
    ASSERT_TRUE(server.wait_for_out("[1] tcp/40401 closed by " + client.address + "\n"));
    EXPECT_TRUE(client.closed_silently());
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));

    const auto file = find_capture(dir.path() / "caps" / "run", "-001-tcp40401.bin");
    ASSERT_FALSE(file.empty());
    const std::string name = file.filename().string();
    // The name starts with the seconds, up to the first dash. Building the name again from the
    // number below shows that nothing else is in it.
    const std::uint64_t seconds = std::stoull(name.substr(0, name.find('-')));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(name, fmt::format("{}-001-tcp40401.bin", seconds));
    EXPECT_EQ(read_file(file), hello);
    EXPECT_EQ(server.err(), "") << "no warning on a loopback address";
}

TEST(CaptureProgram, StreamNumbersGrowAcrossTcpAndUdp) {
    TempDir dir;
    // The UDP port is given between the two TCP ports, yet the expected output lists both TCP
    // listeners first.
    ServerProcess server({"capture", "--tcp", "40402", "--udp", "40404", "--tcp", "40403", "--bind", "127.0.4.2"},
                         dir.path());
    // The UDP line comes last, so waiting for it covers the TCP lines too.
    ASSERT_TRUE(server.wait_for_out("listening udp/")) << server.err();
    EXPECT_EQ(server.out(),
              "listening tcp/127.0.4.2:40402\n"
              "listening tcp/127.0.4.2:40403\n"
              "listening udp/127.0.4.2:40404\n");
    const auto caps = dir.path() / "captures";  // the default directory

    // The port given last is connected to first, so the numbers are seen to follow arrival and not
    // the options. This first connection is already 2, because the UDP port holds number 1 before
    // any datagram has come.
    Client second = Client::connect(address(2), 40403);
    ASSERT_TRUE(server.wait_for_out("[2] tcp/40403 connection from " + second.address));
    second.send("two");
    ASSERT_TRUE(server.wait_for_out(fmt::format("[2] tcp/40403 <- {} 3 bytes\n", second.address)));

    // Port 0 lets the system choose, so the real address is read back for the expected lines.
    auto sender = bind_udp(address(2), 0);
    ASSERT_TRUE(sender.has_value());
    const SocketAddress from = *sender->local_address();
    const SocketAddress to{address(2), 40404};
    ASSERT_TRUE(send_to(*sender, bytes_of("abc"), to).has_value());
    ASSERT_TRUE(server.wait_for_out(fmt::format("[1] udp/40404 <- {} 3 bytes\n{}", from, hexdump(bytes_of("abc")))));
    // An empty datagram is still a datagram: it gets its own line with 0 bytes and stays in stream
    // 1.
    ASSERT_TRUE(send_to(*sender, bytes_of(""), to).has_value());
    ASSERT_TRUE(server.wait_for_out(fmt::format("[1] udp/40404 <- {} 0 bytes\n", from)));

    Client third = Client::connect(address(2), 40402);
    ASSERT_TRUE(server.wait_for_out("[3] tcp/40402 connection from " + third.address));
    third.send("three");
    ASSERT_TRUE(server.wait_for_out(fmt::format("[3] tcp/40402 <- {} 5 bytes\n", third.address)));

    // In the UDP file each datagram is the sender's line, its length in four bytes with the lowest
    // first, and the data: "abc" gives 03 00 00 00 and then the text, the empty one four zero
    // bytes and nothing more. The TCP files hold the bare bytes. Reading here relies on the data
    // being in the file once its line has been printed.
    EXPECT_EQ(read_file(find_capture(caps, "-001-udp40404.bin")),
              fmt::format("{}\n", from) + std::string("\x03\x00\x00\x00", 4) + "abc" + fmt::format("{}\n", from) +
                  std::string(4, '\0'));
    EXPECT_EQ(read_file(find_capture(caps, "-002-tcp40403.bin")), "two");
    EXPECT_EQ(read_file(find_capture(caps, "-003-tcp40402.bin")), "three");

    // Silence can only be checked for a limited time, so no datagram within 100 ms counts as no
    // answer.
    ASSERT_TRUE(sender->set_receive_timeout(100ms).has_value());
    std::uint8_t reply[16];
    EXPECT_FALSE(receive_from(*sender, reply).has_value()) << "a datagram came back";
}

TEST(CaptureProgram, SeventeenthOpenConnectionIsRefusedAndTheSixteenKeepRecording) {
    TempDir dir;
    ServerProcess server({"capture", "--tcp", "40405", "--bind", "127.0.4.3"}, dir.path());
    ASSERT_TRUE(server.wait_for_out("listening tcp/127.0.4.3:40405\n")) << server.err();

    // The vector keeps all sixteen connections open to the end. A client destroyed early would
    // close its connection, and the limit would not be reached.
    std::vector<Client> open;
    for (int i = 1; i <= 16; ++i) {
        open.push_back(Client::connect(address(3), 40405));
        // Waiting for each line before the next connect ties number i to the client at index i -
        // 1, which the loops below rely on.
        ASSERT_TRUE(server.wait_for_out(fmt::format("[{}] tcp/40405 connection from {}\n", i, open.back().address)));
    }
    // The connect itself succeeds, since the refusal comes after accepting: the server closes the
    // connection without sending a byte.
    Client refused = Client::connect(address(3), 40405);
    ASSERT_TRUE(server.wait_for_out("tcp/40405 connection refused: limit of 16 open connections\n"));
    EXPECT_TRUE(refused.closed_silently());

    for (std::size_t i = 0; i < open.size(); ++i) {
        open[i].send(fmt::format("client {}", i + 1));
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
        const std::string text = fmt::format("client {}", i + 1);
        ASSERT_TRUE(server.wait_for_out(fmt::format("[{}] tcp/40405 <- {} {} bytes\n", i + 1, open[i].address,
                                                    text.size())));
        // The number is padded to three digits: index 0 looks for "-001-tcp40405.bin", index 15
        // for "-016-tcp40405.bin".
        EXPECT_EQ(read_file(find_capture(dir.path() / "captures", fmt::format("-{:03}-tcp40405.bin", i + 1))), text);
    }
    // The refused connection was given no stream number.
    EXPECT_EQ(server.out().find("[17]"), std::string::npos);
}

TEST(CaptureProgram, NonLoopbackBindWarnsAndGoesOn) {
    // The capture directory cannot be made, so nothing ever listens on the network.
    TempDir dir;
    // A regular file stands where the capture directory should go, which gives ENOTDIR. The
    // warning is expected ahead of that error, so it is printed before the directory is tried.
    std::ofstream(dir.path() / "plain") << "a file";
    auto outcome = run_server({"capture", "--tcp", "40410", "--bind", "0.0.0.0", "--out", "plain"}, std::nullopt,
                              dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "valdrome-server: warning: listening on 0.0.0.0 accepts connections from the network\n" +
                               failure(IoError::from_errno(ENOTDIR).text));
    EXPECT_EQ(outcome.out, "");
}

TEST(CaptureProgram, IpV6LoopbackListensWithoutWarning) {
    TempDir dir;
    ServerProcess server({"capture", "--udp", "0", "--bind", "::1"}, dir.path());
    // Port 0 makes the system choose, so the line is awaited only up to the port number.
    ASSERT_TRUE(server.wait_for_out("listening udp/::1:")) << server.err();
    EXPECT_EQ(server.err(), "");
}

TEST(CaptureProgram, BindFailureStopsWithStatusOne) {
    // This socket holds port 40407 until the test ends. The command opens 40408 first and reports
    // it, then fails on the second port and stops instead of going on with the one it has.
    auto taken = bind_tcp_listener(address(6), 40407);
    ASSERT_TRUE(taken.has_value());
    TempDir dir;
    auto outcome = run_server({"capture", "--tcp", "40408", "--tcp", "40407", "--bind", "127.0.4.6"}, std::nullopt,
                              dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "listening tcp/127.0.4.6:40408\n");
    EXPECT_EQ(outcome.err, failure(IoError::from_errno(EADDRINUSE).text));

    // Here the command collides with itself: its first socket already holds the port that the
    // second one asks for.
    auto twice = run_server({"capture", "--udp", "40409", "--udp", "40409", "--bind", "127.0.4.6"}, std::nullopt,
                            dir.path());
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.out, "listening udp/127.0.4.6:40409\n");
    EXPECT_EQ(twice.err, failure(IoError::from_errno(EADDRINUSE).text));
}

}  // namespace
