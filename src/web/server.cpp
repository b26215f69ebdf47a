/*
 * Speaks HTTP over a timed stream: it reads a request, passes it to a handler, logs and writes the
 * answer, and goes round again while the connection may stay open. Two services share that loop.
 * One hands requests to the site and adds the security headers; the other takes one request per
 * connection, answers ACME challenges from a directory and redirects the rest to the site's
 * origin. The read buffer belongs to the connection and not to the request, because one read can
 * bring in the start of the next request. The built-in assets are looked up here as well.
 */
#include "web/server.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "private_file.hpp"
#include "web/assets.hpp"

namespace web {

namespace {

// The closing slash belongs to the prefix, so what follows it is the token alone.
constexpr std::string_view kAcmePrefix = "/.well-known/acme-challenge/";
constexpr std::size_t kMaxAcmeToken = 128;

// The array size must match the rows: a larger number would add headers with empty names. The
// content policy starts from 'none', so inline scripts and styles are blocked and have to come
// from files of the site itself. The max-age of 63072000 seconds is 730 days.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSecurityHeaders{{
    {"content-security-policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "manifest-src 'self'; worker-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"strict-transport-security", "max-age=63072000; includeSubDomains"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "same-origin"},
    {"cross-origin-opener-policy", "same-origin"},
    {"cross-origin-resource-policy", "same-origin"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()"},
}};

// The token becomes a file name. Letters, digits, "-" and "_" leave no room for a dot or a slash,
// so "..", "a/b" and the empty token are turned down.
bool is_acme_token(std::string_view token) {
    return !token.empty() && token.size() <= kMaxAcmeToken && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

Response not_found() { return Response::text(404, "Not found.\n"); }

// Reads on until the buffer holds one whole request, the request deadline passes or the
// stream fails; answers a malformed request. None ends the connection.
std::optional<Request> receive_request(std::string& buffer, std::string_view service, std::uint64_t connection,
                                       TimedStream& stream, const SocketAddress& peer, const Logger& log,
                                       const Clock& clock, Instant start, const ServeTimes& times) {
    for (;;) {
        // Parsed before reading, because the bytes left from the last round may already hold a
        // whole request. There are three outcomes: an error, nothing yet, or a request.
        auto parsed = parse_request(buffer);
        if (!parsed) {
            log(fmt::format("[{} {}] {}: {}", service, connection, peer.ip, parsed.error()));
            const Response answer = secure(Response::text(parsed.error().status(), "Bad request.\n"));
            // Written as an answer to no HEAD request and without keep-alive, since after a
            // malformed request nobody can tell where the next one starts. The linger comes before
            // the close because TCP may reset a connection closed with unread input, and the
            // client could lose the answer.
            if (answer.write_to(stream, false, false)) {
                stream.linger(kLingerTime, kLingerBytes);
            }
            return std::nullopt;
        }
        if (*parsed) {
            // Only the bytes of this request go. With 300 in the buffer and 200 consumed, 100 stay
            // for the next round. The request is handed out after the erase, so it must own its
            // text and not point into the buffer.
            buffer.erase(0, (*parsed)->consumed);
            return std::move((*parsed)->request);
        }
        // Measured from the start of the round, so a client that sends a byte now and then cannot
        // hold the connection for ever. A request completed by the last read is returned before
        // this check.
        if (clock.now() - start > times.request_deadline) {
            return std::nullopt;
        }
        std::array<std::uint8_t, kReadSize> chunk{};
        auto got = stream.read(chunk);
        // A read broken off by a signal is no failure; the loop tries again, past the deadline
        // check.
        if (!got && got.error().kind == IoKind::Interrupted) {
            continue;
        }
        // Zero bytes means the client has closed its side. Half a request in the buffer is dropped
        // without an answer.
        if (!got || *got == 0) {
            return std::nullopt;
        }
        buffer.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
}

}  // namespace

// Gives an error only when the time-outs cannot be set. Any other end of the connection, a failed
// read or write included, counts as a normal one.
std::expected<void, IoError> serve_requests(std::string_view service, std::uint64_t connection,
                                            TimedStream& stream, const SocketAddress& peer,
                                            bool keep_alive_allowed, const Handler& handler,
                                            const Logger& log, const Clock& clock, const ServeTimes& times) {
    if (auto set = stream.set_timeouts(times.io_timeout, times.io_timeout); !set) {
        return set;
    }
    std::string buffer;
    for (std::size_t number = 1;; ++number) {
        const Instant start = clock.now();
        stream.set_deadline(start + times.request_deadline);
        auto request = receive_request(buffer, service, connection, stream, peer, log, clock, start, times);
        if (!request) {
            return {};
        }
        // A new deadline for the handler and the answer, so a request that was slow to arrive does
        // not use up their time.
        stream.set_deadline(clock.now() + times.request_deadline);
        const Response response = handler(*request, peer.ip);
        // Logged before the write, so a request whose answer never reaches the client still has
        // its line. The path is cut to a fixed length and the query is left out.
        log(fmt::format("[{} {}] {} {} {} {}", service, connection, peer.ip, method_name(request->method),
                        std::string_view(request->path).substr(0, kLoggedPathLength), response.status()));
        // Counting starts at 1, so the answer to request number kRequestsPerConnection is the last
        // one on the connection.
        const bool keep = request->keep_alive && keep_alive_allowed && number < kRequestsPerConnection;
        if (!response.write_to(stream, request->method == Method::Head, keep)) {
            return {};
        }
        if (!keep) {
            if (response.status() >= 400) {
                stream.linger(kLingerTime, kLingerBytes);
            }
            return {};
        }
    }
}

// Meant for finished answers. An answer that brings its own cache-control, such as an asset, keeps
// it; others get no-store, so that a page showing a recovery code is not left in a cache.
Response secure(Response response) {
    for (const auto& [name, value] : kSecurityHeaders) {
        response.set_header(name, std::string(value));
    }
    if (!response.header("cache-control")) {
        response.set_header("cache-control", "no-store");
    }
    return response;
}

// Compares whole paths and copies the asset into the answer. None means that no asset has this
// path and the caller has to answer in some other way.
std::optional<Response> lookup(std::string_view path) {
    for (const Asset& asset : assets()) {
        if (asset.path == path) {
            Response response(200);
            response.set_header("content-type", std::string(asset.content_type));
            response.set_header("cache-control", std::string(asset.cache_control));
            response.set_body(std::string(asset.bytes));
            return response;
        }
    }
    return std::nullopt;
}

WebService::WebService(std::shared_ptr<RequestHandler> site, Logger log, ServeTimes times)
    : site_(std::move(site)), log_(std::move(log)), times_(times) {}

void WebService::serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) {
    // Wraps what the site answers. Malformed requests never reach this handler; receive_request
    // adds the headers to those answers itself.
    const Handler handler = [this](const Request& request, const IpAddress& peer) {
        return secure(site_->handle(request, peer));
    };
    // A stream whose time-outs cannot be set is closed at once; nothing was exchanged to report.
    (void)serve_requests("web", connection, stream, client, true, handler, log_, clock_, times_);
}

// The origin must not end in a slash, because the path added to it brings its own. Without a web
// root, challenges get a 404.
RedirectService::RedirectService(std::string origin, std::optional<std::filesystem::path> acme_webroot, Logger log,
                                 ServeTimes times)
    : origin_(std::move(origin)), acme_webroot_(std::move(acme_webroot)), log_(std::move(log)), times_(times) {}

// Keep-alive is off, so the connection ends after one answer.
void RedirectService::serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) {
    const Handler handler = [this](const Request& request, const IpAddress&) {
        return answer(request).with_header("x-content-type-options", "nosniff");
    };
    (void)serve_requests("http", connection, stream, client, false, handler, log_, clock_, times_);
}

Response RedirectService::answer(const Request& request) const {
    if (request.path.starts_with(kAcmePrefix)) {
        const std::string_view token = std::string_view(request.path).substr(kAcmePrefix.size());
        if (!is_acme_token(token) || !acme_webroot_) {
            return not_found();
        }
        // Whoever may write the web root (an ACME client, as its own user) must not be able to
        // have the server's own files served, nor pin this thread on a FIFO: a regular file only.
        const auto content =
            read_regular_file(*acme_webroot_ / ".well-known" / "acme-challenge" / std::string(token), kTinyFileLimit);
        // The result has two layers, the read itself and the content it found. If either is empty,
        // the client gets the same 404.
        if (!content || !*content) {
            return not_found();
        }
        return Response::text(200, **content).with_header("cache-control", "no-store");
    }
    // Path and query are put together again: "/friends" with "m=welcome" gives the origin followed
    // by "/friends?m=welcome". An empty query adds no question mark.
    std::string location = fmt::format("{}{}", origin_, request.path);
    if (!request.query.empty()) {
        location += fmt::format("?{}", request.query);
    }
    Response response(301);
    response.set_header("location", std::move(location));
    // Browsers may keep a 301 for good unless told otherwise, and would then go on using an old
    // origin after it had changed.
    response.set_header("cache-control", "no-store");
    return response;
}

}  // namespace web
