#include "qos/qos_http.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace qos {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One step of UTF-8 decoding: whether a valid sequence starts here and how many bytes it takes;
// when invalid, the length of the longest prefix that could have begun a valid sequence (at
// least 1), which is what one replacement character stands for.
struct Utf8Step {
    bool valid;
    std::size_t length;
};

// `bytes` must not be empty. The ranges set from the lead byte apply to the second byte; later
// ones may be 0x80 to 0xBF. For E2 82 41 the third byte fails, giving {false, 2}, so the caller
// resumes at 41.
Utf8Step utf8_step(std::span<const std::uint8_t> bytes) {
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80) {
        return {true, 1};
    }
    std::size_t trailing = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. A stray
    // continuation byte also ends up in the last branch, as one invalid byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        // After F0, a second byte below 0x90 would encode a value that fits in three bytes.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {false, 1};
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        // The input stops in the middle of a sequence. `i` equals the bytes left, so a caller
        // skipping that many lands exactly at the end.
        if (i >= bytes.size()) {
            return {false, i};
        }
        const std::uint8_t first_low = i == 1 ? low : 0x80;
        const std::uint8_t first_high = i == 1 ? high : 0xBF;
        if (bytes[i] < first_low || bytes[i] > first_high) {
            return {false, i};
        }
    }
    return {true, trailing + 1};
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const Utf8Step step = utf8_step(bytes);
        if (!step.valid) {
            return false;
        }
        bytes = bytes.subspan(step.length);
    }
    return true;
}

// Printable ASCII plus the two line end characters. A tab is refused, even inside a header line.
bool is_head_byte(std::uint8_t byte) { return byte == '\r' || byte == '\n' || (byte >= 0x20 && byte <= 0x7E); }

// Keeps empty parts: "a&&b" gives "a", "" and "b", and empty text gives one empty part, so the
// result has at least one element. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

std::optional<QosPath> path_of(std::string_view path) {
    if (path == "/qos/qos") {
        return QosPath::Qos;
    }
    if (path == "/qos/firewall") {
        return QosPath::Firewall;
    }
    if (path == "/qos/firetype") {
        return QosPath::Firetype;
    }
    if (path == "/news") {
        return QosPath::News;
    }
    if (path == "/status.json") {
        return QosPath::Status;
    }
    return std::nullopt;
}

std::optional<QueryKey> query_key_of(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, QueryKey>, 8> kKeys{{
        {"vers", QueryKey::Vers},
        {"qtyp", QueryKey::Qtyp},
        {"prpt", QueryKey::Prpt},
        {"nint", QueryKey::Nint},
        {"frid", QueryKey::Frid},
        {"fsec", QueryKey::Fsec},
        {"fiip", QueryKey::Fiip},
        {"fipt", QueryKey::Fipt},
    }};
    for (const auto& [name, value] : kKeys) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

// An empty value passes, since all_of holds for no characters, and kMaxQueryValue itself is still
// allowed. Percent signs are refused, so no decoding step is needed afterwards.
bool is_query_value(std::string_view value) {
    if (value.size() > kMaxQueryValue) {
        return false;
    }
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// An unsigned decimal number with an optional leading "+", no larger than `maximum`.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t maximum) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Checked after the sign is removed, so "+" alone is refused, and so is "++5", whose second
    // plus is not a digit.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow instead of wrapping: 4294967296 is an error, not 0. Leading
    // zeros are accepted, so "0080" is 80.
    if (error != std::errc{} || end != text.data() + text.size() || value > maximum) {
        return std::nullopt;
    }
    return value;
}

// Reads and drops the rest of an oversized request until the client pauses, closes, or the
// time or byte budget runs out.
void discard_rest(TimedStream& stream) {
    if (!stream.set_timeouts(kDiscardIdle, kDiscardIdle)) {
        return;
    }
    // The idle timeout alone would let a client that keeps sending small pieces stay indefinitely;
    // the deadline limits the total time.
    stream.set_deadline(std::chrono::steady_clock::now() + kDiscardTime);
    std::array<std::uint8_t, kReadChunk> chunk{};
    std::size_t dropped = 0;
    // The budget is tested between reads, so the total can pass it by less than one chunk.
    while (dropped < kDiscardBytes) {
        auto got = stream.read(chunk);
        if (!got || *got == 0) {
            return;
        }
        dropped += *got;
    }
}

// Content-Length is the body's size in bytes, not characters, so text with multi-byte UTF-8 is
// still framed correctly.
std::string ok_response(std::string_view content_type, std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       content_type, body.size(), body);
}

}  // namespace

std::string_view debug_name(QosPath path) {
    switch (path) {
        case QosPath::Qos: return "Qos";
        case QosPath::Firewall: return "Firewall";
        case QosPath::Firetype: return "Firetype";
        case QosPath::News: return "News";
        case QosPath::Status: return "Status";
    }
    return "Unknown";
}

// The view points into this request, which must outlive it. An empty value is returned as an empty
// view, distinct from nullopt for an absent key. parse_query refuses repeated keys, so a parsed
// request has one match at most.
std::optional<std::string_view> QosHttpRequest::find(QueryKey key) const {
    for (const auto& pair : query) {
        if (pair.key == key) {
            return pair.value;
        }
    }
    return std::nullopt;
}

std::string HttpError::to_string() const {
    switch (kind) {
        case Kind::Incomplete: return "request head incomplete";
        case Kind::HeadTooLong: return fmt::format("request head longer than {} bytes", kMaxRequestHead);
        case Kind::Malformed: return fmt::format("malformed request: {}", reason);
        case Kind::UnknownPath: return "unknown path";
    }
    return "unknown error";
}

// `reason` is not sent to the client; it appears in to_string, which is meant for the log.
std::string_view HttpError::status() const {
    switch (kind) {
        case Kind::HeadTooLong: return "431 Request Header Fields Too Large";
        case Kind::UnknownPath: return "404 Not Found";
        case Kind::Incomplete:
        case Kind::Malformed: return "400 Bad Request";
    }
    return "400 Bad Request";
}

// Stops at the first bad pair and returns no partial list. Empty text means no parameters, but a
// trailing "&" leaves an empty part, which fails for want of "=".
std::expected<std::vector<QueryPair>, std::string> parse_query(std::string_view text) {
    std::vector<QueryPair> pairs;
    if (text.empty()) {
        return pairs;
    }
    for (std::string_view part : split(text, "&")) {
        // Tested before the part is examined, so one pair over the limit is reported as too many
        // even if it is also malformed.
        if (pairs.size() == kMaxQueryPairs) {
            return std::unexpected("too many query parameters");
        }
        // Splits at the first "="; a second one stays in the value and is_query_value then refuses
        // it.
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
            return std::unexpected("query pair without '='");
        }
        const auto key = query_key_of(part.substr(0, equals));
        if (!key) {
            return std::unexpected("unknown query key");
        }
        if (std::any_of(pairs.begin(), pairs.end(), [&](const QueryPair& pair) { return pair.key == *key; })) {
            return std::unexpected("repeated query key");
        }
        const std::string_view value = part.substr(equals + 1);
        if (!is_query_value(value)) {
            return std::unexpected("query value");
        }
        pairs.push_back(QueryPair{*key, std::string(value)});
    }
    return pairs;
}

// The checks run from the outside in: size, characters, line count, request line, path, query. The
// first failure decides the status, so an unknown path gives 404 even when its query is bad too.
std::expected<QosHttpRequest, HttpError> parse_request(std::span<const std::uint8_t> bytes) {
    const std::string_view text = as_text(bytes);
    const std::size_t end = text.find(kHeadEnd);
    if (end == std::string_view::npos) {
        // Without a blank line, a buffer already at the limit can no longer become a valid head.
        // Below the limit the answer is Incomplete, which serve takes as a request to read more.
        if (bytes.size() >= kMaxRequestHead) {
            return std::unexpected(HttpError{HttpError::Kind::HeadTooLong, {}});
        }
        return std::unexpected(HttpError{HttpError::Kind::Incomplete, {}});
    }
    // The four bytes of the blank line count towards the limit. If it were 100, a head ending at
    // 96 would fit and one ending at 97 would not.
    if (end + kHeadEnd.size() > kMaxRequestHead) {
        return std::unexpected(HttpError{HttpError::Kind::HeadTooLong, {}});
    }
    const auto head_bytes = bytes.first(end);
    // Running this before the ASCII check separates two reasons: a lone 0xFF is "not text", while
    // a valid é is reported as non-ASCII.
    if (!is_utf8(head_bytes)) {
        return std::unexpected(HttpError::malformed("not text"));
    }
    if (!std::all_of(head_bytes.begin(), head_bytes.end(), is_head_byte)) {
        return std::unexpected(HttpError::malformed("control or non-ASCII characters"));
    }
    const std::vector<std::string_view> lines = split(text.substr(0, end), "\r\n");
    if (lines.empty()) {
        return std::unexpected(HttpError::malformed("no request line"));
    }
    // The first line is the request line, so it is not counted. The subtraction cannot wrap,
    // because split returns at least one part. Header lines are counted but not interpreted.
    if (lines.size() - 1 > kMaxHeaderLines) {
        return std::unexpected(HttpError::malformed("too many headers"));
    }
    const std::vector<std::string_view> parts = split(lines.front(), " ");
    // The empty-part test catches what the count misses: "GET /news " splits into three parts, the
    // last one empty.
    if (parts.size() != 3 || std::any_of(parts.begin(), parts.end(), [](auto part) { return part.empty(); })) {
        return std::unexpected(HttpError::malformed("request line"));
    }
    if (parts[0] != "GET") {
        return std::unexpected(HttpError::malformed("method is not GET"));
    }
    if (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1") {
        return std::unexpected(HttpError::malformed("HTTP version"));
    }
    const std::string_view target = parts[1];
    const std::size_t question = target.find('?');
    // Without a question mark `question` is npos, and substr then takes the whole target.
    const auto path = path_of(target.substr(0, question));
    if (!path) {
        return std::unexpected(HttpError{HttpError::Kind::UnknownPath, {}});
    }
    // "/news" and "/news?" both end up with an empty query.
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    auto pairs = parse_query(query);
    if (!pairs) {
        return std::unexpected(HttpError::malformed(pairs.error()));
    }
    return QosHttpRequest{*path, std::move(*pairs)};
}

std::expected<QosHttpRequest, HttpError> parse_request(std::string_view bytes) { return parse_request(as_bytes(bytes)); }

// Makes the first line printable even for bytes that were not validated. Without a "\r", find
// gives npos and min falls back to the whole input.
std::string request_line(std::span<const std::uint8_t> bytes) {
    const std::size_t end = std::min(as_text(bytes).find('\r'), bytes.size());
    auto rest = bytes.first(end);
    std::string line;
    while (!rest.empty()) {
        const Utf8Step step = utf8_step(rest);
        if (step.valid) {
            line += as_text(rest.first(step.length));
        } else {
            // U+FFFD in UTF-8, once per invalid prefix: E2 82 41 becomes one replacement character
            // followed by "A".
            line += "\xEF\xBF\xBD";
        }
        rest = rest.subspan(step.length);
    }
    return line;
}

std::string request_line(std::string_view bytes) { return request_line(as_bytes(bytes)); }

std::string xml_response(std::string_view body) { return ok_response("text/xml", body); }

std::string text_response(std::string_view body) { return ok_response("text/plain; charset=utf-8", body); }

std::string status_response(std::string_view json) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: public, max-age={}\r\n"
        "Access-Control-Allow-Origin: *\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kStatusMaxAge, json.size(), json);
}

std::string error_response(const HttpError& error) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", error.status());
}

std::string unavailable_response() {
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Drops the body and folds each run of whitespace into one space, so the whole head fits on one
// log line: "200 OK\r\nContent-Length: 0" becomes "200 OK Content-Length: 0". The space is added
// when the next visible character arrives, so trailing whitespace leaves nothing behind.
std::string response_summary(std::string_view response) {
    const std::string_view head = response.substr(0, response.find(kHeadEnd));
    std::string summary;
    bool in_space = false;
    for (const char c : head) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
        if (space) {
            in_space = true;
            continue;
        }
        if (in_space) {
            summary += ' ';
            in_space = false;
        }
        summary += c;
    }
    return summary;
}

QosHttpService::QosHttpService(std::shared_ptr<QosService> service, std::optional<std::string> news_page,
                               Logger log, bool log_responses, Duration timeout)
    : service_(std::move(service)),
      news_page_(std::move(news_page)),
      log_(std::move(log)),
      log_responses_(log_responses),
      timeout_(timeout) {}

void QosHttpService::serve(TimedStream& stream, const SocketAddress& client, std::uint64_t) {
    if (auto set = stream.set_timeouts(timeout_, timeout_); !set) {
        log_(fmt::format("connection error: {}", set.error()));
        return;
    }
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kMaxRequestHead);
    // Starting as Incomplete makes the loop run at least once.
    std::expected<QosHttpRequest, HttpError> parsed = std::unexpected(HttpError{HttpError::Kind::Incomplete, {}});
    while (!parsed && parsed.error().kind == HttpError::Kind::Incomplete) {
        // Incomplete implies fewer than kMaxRequestHead bytes, so there is always room.
        std::array<std::uint8_t, kReadChunk> chunk{};
        // Never asks for more than still fits under the limit. The room must not be zero, since a
        // read of zero bytes would look like a closed connection below.
        const std::size_t room = std::min(chunk.size(), kMaxRequestHead - buffer.size());
        auto got = stream.read(std::span(chunk).first(room));
        if (!got) {
            // An interrupted read is no failure. `parsed` is still Incomplete, so the loop simply
            // reads again.
            if (got.error().kind == IoKind::Interrupted) {
                continue;
            }
            log_(fmt::format("connection error: {}", got.error()));
            return;
        }
        // The client closed before finishing its head, so the connection ends without a response
        // or a log line.
        if (*got == 0) {
            return;
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        // Parses from the start each time, because the blank line may be split between two reads.
        // The head limit keeps the repeated work small.
        parsed = parse_request(buffer);
    }

    std::string response;
    if (!parsed) {
        log_(fmt::format("rejected: {}", parsed.error()));
        response = error_response(parsed.error());
    } else {
        log_(fmt::format("{} {}", debug_name(parsed->path), request_line(buffer)));
        response = respond(*parsed, client);
    }
    log_response(response);
    auto written = stream.write_all(response);
    // Flushing only after a successful write lets one check below report either error.
    if (written) {
        written = stream.flush();
    }
    if (!written) {
        log_(fmt::format("connection error: {}", written.error()));
        return;
    }
    // Only here is the client likely to be still sending. Closing a TCP socket with unread data
    // can reset the connection and lose the reply just written, so the rest is read first.
    if (!parsed && parsed.error().kind == HttpError::Kind::HeadTooLong) {
        discard_rest(stream);
    }
}

std::string QosHttpService::respond(const QosHttpRequest& request, const SocketAddress& client) const {
    switch (request.path) {
        case QosPath::Qos:
        case QosPath::Firewall: {
            const bool qos = request.path == QosPath::Qos;
            auto issued = service_->issue(qos ? RequestKind::Qos : RequestKind::Firewall, client.ip);
            if (!issued) {
                write_stderr(fmt::format("[qos] {}\n", issued.error()));
                return unavailable_response();
            }
            const auto& config = service_->config();
            return xml_response(qos ? qos_xml(issued->id, issued->secret, config)
                                    : firewall_xml(issued->id, issued->secret, config));
        }
        case QosPath::Firetype: return respond_firetype(request, client);
        case QosPath::News:
            if (!news_page_) {
                return error_response(HttpError{HttpError::Kind::UnknownPath, {}});
            }
            return text_response(*news_page_);
        case QosPath::Status:
            if (!status_) {
                return error_response(HttpError{HttpError::Kind::UnknownPath, {}});
            }
            return status_response(status_->json());
    }
    return error_response(HttpError{HttpError::Kind::UnknownPath, {}});
}

std::string QosHttpService::respond_firetype(const QosHttpRequest& request, const SocketAddress& client) const {
    constexpr std::uint32_t kAnyU32 = 0xFFFFFFFF;
    const auto frid = request.find(QueryKey::Frid);
    const auto fsec = request.find(QueryKey::Fsec);
    const auto id = frid ? parse_number(*frid, kAnyU32) : std::nullopt;
    const auto secret = fsec ? parse_number(*fsec, kAnyU32) : std::nullopt;
    // A missing parameter and one that is not a 32-bit number both arrive here as nullopt and get
    // the same 400.
    if (!id || !secret) {
        return error_response(HttpError::malformed("frid and fsec are required"));
    }
    // A reported address that does not parse counts as none, which can only give type 2.
    std::optional<SocketAddress> reported;
    const auto fiip = request.find(QueryKey::Fiip);
    const auto fipt = request.find(QueryKey::Fipt);
    const auto ip = fiip ? IpAddress::parse_v4(*fiip) : std::nullopt;
    // The bound of 65535 makes the cast to 16 bits below lossless.
    const auto port = fipt ? parse_number(*fipt, 65535) : std::nullopt;
    if (ip && port) {
        reported = SocketAddress{*ip, static_cast<std::uint16_t>(*port)};
    }
    // The client's address comes from the connection, not from the query; the query's address is
    // passed separately as the reported one. No type for this id and secret gives a 404.
    const auto type = service_->firetype(client.ip, *id, *secret, reported);
    if (!type) {
        return error_response(HttpError{HttpError::Kind::UnknownPath, {}});
    }
    return xml_response(firetype_xml(*type));
}

void QosHttpService::log_response(std::string_view response) const {
    // The summary is built only when response logging is on.
    if (log_responses_) {
        log_(fmt::format("  -> {}", response_summary(response)));
    }
}

}  // namespace qos
