#pragma once
// Raw traffic capture: listens on chosen TCP and UDP ports, accepts everything within its limits,
// never sends a byte back, writes what arrives to one file per TCP connection or UDP port and
// prints every received chunk with its hex dump. Used by the `capture` command and, inside
// `serve` without TLS, for the buddy port.
//
// Capture files are named "{unix seconds}-{stream number, 3 digits at least}-{stream}.bin" with
// the stream "tcp{port}" or "udp{port}". A TCP file holds the received bytes as they came. A UDP
// file holds one record per datagram: the sender as text, "\n", the length as a little-endian
// 32-bit number, the bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "args.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "io_error.hpp"
#include "net.hpp"
#include "serving.hpp"
#include "unique_fd.hpp"

struct CaptureLimits {
    std::size_t open_connections;  // TCP connections open at once, over all ports of a run
    std::uint64_t stream_bytes;    // per TCP connection
    std::uint64_t total_bytes;     // in all files of a run together
    Duration idle_timeout;         // a TCP connection silent this long is closed
};

// What `capture` and the buddy-port capture of `serve` run with.
inline constexpr CaptureLimits kCaptureLimits{
    .open_connections = 16,
    .stream_bytes = 16ull * 1024 * 1024,
    .total_bytes = 256ull * 1024 * 1024,
    .idle_timeout = std::chrono::seconds(300),
};

// The largest chunk read from a connection and the largest datagram received.
inline constexpr std::size_t kCaptureChunk = 65536;

// A fresh capture file and the stream number it was made for.
struct StreamFile {
    std::uint64_t number = 0;
    UniqueFd file;
};

// Where the log's console lines go: standard output unless a test listens.
using ConsoleWriter = std::function<void(std::string_view)>;

// The state shared by every listener and connection of one capture run. Thread-safe.
class CaptureLog {
public:
    // Creates the directory with its missing parents (0777 before the umask) and the log.
    // `lock` is held while one event and its dump are written; pass the process's output lock
    // so that capture lines never interleave with other events.
    static std::expected<std::shared_ptr<CaptureLog>, IoError> create(
        std::filesystem::path directory, CaptureLimits limits, OutputLock lock = make_output_lock(),
        std::shared_ptr<const WallClock> clock = std::make_shared<SystemWallClock>(),
        ConsoleWriter out = write_stdout);

    // Takes the next stream number and creates its file afresh, 0600: exclusively and without
    // following links, so that a name that exists already (a link planted at the predictable
    // name) fails with kind AlreadyExists and "File exists", and is never written through.
    std::expected<StreamFile, IoError> stream_file(std::string_view stream_name);

    // Writes "{line}\n" and, when `bytes` is not empty, its hex dump, as one piece.
    void print(std::string_view line, std::span<const std::uint8_t> bytes = {}) const;

    // Counts `bytes` against the total limit; false (and nothing counted) when they would
    // exceed it. The count only grows.
    bool reserve(std::uint64_t bytes);

    const CaptureLimits& limits() const { return limits_; }
    const std::filesystem::path& directory() const { return directory_; }
    ConnectionLimiter& connections() { return connections_; }
    std::uint64_t bytes_written() const { return bytes_.load(); }

    // For make_shared; makes no directory, so use create.
    CaptureLog(std::filesystem::path directory, CaptureLimits limits, OutputLock lock,
               std::shared_ptr<const WallClock> clock, ConsoleWriter out);

private:
    std::filesystem::path directory_;
    CaptureLimits limits_;
    OutputLock lock_;
    std::shared_ptr<const WallClock> clock_;
    ConsoleWriter out_;
    std::atomic<std::uint64_t> next_number_{1};
    std::atomic<std::uint64_t> bytes_{0};
    ConnectionLimiter connections_;
};

// "{seconds}-{number:03}-{stream}.bin".
std::string capture_file_name(std::uint64_t unix_seconds, std::uint64_t number, std::string_view stream_name);

// One datagram's record in a UDP capture file.
std::string udp_record(const SocketAddress& sender, std::span<const std::uint8_t> datagram);

// Binds a TCP listener, prints "listening tcp/{address}:{port}" and starts the accept thread,
// which never ends on its own. With port 0 the port the system chose is printed and used.
std::expected<std::thread, IoError> spawn_tcp(std::shared_ptr<CaptureLog> log, const IpAddress& address,
                                              std::uint16_t port);

// Binds a UDP socket, opens the port's capture file, prints "listening udp/{address}:{port}"
// and starts the receive thread, which never ends on its own.
std::expected<std::thread, IoError> spawn_udp(std::shared_ptr<CaptureLog> log, const IpAddress& address,
                                              std::uint16_t port);

// Records one accepted connection to `port` until it closes, fails, goes idle or reaches a size
// limit; every ending is printed. The caller holds the connection's open count.
void record_tcp(CaptureLog& log, Socket connection, std::uint16_t port);

// Runs until every listener has ended; the error text of the first failure otherwise.
std::expected<void, std::string> run_capture(const CaptureArgs& args);
