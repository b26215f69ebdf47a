#include "capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "hexdump.hpp"

CaptureLog::CaptureLog(std::filesystem::path directory, CaptureLimits limits, OutputLock lock,
                       std::shared_ptr<const WallClock> clock, ConsoleWriter out)
    : directory_(std::move(directory)),
      limits_(limits),
      lock_(std::move(lock)),
      clock_(std::move(clock)),
      out_(std::move(out)),
      connections_(limits.open_connections) {}

// The log is handed out as a shared pointer because detached recorders can outlive the listener
// that started them; each thread keeps its own reference.
std::expected<std::shared_ptr<CaptureLog>, IoError> CaptureLog::create(std::filesystem::path directory,
                                                                       CaptureLimits limits, OutputLock lock,
                                                                       std::shared_ptr<const WallClock> clock,
                                                                       ConsoleWriter out) {
    std::error_code failed;
    // Missing parents are made with the default mode (0777 before the umask).
    std::filesystem::create_directories(directory, failed);
    if (failed) {
        return std::unexpected(IoError::from_errno(failed.value()));
    }
    // create_directories reports an existing non-directory as success on some libraries.
    if (!std::filesystem::is_directory(directory, failed)) {
        // A path that exists but is something other than a directory yields false with no error
        // code, so ENOTDIR is supplied to keep the error meaningful.
        return std::unexpected(IoError::from_errno(failed ? failed.value() : ENOTDIR));
    }
    return std::make_shared<CaptureLog>(std::move(directory), limits, std::move(lock), std::move(clock),
                                        std::move(out));
}

std::expected<StreamFile, IoError> CaptureLog::stream_file(std::string_view stream_name) {
    const std::uint64_t number = next_number_.fetch_add(1);
    const auto path = directory_ / capture_file_name(clock_->unix_seconds(), number, stream_name);
    // Recorded traffic may hold players' passwords and tokens: owner only, like the relay's
    // recordings. The names are predictable, so a file is only ever created afresh, never
    // written through a link or over something that stands there already (that fails with
    // "File exists" and this recording is skipped).
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return std::unexpected(IoError::last());
    }
    if (::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(IoError::last());
    }
    return StreamFile{number, std::move(file)};
}

// The text is built in full before the lock is taken, so a long dump does not hold up other
// threads, and it goes out in one call so that a line and its dump stay together.
void CaptureLog::print(std::string_view line, std::span<const std::uint8_t> bytes) const {
    std::string text = fmt::format("{}\n", line);
    text += hexdump(bytes);
    std::lock_guard guard(*lock_);
    out_(text);
}

// Adds to the shared byte count only if the result stays within the total limit; a refusal leaves
// the count as it was, so a smaller request may still succeed later.
bool CaptureLog::reserve(std::uint64_t bytes) {
    std::uint64_t current = bytes_.load();
    do {
        // Testing `bytes` first keeps the subtraction from wrapping below zero, and subtracting
        // avoids an overflow in current + bytes. With a total of 100 and 90 in use, 10 more passes
        // (90 > 90 is false) and 11 is refused (90 > 89). When another thread changes the count
        // first, the exchange reloads `current` and the test runs again.
        if (bytes > limits_.total_bytes || current > limits_.total_bytes - bytes) {
            return false;
        }
    } while (!bytes_.compare_exchange_weak(current, current + bytes));
    return true;
}

// Second 1700000000, number 7 and stream "tcp80" give "1700000000-007-tcp80.bin". The number keeps
// files begun in the same second apart; from 1000 on it simply grows wider than three digits.
std::string capture_file_name(std::uint64_t unix_seconds, std::uint64_t number, std::string_view stream_name) {
    return fmt::format("{}-{:03}-{}.bin", unix_seconds, number, stream_name);
}

// One record is the sender's address, a newline, the payload length as four bytes with the lowest
// first, then the payload. The explicit length lets a reader find the next record even when the
// payload contains newlines or zero bytes. A length of 300 (0x12C) is stored as 2C 01 00 00, and
// an empty datagram as four zero bytes.
std::string udp_record(const SocketAddress& sender, std::span<const std::uint8_t> datagram) {
    std::string record = fmt::format("{}\n", sender);
    const auto length = static_cast<std::uint32_t>(datagram.size());
    for (int shift = 0; shift < 32; shift += 8) {
        record += static_cast<char>((length >> shift) & 0xFF);
    }
    record.append(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    return record;
}

namespace {

// Writes everything or stops at the first failure; capture files are best effort.
void write_all(const UniqueFd& file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        // write may accept only part of the data, so the loop goes on with what is left.
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
}

// The result only views the text, which must stay alive and unchanged while the span is used.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Retries reads broken off by a signal. Zero means the peer closed its side; an expired idle
// timeout comes back as an error, so the caller sees it as a failed read.
std::expected<std::size_t, IoError> receive(const Socket& connection, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(IoError::last());
        }
    }
}

// The socket's idle limit; zero (no limit) only when the limits ask for none.
std::optional<std::chrono::microseconds> idle_limit(Duration idle) {
    if (idle <= Duration::zero()) {
        return std::nullopt;
    }
    // Rounding up matters because a socket timeout of zero means wait forever: a limit of 300 ns
    // becomes 1 microsecond instead of being cut to 0.
    return std::max(std::chrono::ceil<std::chrono::microseconds>(idle), std::chrono::microseconds(1));
}

// When port 0 is asked for, the system picks one, and only the socket's local address tells which.
// If that lookup fails, the requested number is used.
std::uint16_t bound_port(const Socket& socket, std::uint16_t asked) {
    auto local = socket.local_address();
    return local ? local->port : asked;
}

void report_fault(std::string_view where, const std::exception* fault) {
    write_stderr(fmt::format("valdrome-server: {} stopped by an internal fault{}{}\n", where,
                             fault ? ": " : "", fault ? fault->what() : ""));
}

// One recorded connection: closes the socket, then gives its open count back.
struct OpenConnection {
    std::shared_ptr<CaptureLog> log;
    Socket socket;

    OpenConnection(std::shared_ptr<CaptureLog> owner, Socket accepted)
        : log(std::move(owner)), socket(std::move(accepted)) {}
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    // The socket is closed before the slot is released, so a newly admitted connection cannot push
    // the number of open sockets past the maximum.
    ~OpenConnection() {
        socket.close();
        log->connections().release();
    }
};

// Expects the caller to have acquired a connection slot already; from here OpenConnection owns
// both socket and slot. It can be neither copied nor moved, so a unique_ptr carries it into the
// thread's closure.
void start_recording(const std::shared_ptr<CaptureLog>& log, Socket accepted, std::uint16_t port) {
    auto connection = std::make_unique<OpenConnection>(log, std::move(accepted));
    try {
        std::thread([connection = std::move(connection), port]() mutable {
            const std::string where = fmt::format("capture of a connection to tcp/{}", port);
            // An exception leaving a thread function would terminate the whole process; caught
            // here, it ends just this recording.
            try {
                record_tcp(*connection->log, std::move(connection->socket), port);
            } catch (const std::exception& fault) {
                report_fault(where, &fault);
            } catch (...) {
                report_fault(where, nullptr);
            }
        }).detach();
    } catch (const std::system_error& refused) {
        // The closure that owned the connection is gone: the socket is closed and the count back.
        log->print(fmt::format("tcp/{} connection refused: cannot start a thread: {}", port, refused.what()));
    }
}

void accept_forever(const std::shared_ptr<CaptureLog>& log, const Socket& listener, std::uint16_t port) {
    for (;;) {
        auto accepted = accept_connection(listener);
        if (!accepted) {
            if (accepted.error().kind != IoKind::Interrupted) {
                log->print(fmt::format("tcp/{} accept failed: {}", port, accepted.error()));
            }
            continue;
        }
        // The slot taken here is given back by OpenConnection's destructor, whichever way the
        // recording ends.
        if (!log->connections().try_acquire()) {
            log->print(fmt::format("tcp/{} connection refused: limit of {} open connections", port,
                                   log->connections().maximum()));
            continue;  // dropping the socket closes it unread
        }
        start_recording(log, std::move(*accepted), port);
    }
}

// Datagrams from different senders share this one file, which is why each record names its sender.
// Just the total limit applies here, not the per-stream one.
void receive_forever(CaptureLog& log, const Socket& socket, const StreamFile& stream, std::uint16_t port) {
    std::vector<std::uint8_t> buffer(kCaptureChunk);
    for (;;) {
        auto got = receive_from(socket, buffer);
        if (!got) {
            if (got.error().kind != IoKind::Interrupted) {
                log.print(fmt::format("[{}] udp/{} receive failed: {}", stream.number, port, got.error()));
            }
            continue;
        }
        const auto& [length, sender] = *got;
        const auto datagram = std::span<const std::uint8_t>(buffer.data(), length);
        const std::string record = udp_record(sender, datagram);
        // The reservation covers the whole record with its address and length header, since that
        // is what reaches the file; the console line reports the payload length alone.
        if (!log.reserve(record.size())) {
            continue;  // past the total limit every datagram is dropped unseen
        }
        write_all(stream.file, as_bytes(record));
        log.print(fmt::format("[{}] udp/{} <- {} {} bytes", stream.number, port, sender, length), datagram);
    }
}

}  // namespace

// Owns the connection, so every return closes it. The capture number in brackets ties the console
// lines to the file of the same number.
void record_tcp(CaptureLog& log, Socket connection, std::uint16_t port) {
    const auto peer = connection.peer_address();
    const std::string client = peer ? peer->to_string() : "?";
    auto stream = log.stream_file(fmt::format("tcp{}", port));
    if (!stream) {
        log.print(fmt::format("tcp/{} cannot create capture file: {}", port, stream.error()));
        return;
    }
    const std::uint64_t number = stream->number;
    log.print(fmt::format("[{}] tcp/{} connection from {}", number, port, client));
    // Set before the first read, since a silent peer could otherwise hold its connection slot
    // without end; if it cannot be set, nothing is recorded.
    if (auto set = connection.set_receive_timeout(idle_limit(log.limits().idle_timeout)); !set) {
        log.print(fmt::format("[{}] tcp/{} cannot set idle timeout: {}", number, port, set.error()));
        return;
    }
    std::vector<std::uint8_t> buffer(kCaptureChunk);
    std::uint64_t total = 0;
    for (;;) {
        auto got = receive(connection, buffer);
        if (!got) {
            log.print(fmt::format("[{}] tcp/{} read failed: {}", number, port, got.error()));
            return;
        }
        if (*got == 0) {
            log.print(fmt::format("[{}] tcp/{} closed by {}", number, port, client));
            return;
        }
        const auto chunk = std::span<const std::uint8_t>(buffer.data(), *got);
        total += chunk.size();
        // The chunk that crosses a limit is not written: a capture file never exceeds it.
        if (total > log.limits().stream_bytes || !log.reserve(chunk.size())) {
            log.print(fmt::format("[{}] tcp/{} closed: capture size limit reached", number, port));
            return;
        }
        write_all(stream->file, chunk);
        log.print(fmt::format("[{}] tcp/{} <- {} {} bytes", number, port, client, chunk.size()), chunk);
    }
}

// Binds in the calling thread so that a port that cannot be opened is reported to the caller. The
// returned thread is running and must be joined or detached before it is destroyed.
std::expected<std::thread, IoError> spawn_tcp(std::shared_ptr<CaptureLog> log, const IpAddress& address,
                                              std::uint16_t port) {
    auto listener = bind_tcp_listener(address, port);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    const std::uint16_t bound = bound_port(*listener, port);
    log->print(fmt::format("listening tcp/{}:{}", address, bound));
    return std::thread([log = std::move(log), listener = std::move(*listener), bound] {
        try {
            accept_forever(log, listener, bound);
        } catch (const std::exception& fault) {
            report_fault(fmt::format("capture listener tcp/{}", bound), &fault);
        } catch (...) {
            report_fault(fmt::format("capture listener tcp/{}", bound), nullptr);
        }
    });
}

std::expected<std::thread, IoError> spawn_udp(std::shared_ptr<CaptureLog> log, const IpAddress& address,
                                              std::uint16_t port) {
    auto socket = bind_udp(address, port);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    const std::uint16_t bound = bound_port(*socket, port);
    // The file is created before the thread starts, so a failure here stops the launch, and a port
    // that never receives anything still leaves an empty file.
    auto stream = log->stream_file(fmt::format("udp{}", bound));
    if (!stream) {
        return std::unexpected(stream.error());
    }
    log->print(fmt::format("listening udp/{}:{}", address, bound));
    return std::thread(
        [log = std::move(log), socket = std::move(*socket), stream = std::move(*stream), bound] {
            try {
                receive_forever(*log, socket, stream, bound);
            } catch (const std::exception& fault) {
                report_fault(fmt::format("capture listener udp/{}", bound), &fault);
            } catch (...) {
                report_fault(fmt::format("capture listener udp/{}", bound), nullptr);
            }
        });
}

namespace {

// Started listeners run on with the process when a later one fails to start.
void let_run(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
        thread.detach();
    }
}

}  // namespace

// Opens the TCP ports first, then the UDP ports, and gives up at the first that fails. On success
// it blocks, since the listeners loop until an exception ends them.
std::expected<void, std::string> run_capture(const CaptureArgs& args) {
    if (args.tcp_ports.empty() && args.udp_ports.empty()) {
        return std::unexpected(std::string("give at least one --tcp or --udp port"));
    }
    if (!args.bind.is_loopback()) {
        print_warning(fmt::format("listening on {} accepts connections from the network", args.bind));
    }
    auto log = CaptureLog::create(args.out, kCaptureLimits);
    if (!log) {
        return std::unexpected(log.error().text);
    }
    std::vector<std::thread> threads;
    for (const std::uint16_t port : args.tcp_ports) {
        auto started = spawn_tcp(*log, args.bind, port);
        if (!started) {
            let_run(threads);
            return std::unexpected(started.error().text);
        }
        threads.push_back(std::move(*started));
    }
    for (const std::uint16_t port : args.udp_ports) {
        auto started = spawn_udp(*log, args.bind, port);
        if (!started) {
            let_run(threads);
            return std::unexpected(started.error().text);
        }
        threads.push_back(std::move(*started));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return {};
}
