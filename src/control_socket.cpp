/*
 * Serves admin requests over a Unix stream socket, one line per request and one line per answer,
 * and holds the client side of the same exchange. ControlSocket::open makes the socket file, and
 * spawn_control_listener takes the socket over and accepts connections on its own thread.
 * accept_one checks the peer's user and claims a slot before it hands the descriptor to a detached
 * thread running serve_connection. The connection threads share the handler, which they may call
 * at the same time, and the connection counter. Server and client both read through LineReader and
 * write through send_before, against absolute deadlines.
 */
#include "control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "control_request.hpp"
#include "io_error.hpp"
#include "net.hpp"

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string socket_error(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("control socket {}: {}", path.string(), reason);
}

std::expected<sockaddr_un, std::string> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path must be strictly shorter than the field, so that the zeroed structure leaves a
    // terminating null byte after it. On Linux the field has 108 bytes, which allows a path of
    // 107.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return std::unexpected(socket_error(
            path, fmt::format("the path is {} bytes, longer than a Unix socket path may be ({})", text.size(),
                              sizeof address.sun_path - 1)));
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

UniqueFd unix_stream_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// 0 when the connection was made, else the errno of the refusal.
int try_connect(const sockaddr_un& address) {
    UniqueFd fd = unix_stream_socket();
    if (!fd) {
        return errno;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    // errno is copied into the return value before the descriptor's destructor runs, so closing
    // cannot change the result.
    return errno;
}

// Clears the way for a new socket: nothing there, or a dead server's socket, which is removed.
std::expected<void, std::string> clear_stale(const std::filesystem::path& path, const sockaddr_un& address) {
    struct stat status {};
    // lstat looks at the name itself; stat would follow a symbolic link and the test below would
    // never see one.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(socket_error(path, errno_text(errno)));
    }
    if (S_ISLNK(status.st_mode)) {
        return std::unexpected(socket_error(path, "is a symbolic link; it is not followed or replaced"));
    }
    if (!S_ISSOCK(status.st_mode)) {
        return std::unexpected(socket_error(path, "exists and is not a socket; it is not replaced"));
    }
    const int refused = try_connect(address);
    if (refused == 0) {
        return std::unexpected(socket_error(path, "another server answers on it"));
    }
    // ECONNREFUSED means a socket file with no listener behind it. Any other error leaves open
    // whether a server is there, so the file is kept.
    if (refused != ECONNREFUSED) {
        return std::unexpected(socket_error(path, errno_text(refused)));
    }
    // ENOENT is no failure here: the name is gone, which is what was wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(socket_error(path, errno_text(errno)));
    }
    return {};
}

std::expected<ControlPeer, IoError> peer_of(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, recorded when the connection was made; the peer does
    // not send them as data.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::unexpected(IoError::last());
    }
    return ControlPeer{credentials.uid, credentials.pid};
}

// Writes the whole text before the deadline, or gives up.
bool send_before(int fd, std::string_view text, SteadyTime deadline) {
    while (!text.empty()) {
        // The deadline is a point in time, not a duration, so a peer that reads a few bytes at a
        // time cannot extend it.
        auto ready = wait_until_ready(fd, POLLOUT, deadline);
        if (!ready || !*ready) {
            return false;
        }
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process. MSG_DONTWAIT keeps a large text from blocking past the
        // deadline: a part is sent and the loop waits again.
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads up to and without the next line feed. Empty optional when the peer closed or the
// deadline passed; a line longer than the limit comes back cut to kMaxControlRequest + 1 bytes,
// so that the reader refuses it.
struct LineReader {
    int fd;
    std::string buffered;

    std::optional<std::string> next(SteadyTime deadline) {
        for (;;) {
            // The buffer is searched before the socket is read, because one receive can bring
            // several lines. After "a\nb\n" arrives, the first call returns "a" and the second
            // returns "b" without waiting.
            if (const auto end = buffered.find('\n'); end != std::string::npos) {
                std::string line = buffered.substr(0, end);
                drop_front(buffered, end + 1);
                return line;
            }
            // Bounds the memory a peer can take by never sending a line feed: a receive starts
            // with at most 16384 bytes held and adds at most 4096, so the buffer stays within
            // 20480. The bytes are not consumed here, so the caller has to stop after an overlong
            // line; another call would return the same ones.
            if (buffered.size() > kMaxControlRequest) {
                return buffered.substr(0, kMaxControlRequest + 1);
            }
            auto ready = wait_until_ready(fd, POLLIN, deadline);
            if (!ready || !*ready) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // Zero means the peer closed its side. A last line without its line feed is not
            // returned.
            if (got <= 0) {
                return std::nullopt;
            }
            buffered.append(chunk, static_cast<std::size_t>(got));
            std::fill_n(chunk, sizeof chunk, '\0');
        }
    }

    // Requests carry passwords: what has been taken is wiped before it is dropped.
    static void drop_front(std::string& text, std::size_t count) {
        std::fill_n(text.begin(), count, '\0');
        text.erase(0, count);
    }
};

// A refusal written just before the close would be lost: a Unix socket closed with unread bytes
// in it makes the peer's next read fail with ECONNRESET, whatever was written to it first. So the
// write side is shut, and what the peer sent is read away (a bounded amount, for a bounded time)
// before the descriptor is closed.
void refuse_and_close(int fd, std::string_view refusal, SteadyTime deadline) {
    // The descriptor stays open on return; its owner closes it. The deadline also covers the
    // reading, so a silent peer cannot hold the caller longer than that.
    constexpr std::size_t kMostReadAway = 65536;
    if (!send_before(fd, refusal, deadline)) {
        return;
    }
    ::shutdown(fd, SHUT_WR);
    std::size_t read_away = 0;
    char chunk[4096];
    while (read_away < kMostReadAway) {
        auto ready = wait_until_ready(fd, POLLIN, deadline);
        if (!ready || !*ready) {
            return;
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        read_away += static_cast<std::size_t>(got);
    }
}

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

void serve_connection(UniqueFd fd, const ControlHandler& handler, const ControlPeer& peer) {
    // One deadline covers the whole connection, however many requests it carries. Requests are
    // handled one after another, so answers keep their order.
    const SteadyTime deadline = std::chrono::steady_clock::now() + kControlConnectionDeadline;
    LineReader reader{fd.get(), {}};
    for (;;) {
        auto line = reader.next(deadline);
        if (!line) {
            break;
        }
        if (line->size() > kMaxControlRequest) {
            wipe(*line);
            // The connection ends after this refusal, since the rest of the overlong line would
            // otherwise be read as new requests. The refusal gets two seconds at most, or less
            // when the connection's own deadline comes first.
            refuse_and_close(fd.get(),
                             control_refusal(fmt::format("request longer than {} bytes", kMaxControlRequest)) + "\n",
                             std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
            break;
        }
        std::string answer = handler(*line, peer);
        wipe(*line);
        answer += '\n';
        // The result is kept so that the answer is wiped whether or not it was sent.
        const bool sent = send_before(fd.get(), answer, deadline);
        wipe(answer);
        if (!sent) {
            break;
        }
    }
    // Bytes received after the last complete line are still in the buffer here.
    wipe(reader.buffered);
}

// Counts the connections being served; a claim gives itself back when dropped.
class ConnectionCount {
public:
    class Claim {
    public:
        explicit Claim(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
        // Moving empties count_, so the destructor of the moved-from claim does nothing. Without
        // that, one connection would be subtracted more than once.
        Claim(Claim&&) noexcept = default;
        Claim(const Claim&) = delete;
        ~Claim() {
            if (count_) {
                count_->fetch_sub(1);
            }
        }

    private:
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };

    std::optional<Claim> try_claim() {
        // Adding first and then looking at the previous value makes the test atomic, with no gap
        // between check and claim. With a limit of 4, the fourth claim sees 3 and passes; the
        // fifth sees 4 and takes its addition back.
        if (count_->fetch_add(1) >= kMaxControlConnections) {
            count_->fetch_sub(1);
            return std::nullopt;
        }
        return Claim(count_);
    }

private:
    // Shared with the claims, because detached connection threads may still hold them after this
    // object is gone.
    std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

void accept_one(int listener, const std::shared_ptr<const ControlHandler>& handler, const Logger& security,
                ConnectionCount& count) {
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        // When descriptors or memory run out, the waiting connection stays in the queue and the
        // next accept would fail at once. The pause keeps the listener from spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    // Refusals below run on the listener thread and hold up further accepts, so they get one
    // second at most.
    const auto brief = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto peer = peer_of(fd.get());
    if (!peer) {
        security(fmt::format("[admin] security: control connection refused: its credentials are unknown ({})",
                             peer.error().text));
        return;
    }
    if (!control_peer_allowed(*peer)) {
        security(fmt::format("[admin] security: control connection refused: user ID {} (process {}) is neither root "
                             "nor the server's user",
                             peer->uid, peer->pid));
        refuse_and_close(fd.get(),
                         control_refusal("refused: the control socket serves only root and the server's own user") + "\n",
                         brief);
        return;
    }
    // Claimed only after the user check, so refused users never take up one of the limited slots.
    auto claim = count.try_claim();
    if (!claim) {
        refuse_and_close(fd.get(),
                         control_refusal(fmt::format("busy: {} admin connections are open already",
                                                     kMaxControlConnections)) + "\n",
                         brief);
        return;
    }
    // The thread owns the descriptor and the claim, and both are released when it ends. If the
    // thread cannot be started, the constructor throws, the captures are destroyed, and the
    // listener's loop reports the error. The lambda is mutable because the descriptor is moved out
    // of it.
    std::thread([fd = std::move(fd), handler, peer = *peer, claim = std::move(*claim)]() mutable {
        // An exception leaving a thread's function would end the whole process.
        try {
            serve_connection(std::move(fd), *handler, peer);
        } catch (const std::exception& fault) {
            write_stderr(fmt::format("valdrome-server: [admin] connection ended by an internal fault: {}\n", fault.what()));
        }
    }).detach();
}

}  // namespace

bool control_peer_allowed(const ControlPeer& peer) { return peer.uid == 0 || peer.uid == ::geteuid(); }

std::expected<ControlSocket, std::string> ControlSocket::open(const std::filesystem::path& path) {
    auto address = unix_address(path);
    if (!address) {
        return std::unexpected(std::move(address.error()));
    }
    // Has to come before bind, which fails on any existing name, even a dead server's socket.
    if (auto cleared = clear_stale(path, *address); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    UniqueFd fd = unix_stream_socket();
    if (!fd) {
        return std::unexpected(socket_error(path, errno_text(errno)));
    }
    // bind creates the file with the process's umask applied and never follows a link: a name
    // that exists by now, whatever it is, makes it fail. The other threads create files with
    // explicit modes of 0600 or less, which this mask does not change.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int bind_error = errno;
    ::umask(previous);
    // Nothing is unlinked here, because a name that made bind fail belongs to someone else.
    if (bound != 0) {
        return std::unexpected(socket_error(path, errno_text(bind_error)));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::unexpected(socket_error(path, "vanished right after it was made"));
    }
    if (::listen(fd.get(), 16) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int listen_error = errno;
        ::unlink(path.c_str());
        return std::unexpected(socket_error(path, errno_text(listen_error)));
    }
    // Device and inode identify the file made here, so that the destructor can recognize it later.
    return ControlSocket(path, std::move(fd), status.st_dev, status.st_ino);
}

ControlSocket::~ControlSocket() {
    if (!fd_) {
        return;
    }
    struct stat status {};
    // The name may by now belong to another server's socket. It is removed only while it still
    // leads to the file this object made.
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

std::thread spawn_control_listener(ControlSocket socket, ControlHandler handler, Logger security) {
    // Shared by the listener and the connection threads, so the handler lives as long as any of
    // them uses it.
    auto shared_handler = std::make_shared<const ControlHandler>(std::move(handler));
    return std::thread([socket = std::move(socket), shared_handler, security = std::move(security)] {
        ConnectionCount count;
        for (;;) {
            // The try block sits inside the loop, so a failure costs one connection and not the
            // listener. The loop has no exit, so joining this thread would not return.
            try {
                accept_one(socket.fd(), shared_handler, security, count);
            } catch (const std::exception& fault) {
                write_stderr(fmt::format("valdrome-server: [admin] {}\n", fault.what()));
            }
        }
    });
}

std::expected<std::string, std::string> control_call(const std::filesystem::path& path, std::string_view request) {
    auto address = unix_address(path);
    if (!address) {
        return std::unexpected(std::move(address.error()));
    }
    UniqueFd fd = unix_stream_socket();
    if (!fd) {
        return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
    const SteadyTime deadline = std::chrono::steady_clock::now() + kControlConnectionDeadline;
    // The request must not contain a line feed: the server would read two requests, and only the
    // first answer is returned here. The copy made for sending is wiped below; the caller's own
    // text is left as it was.
    std::string line(request);
    line += '\n';
    const bool sent = send_before(fd.get(), line, deadline);
    wipe(line);
    if (!sent) {
        return std::unexpected(fmt::format("{}: the request could not be sent", path.string()));
    }
    LineReader reader{fd.get(), {}};
    auto answer = reader.next(deadline);
    if (!answer) {
        // The reader returns the same empty result for a timeout and for a closed connection, so
        // the clock decides which error to report.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(fmt::format("{}: no answer within {} seconds", path.string(),
                                               kControlConnectionDeadline.count()));
        }
        return std::unexpected(fmt::format("{}: the server closed the connection", path.string()));
    }
    return std::move(*answer);
}

bool control_socket_answers(const std::filesystem::path& path) {
    auto address = unix_address(path);
    // No request is sent. The kernel completes the connect once it is queued, so true means that
    // something listens on the socket, not that it has handled a request. A path that does not fit
    // an address gives false.
    return address && try_connect(*address) == 0;
}
