/*
 * The constructor opens the listening socket and starts an acceptor thread, which starts a handler
 * thread for each connection. A handler reads a request, records it and copies the current answer
 * settings under mutex_, then responds without the lock. Tests change the settings and read the
 * records under the same mutex, or wait on changed_, which is notified after each new connection,
 * request and close. Stopping writes to a pipe that every poll also watches, then joins the
 * acceptor before the handlers.
 */
#pragma once
// A push service for tests and load tools: plain HTTP/1.1 on a loopback address, recording
// every request and answering as told (a status, a redirect, silence, a trickle that never ends
// its head, or an endless body). Connections are kept alive and each has its own thread.
// Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::size_t connection = 0;  // which accepted connection carried it, from 1
};

class LocalPushService {
public:
    enum class Mode {
        Answer,    // the status, with an empty body
        Redirect,  // 302 to the location
        Silent,    // reads the request and never answers
        Trickle,   // answers one byte every 50 ms and never finishes the head
        HugeBody,  // 201 with a body of a gigabyte, sent until the client stops reading
    };

    explicit LocalPushService(std::string address = "127.0.0.1") : address_(std::move(address)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one and tests can run side by side;
        // getsockname then tells which.
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        if (listener_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1) {
            throw std::runtime_error("local push service: no socket");
        }
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        socklen_t length = sizeof bound;
        // The pipe has to exist before the acceptor starts, since wait() polls its read end.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener_, 512) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || ::pipe(wake_) != 0) {
            throw std::runtime_error("local push service: cannot listen");
        }
        port_ = ntohs(bound.sin_port);
        // Started in the body, when all members are initialised: the thread uses the mutex and
        // lists declared after acceptor_.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LocalPushService() { stop(); }
    LocalPushService(const LocalPushService&) = delete;
    LocalPushService& operator=(const LocalPushService&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://{address}:{port}/push/": the test prefix the server is given.
    std::string prefix() const { return "http://" + address_ + ":" + std::to_string(port_) + "/push/"; }

    // Takes effect for requests recorded from now on; one already being answered keeps the
    // settings it copied.
    void answer(int status) {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Answer;
        status_ = status;
    }
    // Leaves the status and location as last set, so switching back to Answer repeats the earlier
    // status.
    void set_mode(Mode mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    void redirect_to(std::string location) {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Redirect;
        location_ = std::move(location);
    }

    // Returns a copy, so the test can examine it while handlers add more.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Counts body bytes sent in HugeBody mode, summed over all connections.
    std::size_t body_bytes_sent() const { return body_bytes_sent_.load(); }

    // Observed events, each waited for at most `timeout`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
        // The count runs from the service's start, not from this call, so requests already
        // received satisfy it at once. False means the time ran out.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
    }
    // Waits until every connection so far has been closed by the client.
    bool wait_for_closed(std::chrono::milliseconds timeout) {
        // Also true at once while nothing has connected (0 == 0), so wait for the expected
        // connections first.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_ == connections_; });
    }

    void stop() {
        // Makes a second call return at once, as when a test stops the service and the destructor
        // follows.
        if (stopped_.exchange(true)) {
            return;
        }
        // The byte is never read, so the pipe stays readable and this one write wakes every
        // thread, including those that poll later. The flag is set before it, so a woken thread
        // sees stopping() as true.
        const char byte = 0;
        static_cast<void>(::write(wake_[1], &byte, 1));
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        // With the acceptor joined no handler can be added. The list is taken out under the lock
        // but joined without it, because a finishing handler needs mutex_ to count its close;
        // joining under the lock would deadlock.
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& handler : handlers) {
            handler.join();
        }
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    // Waits for the descriptor to be ready (or the service to stop): whether it is ready.
    bool wait(int fd, short events, int timeout_ms = -1) const {
        // A stop wins even when fd is ready too, and gives false like a timeout or a poll error. A
        // hang-up or socket error counts as ready, leaving the next recv or send to report it. A
        // timeout of -1 waits without limit.
        pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
    bool stopping() const { return stopped_.load(); }

    void accept_loop() {
        while (wait(listener_, POLLIN)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A connection that fails to be accepted is skipped and not counted.
            if (fd < 0) {
                continue;
            }
            // Held while the thread starts, so the new handler cannot record a request before its
            // connection is counted and its thread is in the list.
            std::lock_guard lock(mutex_);
            const std::size_t number = ++connections_;
            handlers_.emplace_back([this, fd, number] { serve(fd, number); });
            changed_.notify_all();
        }
    }

    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            if (!wait(fd, POLLOUT)) {
                return false;
            }
            // send may take only part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program.
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // One request from the buffer, reading more as needed; nullopt when the client closed.
    std::optional<ReceivedRequest> read_request(int fd, std::string& buffer) {
        // False when the client closed, on an error or on a stop; read_request gives up the same
        // way for each.
        auto read_more = [&] {
            char chunk[16384];
            if (!wait(fd, POLLIN)) {
                return false;
            }
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        };
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more()) {
                return std::nullopt;
            }
        }
        ReceivedRequest request;
        // This view points into buffer, which may move when more is read, so the fields are copied
        // into strings before the body is awaited.
        std::string_view head(buffer.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const std::size_t space = request_line.find(' ');
        request.method = std::string(request_line.substr(0, space));
        // For "POST /push/a HTTP/1.1" the spaces are at 4 and 12, so the target is the 12 - 4 - 1
        // = 7 characters from 5.
        request.target = std::string(request_line.substr(space + 1, request_line.rfind(' ') - space - 1));
        // Each round drops the line before it. The head excludes the blank line, so the last
        // header has no line end after it and finishes the loop.
        while (line_end != std::string_view::npos) {
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            const std::string_view line = head.substr(0, line_end);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            std::string name(line.substr(0, colon));
            std::ranges::transform(name, name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) {
                value.remove_prefix(1);
            }
            // A header that is repeated keeps its last value.
            request.headers[name] = std::string(value);
        }
        const auto length_header = request.headers.find("content-length");
        const std::size_t length = length_header == request.headers.end() ? 0 : std::stoul(length_header->second);
        // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes and a body of 20 need 124 in
        // the buffer.
        while (buffer.size() < head_end + 4 + length) {
            if (!read_more()) {
                return std::nullopt;
            }
        }
        request.body = buffer.substr(head_end + 4, length);
        // Bytes after the body belong to the next request on this connection and stay for the next
        // call.
        buffer.erase(0, head_end + 4 + length);
        return request;
    }

    void serve(int fd, std::size_t number) {
        std::string buffer;
        while (!stopping()) {
            auto request = read_request(fd, buffer);
            if (!request) {
                break;
            }
            request->connection = number;
            Mode mode;
            int status;
            std::string location;
            {
                // Recording and copying the settings share one lock, so a test that waits for a
                // request and then changes the mode cannot alter that request's answer.
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(*request));
                mode = mode_;
                status = status_;
                location = location_;
                changed_.notify_all();
            }
            // Called without the lock, since some modes last until the client leaves and would
            // block every getter.
            if (!respond(fd, mode, status, location)) {
                break;
            }
        }
        ::close(fd);
        // Counted after the descriptor is closed, so a test that sees the count knows the socket
        // is gone.
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
    }

    // Whether the connection can carry another request.
    bool respond(int fd, Mode mode, int status, const std::string& location) {
        switch (mode) {
            case Mode::Answer:
                // The zero length tells the client where the answer ends, which lets it reuse the
                // connection.
                return send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n");
            case Mode::Redirect:
                return send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
            case Mode::Silent:
                // Returns when the client sends more, closes its side or the service stops; the
                // connection is then closed.
                wait(fd, POLLIN | POLLRDHUP);
                return false;
            case Mode::Trickle: {
                const std::string head = "HTTP/1.1 201 Created\r\nX-Slow: ";
                for (std::size_t i = 0; !stopping(); ++i) {
                    // Once the head's text is used up, its first letter is sent over and over as
                    // more of the X-Slow value, so no line end ever comes. The wait is both the 50
                    // ms pause and the watch for the client closing.
                    if (!send_all(fd, std::string_view(head).substr(i < head.size() ? i : 0, 1)) ||
                        wait(fd, POLLRDHUP, 50)) {
                        return false;
                    }
                }
                return false;
            }
            case Mode::HugeBody: {
                if (!send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 1073741824\r\n\r\n")) {
                    return false;
                }
                const std::string chunk(65536, 'x');
                // Counting from zero, 16384 chunks of 65536 bytes make the announced 1073741824.
                while (!stopping() && body_bytes_sent_.load() < (1u << 30)) {
                    if (!send_all(fd, chunk)) {
                        return false;
                    }
                    body_bytes_sent_ += chunk.size();
                }
                return false;
            }
        }
        return false;
    }

    std::string address_;
    int listener_ = -1;
    // The read end, polled by wait(), and the write end, used by stop().
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    // Atomic because handlers read it without holding mutex_.
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> body_bytes_sent_{0};
    std::thread acceptor_;

    // Guards the members from handlers_ to location_; mutable so that the const getters can lock
    // it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> handlers_;
    std::vector<ReceivedRequest> requests_;
    std::size_t connections_ = 0;
    std::size_t closed_ = 0;
    Mode mode_ = Mode::Answer;
    int status_ = 201;
    std::string location_;
};

}  // namespace testing_support
