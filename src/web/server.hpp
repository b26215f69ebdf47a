#pragma once
// The HTTP exchange on one accepted website connection: the request loop shared by the HTTPS
// website and its plain-HTTP redirect port, the security headers every website answer carries,
// and the redirect port's answers (ACME HTTP-01 challenge files, 301 to the HTTPS origin).
//
// A connection ends after an answered error, after a response without keep-alive, after the
// 100th request, on a read error, end of stream or write error, or when a request has not
// arrived in full within the request deadline of its start. A client that sends nothing or
// too slowly is dropped without an answer. When an error answer (status 400 or more) ends the
// connection, the stream lingers (at most 2 s and 64 KiB) so that a client still sending its
// request sees the answer rather than a reset.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "console.hpp"
#include "io_error.hpp"
#include "net.hpp"
#include "serving.hpp"
#include "web/http.hpp"

namespace web {

// What answers the website's requests: the site.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual Response handle(const Request& request, const IpAddress& peer) = 0;
};

// The request loop's times; tests shorten them.
struct ServeTimes {
    Duration io_timeout = std::chrono::seconds(10);        // each read and write
    Duration request_deadline = std::chrono::seconds(20);  // receiving one request; answering it
};

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kRequestsPerConnection = 100;
inline constexpr std::size_t kLoggedPathLength = 80;
// After an error answer that ends the connection: how long and how much of what the client
// still sends is read away before the close (TimedStream::linger).
inline constexpr Duration kLingerTime = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 64 * 1024;

using Handler = std::function<Response(const Request&, const IpAddress&)>;

// Serves requests on the stream until the connection ends. Logs "[{service} {connection}] {ip}:
// {error}" for a malformed request (answered "Bad request." through `secure`) and "[{service}
// {connection}] {ip} {method} {path} {status}" for each answered request, through `log` (one
// line each, without the line end). Fails only when the stream's time-outs cannot be set.
std::expected<void, IoError> serve_requests(std::string_view service, std::uint64_t connection,
                                            TimedStream& stream, const SocketAddress& peer,
                                            bool keep_alive_allowed, const Handler& handler,
                                            const Logger& log, const Clock& clock,
                                            const ServeTimes& times = {});

// The response with the security headers set (each replacing a header of the same name), and
// cache-control "no-store" unless it already has a cache-control.
Response secure(Response response);

// The built-in static asset at exactly this path (no query), or none.
std::optional<Response> lookup(std::string_view path);

// The HTTPS website: every request goes to the site, every answer through `secure`. `log`
// prints one line to standard output (prefixed_logger with an empty prefix). A stream whose
// time-outs cannot be set is closed at once without a line: nothing was exchanged.
class WebService final : public StreamService {
public:
    WebService(std::shared_ptr<RequestHandler> site, Logger log, ServeTimes times = {});
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;

private:
    std::shared_ptr<RequestHandler> site_;
    Logger log_;
    ServeTimes times_;
    SystemClock clock_;
};

// The plain-HTTP port: ACME HTTP-01 challenge files from the web root, and 301 to the same
// path on the HTTPS origin for everything else. Never keeps a connection alive. A challenge
// token is 1 to 128 letters, digits, "-" and "_", so a request can only name a file directly in
// {webroot}/.well-known/acme-challenge; it is read like a state file (at most 1024 bytes of
// UTF-8) when it is a regular file itself, and anything else there (a symbolic link, a FIFO, a
// directory, too large, not text, missing) is "Not found.".
class RedirectService final : public StreamService {
public:
    // `origin` is the site's canonical origin, "https://" and the host (and port).
    RedirectService(std::string origin, std::optional<std::filesystem::path> acme_webroot, Logger log,
                    ServeTimes times = {});
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;
    Response answer(const Request& request) const;

private:
    std::string origin_;
    std::optional<std::filesystem::path> acme_webroot_;
    Logger log_;
    ServeTimes times_;
    SystemClock clock_;
};

}  // namespace web
