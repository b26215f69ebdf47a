#pragma once
// The control socket: a Unix stream socket through which the operator's `admin` commands reach
// the running server. Created mode 0600 without following links; only root and the server's own
// user are served (checked with the peer's credentials), anyone else gets a refusal and a
// security line. One request per line and one answer per request; a request is at most
// kMaxControlRequest bytes, a connection lives at most 10 seconds, and at most 8 are served at
// once (the next is refused). Each connection has a thread of its own, so an admin request holds
// up nothing of the game's but the store it changes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "console.hpp"
#include "unique_fd.hpp"

inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr std::size_t kMaxControlConnections = 8;
inline constexpr std::chrono::seconds kControlConnectionDeadline{10};

// Who is on the other end of a control connection.
struct ControlPeer {
    uid_t uid = 0;
    pid_t pid = 0;
};

// Whether the peer may use the socket: root, or the user the server runs as.
bool control_peer_allowed(const ControlPeer& peer);

// Answers one request line (without its line feed) with one answer line (without its line feed).
// Called on the connection's thread; must be safe for concurrent calls.
using ControlHandler = std::function<std::string(std::string_view line, const ControlPeer& peer)>;

class ControlSocket {
public:
    // Binds the socket at the path. A socket file left there by a server that was killed is
    // replaced, but only once a connection to it is refused: a socket on which something still
    // answers, a symbolic link, or any other kind of file is left alone and refused. Errors:
    // "control socket {path}: ..." with the reason.
    static std::expected<ControlSocket, std::string> open(const std::filesystem::path& path);

    ControlSocket(ControlSocket&&) noexcept = default;
    ControlSocket& operator=(ControlSocket&&) noexcept = default;
    // Removes the socket file, when it is still the one this socket made.
    ~ControlSocket();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    ControlSocket(std::filesystem::path path, UniqueFd fd, dev_t device, ino_t inode)
        : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Starts the thread that accepts on the socket for the life of the process. Security lines
// (refused peers) go to `security`, which takes one text without its line feed.
std::thread spawn_control_listener(ControlSocket socket, ControlHandler handler, Logger security);

// The client side, for `admin` and `add-account`: sends one request line and returns the answer
// line. Errors: "{path}: {io error}" (no server: "... Connection refused" or "No such file or
// directory"), "{path}: no answer within 10 seconds", "{path}: the server closed the connection".
std::expected<std::string, std::string> control_call(const std::filesystem::path& path, std::string_view request);

// Whether something answers a connection on the path (a running server's socket).
bool control_socket_answers(const std::filesystem::path& path);
