#pragma once
// The QoS HTTP interface: a strict parser for the one GET request a connection may carry, the
// exact responses, and the stream service that ties them to the QoS request table and serves
// the news page.
//
// A connection gets one request and one response; every response closes the connection. The
// request head is at most 2048 bytes of printable ASCII, and the query may only use the keys
// the game sends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "clock.hpp"
#include "console.hpp"
#include "qos/qos_service.hpp"
#include "serving.hpp"
#include "status.hpp"

namespace qos {

inline constexpr std::size_t kMaxRequestHead = 2048;  // the blank line included
inline constexpr std::size_t kReadChunk = 512;
inline constexpr std::size_t kMaxHeaderLines = 16;
inline constexpr std::size_t kMaxQueryPairs = 12;
inline constexpr std::size_t kMaxQueryValue = 32;
inline constexpr Duration kHttpTimeout = std::chrono::seconds(5);
// After refusing a head that was too long, what the client still sends is read and dropped for
// a moment before closing: closing on unread bytes resets the connection, and the reset can
// destroy the refusal before the client reads it.
inline constexpr Duration kDiscardIdle = std::chrono::milliseconds(250);
inline constexpr Duration kDiscardTime = std::chrono::seconds(1);
inline constexpr std::size_t kDiscardBytes = 65536;

enum class QosPath { Qos, Firewall, Firetype, News, Status };

// "Qos", "Firewall", "Firetype", "News" or "Status", as the request log shows it.
std::string_view debug_name(QosPath path);

enum class QueryKey { Vers, Qtyp, Prpt, Nint, Frid, Fsec, Fiip, Fipt };

struct QueryPair {
    QueryKey key;
    std::string value;
    bool operator==(const QueryPair&) const = default;
};

struct QosHttpRequest {
    QosPath path;
    std::vector<QueryPair> query;  // in the order given, each key at most once

    // The value of the key, when given.
    std::optional<std::string_view> find(QueryKey key) const;
};

struct HttpError {
    enum class Kind {
        Incomplete,   // "request head incomplete": read on
        HeadTooLong,  // "request head longer than 2048 bytes"
        Malformed,    // "malformed request: {reason}"
        UnknownPath,  // "unknown path"
    };
    Kind kind = Kind::Malformed;
    std::string reason;  // Malformed only

    static HttpError malformed(std::string why) { return HttpError{Kind::Malformed, std::move(why)}; }

    std::string to_string() const;
    // The status line's code and phrase, for example "400 Bad Request".
    std::string_view status() const;
    bool operator==(const HttpError&) const = default;
};

// Parses the request head at the start of the bytes (anything after the blank line is
// ignored). `Incomplete` means the blank line has not arrived yet.
std::expected<QosHttpRequest, HttpError> parse_request(std::span<const std::uint8_t> bytes);
std::expected<QosHttpRequest, HttpError> parse_request(std::string_view bytes);

// The pairs of a query string (the text after "?"), or the reason it is malformed.
std::expected<std::vector<QueryPair>, std::string> parse_query(std::string_view text);

// The bytes before the first carriage return, as text with invalid UTF-8 replaced by U+FFFD.
std::string request_line(std::span<const std::uint8_t> bytes);
std::string request_line(std::string_view bytes);

// Whole HTTP responses, head and body.
std::string xml_response(std::string_view body);
std::string text_response(std::string_view body);
// The server status: JSON that any page may read (access-control-allow-origin: *) and any cache
// keep for 15 seconds.
std::string status_response(std::string_view json);
std::string error_response(const HttpError& error);
// When no request ID could be issued.
std::string unavailable_response();

// The head of a response (up to its blank line) with every run of white space made one space.
std::string response_summary(std::string_view response);

// Serves one request per connection. The log sink gets the request and error lines without the
// "[qos] " prefix; the sink adds it. With `log_responses` the head of every response is logged
// too (the server turns it on when it runs without TLS).
class QosHttpService final : public StreamService {
public:
    // `news_page` is the page text as published, or none when no news is published.
    QosHttpService(std::shared_ptr<QosService> service, std::optional<std::string> news_page, Logger log,
                   bool log_responses, Duration timeout = kHttpTimeout);

    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;

    // The response to a parsed request from `client`; issues or consumes QoS requests.
    std::string respond(const QosHttpRequest& request, const SocketAddress& client) const;

    // Serves /status.json from `status` (the server does when it has no website; otherwise the
    // path is unknown here). Set before the service is shared.
    void serve_status(std::shared_ptr<const ServerStatus> status) { status_ = std::move(status); }

private:
    std::string respond_firetype(const QosHttpRequest& request, const SocketAddress& client) const;
    void log_response(std::string_view response) const;

    std::shared_ptr<QosService> service_;
    std::optional<std::string> news_page_;
    std::shared_ptr<const ServerStatus> status_;
    Logger log_;
    bool log_responses_;
    Duration timeout_;
};

}  // namespace qos

template <>
struct fmt::formatter<qos::HttpError> : fmt::formatter<std::string_view> {
    auto format(const qos::HttpError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
