/*
 * Runs the control socket over real Unix sockets, each fixture test in its own temporary
 * directory. The fixture opens the socket and hands it to a listener thread with a chosen handler,
 * and the tests then talk to it through control_call or through raw descriptors where they need
 * several lines, broken requests or connections held open. Security lines arrive on another
 * thread, so they are gathered under a mutex and read as a copy. The cases cover file mode and
 * answer order, the size and connection limits, what open does with a path already taken, and
 * which peers are served.
 */
#include "control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "control_request.hpp"

namespace {

namespace fs = std::filesystem;

class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string, and
        // the name in it is the real one only after the call.
        std::string pattern = (fs::temp_directory_path() / "control-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "control.sock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Serves on the socket with a handler that echoes the request; security lines collected.
    void serve(ControlHandler handler = [](std::string_view line, const ControlPeer&) {
        return control_answer({{"echo", std::string(line)}});
    }) {
        // The socket is bound on this thread before the listener starts, so its file exists by the
        // time serve returns and a test can look at it at once.
        auto socket = ControlSocket::open(path_);
        ASSERT_TRUE(socket) << socket.error();
        spawn_control_listener(std::move(*socket), std::move(handler), [this](std::string_view line) {
            std::lock_guard guard(mutex_);
            security_.emplace_back(line);
        }).detach();
    }

    // Returns a copy made under the lock, because the listener may append while the test reads.
    std::vector<std::string> security() {
        std::lock_guard guard(mutex_);
        return security_;
    }

    fs::path dir_;
    fs::path path_;
    std::mutex mutex_;
    std::vector<std::string> security_;
};

// Returns a connected descriptor that the caller must close, or -1 when the connection fails.
int connect_to(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so the path stays terminated; a
    // longer one would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads byte by byte so that nothing past the line feed is consumed: a second call on the same
// descriptor starts at the next answer. End of stream or an error ends the line too, so an empty
// result may mean either of these or an empty line.
std::string read_line(int fd) {
    std::string line;
    char byte = 0;
    while (::read(fd, &byte, 1) == 1 && byte != '\n') {
        line.push_back(byte);
    }
    return line;
}

TEST_F(ControlSocketTest, TheSocketIsPrivateAndAnswersEachLine) {
    serve();
    struct stat status {};
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type bits, which st_mode carries along with the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto answer = control_call(path_, R"({"command":"status"})");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(nlohmann::json::parse(*answer)["echo"], R"({"command":"status"})");

    // Several requests on one connection, one answer each, in order.
    const int fd = connect_to(path_);
    ASSERT_GE(fd, 0);
    // Both requests go out in one write, so the server may receive them in one read and must split
    // them at the line feeds itself.
    const std::string two = "one\ntwo\n";
    ASSERT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    EXPECT_EQ(nlohmann::json::parse(read_line(fd))["echo"], "one");
    EXPECT_EQ(nlohmann::json::parse(read_line(fd))["echo"], "two");
    ::close(fd);
}

TEST_F(ControlSocketTest, AnOversizedRequestIsRefusedAndTheConnectionEnds) {
    serve();
    const int fd = connect_to(path_);
    ASSERT_GE(fd, 0);
    // There is no line feed in it: with the limit of 16384 this is 16484 bytes, and the refusal
    // must come from the length alone, not from a finished line.
    const std::string huge(kMaxControlRequest + 100, 'x');
    ASSERT_EQ(::write(fd, huge.data(), huge.size()), static_cast<ssize_t>(huge.size()));
    const auto answer = nlohmann::json::parse(read_line(fd));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "request longer than 16384 bytes");
    char byte = 0;
    // Zero is end of stream, meaning the server closed the connection after its answer; a failed
    // read would give -1.
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
}

TEST_F(ControlSocketTest, AtMostEightConnectionsAreServedAtOnce) {
    std::mutex mutex;
    std::condition_variable release;
    bool go = false;
    // The handler parks on the condition variable, which keeps its connection occupied until the
    // test sets go.
    serve([&](std::string_view, const ControlPeer&) {
        std::unique_lock lock(mutex);
        release.wait(lock, [&] { return go; });
        return control_answer({});
    });
    std::vector<int> held;
    for (std::size_t i = 0; i < kMaxControlConnections; ++i) {
        const int fd = connect_to(path_);
        ASSERT_GE(fd, 0);
        // A complete line is sent on each connection so that its handler is entered and waits
        // there.
        ASSERT_EQ(::write(fd, "x\n", 2), 2);
        held.push_back(fd);
    }
    // The listener takes connections in order; give it the eight before the ninth.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The refusal arrives as an ordinary answer line, so control_call succeeds and the reason is
    // in the JSON.
    auto refused = control_call(path_, "x");
    ASSERT_TRUE(refused);
    EXPECT_EQ(nlohmann::json::parse(*refused)["error"], "busy: 8 admin connections are open already");
    {
        // The flag changes under the mutex the handlers wait with; otherwise one could test it,
        // find it false and miss the notification just before going to sleep.
        std::lock_guard lock(mutex);
        go = true;
    }
    release.notify_all();
    // Each held connection still gets its answer, so being at the limit harmed none of the eight.
    // Reading them also waits for the handlers, which use this test's local variables.
    for (int fd : held) {
        EXPECT_EQ(nlohmann::json::parse(read_line(fd))["ok"], true);
        ::close(fd);
    }
}

TEST_F(ControlSocketTest, ADeadServersSocketIsReplacedALiveOneIsNot) {
    {
        // A socket file with nothing behind it, as a killed server leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // bind creates the file and closing the descriptor does not remove it. Nobody ever
        // listened on it, so a connection is refused, which is the condition for replacing it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(path_)));
    serve();
    EXPECT_TRUE(control_socket_answers(path_));
    auto second = ControlSocket::open(path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "control socket " + path_.string() + ": another server answers on it");
    // The failed open must not have removed or replaced the live server's file on its way out.
    EXPECT_TRUE(control_socket_answers(path_));
}

TEST_F(ControlSocketTest, LinksFilesAndLongPathsAreRefused) {
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "data\n";
    fs::create_symlink(target, path_);
    auto linked = ControlSocket::open(path_);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("is a symbolic link"), std::string::npos) << linked.error();
    // The link must still be there: refusing it includes leaving it untouched.
    EXPECT_TRUE(fs::is_symlink(path_));

    const fs::path plain = dir_ / "plain";
    std::ofstream(plain) << "data\n";
    auto file = ControlSocket::open(plain);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("exists and is not a socket"), std::string::npos) << file.error();

    // The name alone has 120 characters, over the 107 allowed, however short the temporary
    // directory's path is.
    auto long_path = ControlSocket::open(dir_ / std::string(120, 'x'));
    ASSERT_FALSE(long_path);
    EXPECT_NE(long_path.error().find("longer than a Unix socket path may be (107)"), std::string::npos)
        << long_path.error();
}

TEST_F(ControlSocketTest, APeerOfAnotherUserIsRefusedWithASecurityLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    serve();
    // The socket is 0600: the other user may not even connect, which is the first wall. The
    // credentials check is the second: open the directory and the socket for the child.
    ::chmod(dir_.c_str(), 0755);
    ::chmod(path_.c_str(), 0666);
    // The pipe carries the answer back from the child, whose memory is separate after the fork.
    int answer_pipe[2];
    ASSERT_EQ(::pipe(answer_pipe), 0);
    // The address is made before the fork: the child of a threaded process may only make
    // system calls, not allocate.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(4);
        }
        // Static storage keeps the child free of allocation; the size less one leaves out the
        // terminating zero.
        static const char kRequest[] = "{\"command\":\"status\"}\n";
        (void)::write(fd, kRequest, sizeof kRequest - 1);
        static char answer[512];
        const ssize_t got = ::read(fd, answer, sizeof answer);
        if (got > 0) {
            (void)::write(answer_pipe[1], answer, static_cast<std::size_t>(got));
        }
        ::_exit(0);
    }
    ::close(answer_pipe[1]);
    // The child writes at most 512 bytes, which the pipe holds without a reader, so waiting for it
    // before reading cannot block both sides. The parent's own write end is closed above, or the
    // read loop below would never see the end.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(answer_pipe[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(answer_pipe[0]);
    // With exceptions off, bad or empty text gives a discarded value, so a child that failed early
    // shows up in the is_object check.
    const auto answer = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "refused: the control socket serves only root and the server's own user");
    // The security line comes from another thread and may trail the answer, so the test polls for
    // it, 100 times 10 ms or about one second at most.
    for (int tries = 0; tries < 100 && security().empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(security().size(), 1u);
    EXPECT_NE(security()[0].find("[admin] security: control connection refused: user ID 65534"), std::string::npos)
        << security()[0];
}

TEST(ControlPeer, RootAndTheServersOwnUserAreAllowed) {
    EXPECT_TRUE(control_peer_allowed({0, 1}));
    EXPECT_TRUE(control_peer_allowed({::geteuid(), 1}));
    // User 65534 is expected to be allowed in just one case, when the tests themselves run as that
    // user.
    EXPECT_EQ(control_peer_allowed({65534, 1}), ::geteuid() == 65534);
}

}  // namespace
