#pragma once
// The website's small HTTP/1.1 subset: parsing one request out of the bytes received on a
// connection, and the response value that every page handler returns with its serialisation.
//
// Only GET, HEAD and POST exist. A body is accepted only on POST and only with Content-Length;
// any transfer coding is refused. The parser keeps no state between calls: it is given all the
// bytes received and not yet consumed and parses from the start each time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "io_error.hpp"

class TimedStream;

namespace web {

inline constexpr std::size_t kMaxHeadBytes = 8192;  // from the first byte through the empty line
inline constexpr std::size_t kMaxHeaderLines = 40;
inline constexpr std::size_t kMaxTargetBytes = 2048;
inline constexpr std::size_t kMaxBodyBytes = 8192;

enum class Method { Get, Head, Post };

// "GET", "HEAD" or "POST".
std::string_view method_name(Method method);

// Why a request was a bad request; each has a fixed text.
enum class BadRequestReason {
    MalformedHead,
    BareLf,
    NoVersion,
    NoMethod,
    NoTarget,
    Target,
    HeaderValue,
    Host,
    ContentLength,
    BodyOnGetOrHead,
};

// "malformed head", "bare LF", ..., "body on GET or HEAD".
std::string_view reason_text(BadRequestReason reason);

enum class HttpErrorKind {
    BadRequest,                 // "bad request: {reason}", 400
    HeadTooLarge,               // "request head too large", 431
    BodyTooLarge,               // "request body too large", 413
    LengthRequired,             // "POST without Content-Length", 411
    MethodNotAllowed,           // "method not allowed", 405
    UnsupportedTransferCoding,  // "transfer coding not supported", 501
    VersionNotSupported,        // "HTTP version not supported", 505
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::BadRequest;
    BadRequestReason reason = BadRequestReason::MalformedHead;  // meaningful for BadRequest only

    static HttpError bad_request(BadRequestReason why) { return HttpError{HttpErrorKind::BadRequest, why}; }
    static HttpError of(HttpErrorKind kind) { return HttpError{kind, BadRequestReason::MalformedHead}; }

    std::string to_string() const;
    // The status the connection loop answers with.
    std::uint16_t status() const;
    bool operator==(const HttpError& other) const {
        return kind == other.kind && (kind != HttpErrorKind::BadRequest || reason == other.reason);
    }
};

using Header = std::pair<std::string, std::string>;

// One parsed request; owns all its strings.
struct Request {
    Method method = Method::Get;
    std::string path;   // the target before the first "?": starts with "/", never "//"; not decoded
    std::string query;  // the target after the first "?", empty when none; not decoded
    std::vector<Header> headers;  // in the order received; names lower case, values trimmed
    std::string body;             // empty for GET and HEAD
    bool keep_alive = false;      // whether the client asked to keep the connection

    // The value of the first header with exactly this (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    // The first query item "name=value" whose value is 1 to 32 ASCII letters, digits or "-",
    // returned undecoded; other items are skipped.
    std::optional<std::string> query_code(std::string_view name) const;
};

// A request and the number of bytes of the buffer it took (head plus body); later bytes belong
// to the next request.
struct ParsedRequest {
    Request request;
    std::size_t consumed = 0;
};

// One request from the start of `buffer`; none when more bytes are needed.
std::expected<std::optional<ParsedRequest>, HttpError> parse_request(std::string_view buffer);

// The reason phrase written for a status; "Status" for one not in the table.
std::string_view reason_phrase(std::uint16_t status);

class Response {
public:
    Response() = default;
    explicit Response(std::uint16_t status) : status_(status) {}

    // content-type "text/html; charset=utf-8".
    static Response html(std::uint16_t status, std::string body);
    // content-type "text/plain; charset=utf-8".
    static Response text(std::uint16_t status, std::string_view body);
    // 303 with one location header, an empty body and no content-type.
    static Response see_other(std::string location);

    // Unless the name is "set-cookie", removes every header of that name first; then appends.
    // Names are lower case.
    void set_header(std::string_view name, std::string value);
    Response with_header(std::string_view name, std::string value) &&;

    std::uint16_t status() const { return status_; }
    void set_status(std::uint16_t status) { status_ = status; }
    const std::vector<Header>& headers() const { return headers_; }
    // The value of the first header with exactly this name.
    std::optional<std::string_view> header(std::string_view name) const;
    const std::string& body() const { return body_; }
    void set_body(std::string body) { body_ = std::move(body); }

    // The whole response as one buffer: status line, headers (a value holding CR or LF is left
    // out), content-length (of the body even when `head_only`), connection, and the body unless
    // `head_only`. A 204 (or 1xx) answer has neither content-length nor body.
    std::string serialize(bool head_only, bool keep_alive) const;
    // Writes serialize(...) with one write-all and a flush.
    std::expected<void, IoError> write_to(TimedStream& writer, bool head_only, bool keep_alive) const;

private:
    std::uint16_t status_ = 200;
    std::vector<Header> headers_;
    std::string body_;
};

}  // namespace web

template <>
struct fmt::formatter<web::HttpError> : fmt::formatter<std::string_view> {
    auto format(const web::HttpError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
