/*
 * Turns received bytes into one checked Request or an error, and a Response into the bytes to
 * send. For a request, feed_copy builds an altered copy of the head, llhttp reads it, and its
 * callbacks gather offsets in Collected; parse_head then maps these back to views of the caller's
 * buffer. parse_request runs its further checks in a fixed order and returns at the first failure,
 * so that order decides which status a request with several faults gets. Strings are copied into
 * the Request only once the target has passed its checks. In the other direction, serialize builds
 * one buffer and write_to sends it.
 */
#include "web/http.hpp"

#include <llhttp.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "serving.hpp"

namespace web {

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The view leaves out the literal's closing NUL, so a NUL byte is not found here; a search
    // with strchr would accept it.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

// Independent of the locale, and bytes outside A to Z, including those above 0x7F, stay as they
// are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Strips only spaces and tabs, the optional white space HTTP allows around a value. The result is
// a view into the argument, and empty when there is nothing but blanks.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large numbers and fail, whatever
// the sign of char. Space is left out because a target may not hold one; is_fit_value adds it
// back.
bool is_visible_or_tab(unsigned char c) { return c == '\t' || (c >= 0x21 && c <= 0x7E); }

// The head as llhttp is given it. The head parser is a standard one, but the head's grammar here
// differs from its own in three ways, so it reads a copy that is changed in three places:
// - any method token reads as "GET", so that methods it does not know (lower-case ones, say)
//   are refused as not allowed, after the other checks, rather than as malformed;
// - a CR is put before every LF that lacks one, so that a bare LF is reported as such, after
//   the head has been found complete;
// - the names Content-Length and Transfer-Encoding are masked, so that their values are judged
//   by the rules below and not by its own.
// `origin[i]` is the offset in the buffer of the copy's byte i (of the LF for an added CR).
struct FedHead {
    std::string bytes;
    std::vector<std::size_t> origin;
    std::size_t method_at = 0;      // where the original method token starts
    std::size_t method_length = 0;  // its length; 0 when there is none

    // Appends to both containers so that they keep the same length; every offset the parser
    // reports in the copy can then be looked up in origin.
    void push(char c, std::size_t at) {
        bytes.push_back(c);
        origin.push_back(at);
    }
};

FedHead feed_copy(std::string_view buffer) {
    FedHead fed;
    fed.bytes.reserve(buffer.size() + 64);
    fed.origin.reserve(buffer.size() + 64);
    std::size_t i = 0;
    // Empty lines before the request line are skipped by the parser.
    while (i < buffer.size() && (buffer[i] == '\r' || buffer[i] == '\n')) {
        // For a buffer starting with a lone LF the copy gets CR and LF, both with origin 0. The
        // parser can skip the line, and has_bare_lf still finds the fault in the buffer.
        if (buffer[i] == '\n' && (i == 0 || buffer[i - 1] != '\r')) {
            fed.push('\r', i);
        }
        fed.push(buffer[i], i);
        ++i;
    }
    std::size_t method_end = i;
    while (method_end < buffer.size() && is_tchar(buffer[method_end])) {
        ++method_end;
    }
    // A token that runs to the end of the buffer counts as a method too: "PO" is fed as "GET", and
    // the parser simply waits for more. A token followed by anything but a space is copied as it
    // stands, and method_length stays 0, which parse_head refuses.
    if (method_end > i && (method_end == buffer.size() || buffer[method_end] == ' ')) {
        for (const char c : std::string_view("GET")) {
            // All three letters get the offset where the real method starts. The copy may thus be
            // shorter or longer than the buffer, and offsets must go through origin.
            fed.push(c, i);
        }
        fed.method_at = i;
        fed.method_length = method_end - i;
        i = method_end;
    }
    // Set after each LF that does not end the head, so names are compared only at the start of a
    // line and never inside a value or the request line.
    bool line_start = false;
    for (; i < buffer.size(); ++i) {
        const char c = buffer[i];
        if (line_start) {
            line_start = false;
            const std::string_view rest = buffer.substr(i);
            const auto names = [rest](std::string_view name) {
                return rest.size() > name.size() && rest[name.size()] == ':' &&
                       equals_ignoring_case(rest.substr(0, name.size()), name);
            };
            // Only the first letter is replaced, so the name keeps its length and original() can
            // read the real one back from the buffer. A name cut off before its colon is not
            // masked; the next call, given more bytes, sees it whole.
            if (names("content-length") || names("transfer-encoding")) {
                fed.push('x', i);
                continue;
            }
        }
        if (c == '\n') {
            // The test looks at the buffer and not at the copy, so a CR already received is not
            // doubled.
            if (i == 0 || buffer[i - 1] != '\r') {
                fed.push('\r', i);
            }
            fed.push(c, i);
            // An empty line ends the head: nothing after it is the parser's business.
            const bool empty_line = (i >= 1 && buffer[i - 1] == '\n') || (i >= 2 && buffer[i - 1] == '\r' && buffer[i - 2] == '\n');
            if (empty_line) {
                break;
            }
            line_start = true;
            continue;
        }
        fed.push(c, i);
    }
    return fed;
}

// What the parser's callbacks collect, as offsets into the copy.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct RawHeader {
    Span name;
    Span value;
    int value_pieces = 0;
};

struct Collected {
    // Start of the copy given to the parser; span_of subtracts it from the parser's pointers to
    // get offsets.
    const char* base = nullptr;
    std::optional<Span> target;
    std::vector<RawHeader> headers;
    // True once the current header's value has begun or ended, so that the next name piece opens a
    // new header instead of lengthening the last name.
    bool in_value = false;
    bool too_many = false;
    bool folded = false;
};

Collected& collected(llhttp_t* parser) { return *static_cast<Collected*>(parser->data); }

Span span_of(llhttp_t* parser, const char* at, std::size_t length) {
    const auto begin = static_cast<std::size_t>(at - collected(parser).base);
    return Span{begin, begin + length};
}

int on_url(llhttp_t* parser, const char* at, std::size_t length) {
    Collected& c = collected(parser);
    const Span span = span_of(parser, at, length);
    // The parser may report a target in several adjoining pieces; moving the end joins them.
    if (c.target) {
        c.target->end = span.end;
    } else {
        c.target = span;
    }
    return 0;
}

int on_header_field(llhttp_t* parser, const char* at, std::size_t length) {
    Collected& c = collected(parser);
    const Span span = span_of(parser, at, length);
    if (c.headers.empty() || c.in_value) {
        // Checked before the append, so 40 headers are kept and the 41st name stops the parser.
        // The flag lets parse_head tell this stop from a syntax error, as both end with an error
        // status.
        if (c.headers.size() == kMaxHeaderLines) {
            c.too_many = true;
            return -1;
        }
        // The value starts as an empty span just after the name, which original() turns into an
        // empty view if no value is reported.
        c.headers.push_back(RawHeader{span, {span.end, span.end}, 0});
        c.in_value = false;
    } else {
        c.headers.back().name.end = span.end;
    }
    return 0;
}

int on_header_value(llhttp_t* parser, const char* at, std::size_t length) {
    Collected& c = collected(parser);
    const Span span = span_of(parser, at, length);
    RawHeader& header = c.headers.back();
    if (header.value_pieces == 0) {
        header.value = span;
    } else {
        // Only a folded line continues a value within one parse of the whole buffer.
        c.folded = true;
        header.value.end = span.end;
    }
    ++header.value_pieces;
    c.in_value = true;
    return 0;
}

int on_header_value_complete(llhttp_t* parser) {
    // Covers a header whose value had no bytes to report; without this the next header's name
    // would be joined to this one's.
    collected(parser).in_value = true;
    return 0;
}

// Pausing here keeps the parser away from the body, whose length is worked out by body_length, and
// leaves its error position at the end of the head.
int on_headers_complete(llhttp_t*) { return HPE_PAUSED; }

const llhttp_settings_t& parser_settings() {
    // Built once and kept for the life of the program, because llhttp stores the pointer to the
    // settings and reads it during the parse.
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        // Clears the struct first; callbacks left null are skipped by the parser.
        llhttp_settings_init(&s);
        s.on_url = on_url;
        s.on_header_field = on_header_field;
        s.on_header_value = on_header_value;
        s.on_header_value_complete = on_header_value_complete;
        s.on_headers_complete = on_headers_complete;
        return s;
    }();
    return settings;
}

struct Head {
    std::size_t length = 0;  // in the buffer, through the empty line
    bool http10 = false;
    std::string_view method;
    std::string_view target;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // raw, from the buffer
};

using HeadResult = std::expected<std::optional<Head>, HttpError>;

std::string_view original(std::string_view buffer, const FedHead& fed, Span span) {
    // An empty span has no last byte, so looking up end - 1 would give an unrelated offset, or
    // wrap round when end is 0.
    if (span.begin == span.end) {
        return {};
    }
    const std::size_t begin = fed.origin[span.begin];
    // Maps the last byte and adds one instead of mapping end, which may lie one past the last
    // entry of origin.
    const std::size_t end = fed.origin[span.end - 1] + 1;
    return buffer.substr(begin, end - begin);
}

// Step one: the head's syntax, with the parser, at most 40 header lines.
HeadResult parse_head(std::string_view buffer) {
    // The copy lives only as long as this call. The views in Head therefore point into the buffer,
    // and stay valid as long as the caller keeps that.
    const FedHead fed = feed_copy(buffer);
    Collected c;
    c.base = fed.bytes.data();
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &parser_settings());
    // Has to follow llhttp_init, which clears the parser, and come before the parse, as the
    // callbacks reach their state through it.
    parser.data = &c;
    const llhttp_errno_t status = llhttp_execute(&parser, fed.bytes.data(), fed.bytes.size());
    // Comes before the status is looked at, since the stopped parse would otherwise be reported as
    // malformed.
    if (c.too_many) {
        return std::unexpected(HttpError::of(HttpErrorKind::HeadTooLarge));
    }
    // The parser took everything and still wants more. With 8192 bytes already there, the finished
    // head would be longer than the limit, so waiting is pointless; with fewer, the caller reads
    // on.
    if (status == HPE_OK) {
        if (buffer.size() >= kMaxHeadBytes) {
            return std::unexpected(HttpError::of(HttpErrorKind::HeadTooLarge));
        }
        return std::nullopt;
    }
    const auto malformed = std::unexpected(HttpError::bad_request(BadRequestReason::MalformedHead));
    // Anything but the pause from on_headers_complete is a syntax error. A folded value is refused
    // as well, though the parser itself may let it through.
    if (status != HPE_PAUSED || !c.target || c.folded) {
        return malformed;
    }
    const bool version_ok = parser.http_major == 1 && (parser.http_minor == 0 || parser.http_minor == 1);
    if (!version_ok) {
        return malformed;
    }
    const auto end = static_cast<std::size_t>(llhttp_get_error_pos(&parser) - fed.bytes.data());
    Head head;
    // For "brew / HTTP/1.1" with CR LF CR LF the copy is 18 bytes and the buffer 19. Here end is
    // 18, origin[17] is 18, and the length comes out as 19.
    head.length = fed.origin[end - 1] + 1;
    head.http10 = parser.http_minor == 0;
    head.target = original(buffer, fed, *c.target);
    // The request line: method, one space, target, one space, version.
    const std::size_t target_at = fed.origin[c.target->begin];
    const std::size_t target_end = target_at + head.target.size();
    // The offsets show whether the parser tolerated extra spaces: with a method of 4 bytes at
    // offset 0 the target must start at 5. The six bytes after the target must be one space and
    // "HTTP/", so a second space fails.
    if (fed.method_length == 0 || target_at != fed.method_at + fed.method_length + 1 ||
        buffer.substr(target_end, 6) != " HTTP/") {
        return malformed;
    }
    head.method = buffer.substr(fed.method_at, fed.method_length);
    for (const RawHeader& raw : c.headers) {
        const std::string_view name = original(buffer, fed, raw.name);
        if (!is_token(name)) {
            return malformed;
        }
        head.headers.emplace_back(name, original(buffer, fed, raw.value));
    }
    return head;
}

// Has to be given the buffer's own bytes, since in the copy every LF has its CR. The caller passes
// the head only, so line ends in a body are not judged.
bool has_bare_lf(std::string_view head) {
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            return true;
        }
    }
    return false;
}

// Compares exactly, as HTTP methods are case-sensitive: "get" gives none and is answered with 405.
std::optional<Method> method_of(std::string_view text) {
    if (text == "GET") {
        return Method::Get;
    }
    if (text == "HEAD") {
        return Method::Head;
    }
    if (text == "POST") {
        return Method::Post;
    }
    return std::nullopt;
}

bool is_fit_target(std::string_view target) {
    if (target.empty() || !target.starts_with('/') || target.starts_with("//")) {
        return false;
    }
    return std::all_of(target.begin(), target.end(), [](char c) {
        return is_visible_or_tab(static_cast<unsigned char>(c)) && c != '#' && c != '\\';
    });
}

bool is_fit_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return c == ' ' || is_visible_or_tab(static_cast<unsigned char>(c));
    });
}

// The keep-alive wish from the first Connection header, over the version's default.
bool wants_keep_alive(const Request& request, bool http10) {
    // HTTP/1.1 connections stay open unless told otherwise, HTTP/1.0 ones close.
    bool keep = !http10;
    const auto connection = request.header("connection");
    if (!connection) {
        return keep;
    }
    bool close = false;
    bool keep_alive = false;
    std::string_view rest = *connection;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma the count is npos and substr takes all that is left, so the last item
        // needs no case of its own.
        const std::string item = lower(trim(rest.substr(0, comma)));
        close = close || item == "close";
        keep_alive = keep_alive || item == "keep-alive";
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    // Close wins wherever it stands: "keep-alive, close" gives false in both versions. On HTTP/1.1
    // "keep-alive" changes nothing, and unknown items are ignored.
    if (close) {
        return false;
    }
    if (http10 && keep_alive) {
        return true;
    }
    return keep;
}

// Step twelve: the body's length.
std::expected<std::size_t, HttpError> body_length(const Request& request) {
    const std::size_t count = request.header_count("content-length");
    if (count == 0) {
        if (request.method == Method::Post) {
            return std::unexpected(HttpError::of(HttpErrorKind::LengthRequired));
        }
        return 0;
    }
    // A repeated header is refused even when its values agree, so there is never a choice between
    // two lengths.
    const auto bad = std::unexpected(HttpError::bad_request(BadRequestReason::ContentLength));
    if (count > 1) {
        return bad;
    }
    const std::string_view value = *request.header("content-length");
    // Ten digits at most, so the number fits 64 bits and from_chars cannot overflow. Signs, blanks
    // and lists such as "5, 5" fail the digit test; leading zeros pass, "0005" being 5. Eleven
    // digits give a bad request, not a body too large.
    if (value.empty() || value.size() > 10 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad;
    }
    std::uint64_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    if (request.method == Method::Post) {
        if (length > kMaxBodyBytes) {
            return std::unexpected(HttpError::of(HttpErrorKind::BodyTooLarge));
        }
        return static_cast<std::size_t>(length);
    }
    // A GET or HEAD with "Content-Length: 0" is let through, as it announces no body.
    if (length != 0) {
        return std::unexpected(HttpError::bad_request(BadRequestReason::BodyOnGetOrHead));
    }
    return 0;
}

// Compares names exactly, so callers ask in lower case. The view points into the vector's string
// and is good only until that header is changed or removed.
std::optional<std::string_view> first_header(const std::vector<Header>& headers, std::string_view name) {
    const auto found = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return h.first == name; });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace

std::string_view method_name(Method method) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when one is added; the return below serves values outside the enum.
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
    }
    return "GET";
}

std::string_view reason_text(BadRequestReason reason) {
    switch (reason) {
        case BadRequestReason::MalformedHead: return "malformed head";
        case BadRequestReason::BareLf: return "bare LF";
        case BadRequestReason::NoVersion: return "no version";
        case BadRequestReason::NoMethod: return "no method";
        case BadRequestReason::NoTarget: return "no target";
        case BadRequestReason::Target: return "target";
        case BadRequestReason::HeaderValue: return "header value";
        case BadRequestReason::Host: return "Host";
        case BadRequestReason::ContentLength: return "Content-Length";
        case BadRequestReason::BodyOnGetOrHead: return "body on GET or HEAD";
    }
    return "malformed head";
}

std::string HttpError::to_string() const {
    switch (kind) {
        // The reason is read for this kind only; for the others it is a filler set by
        // HttpError::of.
        case HttpErrorKind::BadRequest: return fmt::format("bad request: {}", reason_text(reason));
        case HttpErrorKind::HeadTooLarge: return "request head too large";
        case HttpErrorKind::BodyTooLarge: return "request body too large";
        case HttpErrorKind::LengthRequired: return "POST without Content-Length";
        case HttpErrorKind::MethodNotAllowed: return "method not allowed";
        case HttpErrorKind::UnsupportedTransferCoding: return "transfer coding not supported";
        case HttpErrorKind::VersionNotSupported: return "HTTP version not supported";
    }
    return "bad request";
}

std::uint16_t HttpError::status() const {
    switch (kind) {
        case HttpErrorKind::BadRequest: return 400;
        case HttpErrorKind::HeadTooLarge: return 431;
        case HttpErrorKind::BodyTooLarge: return 413;
        case HttpErrorKind::LengthRequired: return 411;
        case HttpErrorKind::MethodNotAllowed: return 405;
        case HttpErrorKind::UnsupportedTransferCoding: return 501;
        case HttpErrorKind::VersionNotSupported: return 505;
    }
    return 400;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return first_header(headers, name); }

std::size_t Request::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return h.first == name; }));
}

std::optional<std::string> Request::query_code(std::string_view name) const {
    std::string_view rest = query;
    for (;;) {
        // An empty query makes one round with an empty item, which has no "=", and ends with none.
        const std::size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == name) {
            const std::string_view value = item.substr(equals + 1);
            const bool fit = !value.empty() && value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            });
            // An unfit value does not end the search: in "code=&code=ab-1" the first item is
            // passed over and "ab-1" is returned.
            if (fit) {
                return std::string(value);
            }
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(amp + 1);
    }
}

std::expected<std::optional<ParsedRequest>, HttpError> parse_request(std::string_view buffer) {
    auto parsed_head = parse_head(buffer);
    if (!parsed_head) {
        return std::unexpected(parsed_head.error());
    }
    if (!*parsed_head) {
        return std::nullopt;
    }
    const Head& head = **parsed_head;
    // Measures the finished head, which may have arrived in one read with its body. Exactly 8192
    // bytes still pass.
    if (head.length > kMaxHeadBytes) {
        return std::unexpected(HttpError::of(HttpErrorKind::HeadTooLarge));
    }
    if (has_bare_lf(buffer.substr(0, head.length))) {
        return std::unexpected(HttpError::bad_request(BadRequestReason::BareLf));
    }
    // Judged only after the head is known to be complete and well formed, so an unknown method in
    // a broken head is reported as a bad request.
    const auto method = method_of(head.method);
    if (!method) {
        return std::unexpected(HttpError::of(HttpErrorKind::MethodNotAllowed));
    }
    if (head.target.size() > kMaxTargetBytes) {
        return std::unexpected(HttpError::of(HttpErrorKind::HeadTooLarge));
    }
    if (!is_fit_target(head.target)) {
        return std::unexpected(HttpError::bad_request(BadRequestReason::Target));
    }
    Request request;
    request.method = *method;
    const std::size_t question = head.target.find('?');
    // Without a "?" the count is npos and the path is the whole target. Only the first "?" splits:
    // "/a?b?c" gives the path "/a" and the query "b?c".
    request.path = std::string(head.target.substr(0, question));
    if (question != std::string_view::npos) {
        request.query = std::string(head.target.substr(question + 1));
    }
    for (const auto& [name, value] : head.headers) {
        if (!is_fit_value(value)) {
            return std::unexpected(HttpError::bad_request(BadRequestReason::HeaderValue));
        }
        // Lowering the names here is what lets the lookups below, and those in handlers, compare
        // exactly.
        request.headers.emplace_back(lower(name), std::string(trim(value)));
    }
    // HTTP/1.1 requires exactly one Host header, though its value may be empty; HTTP/1.0 requests
    // may leave it out.
    if (!head.http10 && request.header_count("host") != 1) {
        return std::unexpected(HttpError::bad_request(BadRequestReason::Host));
    }
    // Refused before the length is looked at, so a request with both headers gets 501 whatever its
    // Content-Length says.
    if (request.header_count("transfer-encoding") > 0) {
        return std::unexpected(HttpError::of(HttpErrorKind::UnsupportedTransferCoding));
    }
    request.keep_alive = wants_keep_alive(request, head.http10);
    const auto length = body_length(request);
    if (!length) {
        return std::unexpected(length.error());
    }
    // Cannot wrap, as the head is part of the buffer. With a head of 100 bytes and a length of 20,
    // a buffer of 115 waits for more; one of 130 gives a 20-byte body and consumed 120, leaving 10
    // bytes for the next request.
    if (buffer.size() - head.length < *length) {
        return std::nullopt;
    }
    request.body = std::string(buffer.substr(head.length, *length));
    return ParsedRequest{std::move(request), head.length + *length};
}

std::string_view reason_phrase(std::uint16_t status) {
    // The row count is part of the type: a new row needs a higher number, or the table does not
    // compile.
    static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 21> kPhrases{{
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {303, "See Other"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    }};
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) {
            return phrase;
        }
    }
    return "Status";
}

Response Response::html(std::uint16_t status, std::string body) {
    Response response(status);
    response.set_header("content-type", "text/html; charset=utf-8");
    response.body_ = std::move(body);
    return response;
}

Response Response::text(std::uint16_t status, std::string_view body) {
    Response response(status);
    response.set_header("content-type", "text/plain; charset=utf-8");
    response.body_ = std::string(body);
    return response;
}

Response Response::see_other(std::string location) {
    Response response(303);
    response.set_header("location", std::move(location));
    return response;
}

void Response::set_header(std::string_view name, std::string value) {
    // Each cookie needs a Set-Cookie line of its own, so these add up where other names are
    // replaced.
    if (name != "set-cookie") {
        std::erase_if(headers_, [&](const Header& h) { return h.first == name; });
    }
    headers_.emplace_back(std::string(name), std::move(value));
}

// Callable only on a temporary or a moved response, so that calls can be chained onto the
// factories without copying the body.
Response Response::with_header(std::string_view name, std::string value) && {
    set_header(name, std::move(value));
    return std::move(*this);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return first_header(headers_, name);
}

std::string Response::serialize(bool head_only, bool keep_alive) const {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reason_phrase(status_));
    for (const auto& [name, value] : headers_) {
        // A line break inside a value would end its header line early and turn the rest into new
        // lines, so the whole header is dropped instead.
        if (value.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        out += fmt::format("{}: {}\r\n", name, value);
    }
    // RFC 9110 section 8.6: an answer that cannot have content carries no content-length.
    const bool has_content = status_ >= 200 && status_ != 204;
    if (has_content) {
        // Counts the body even when it is not sent, because the answer to HEAD describes what GET
        // would return.
        out += fmt::format("content-length: {}\r\n", body_.size());
    }
    // The blank line that ends the head is part of both literals, so no header can be added after
    // this.
    out += keep_alive ? "connection: keep-alive\r\n\r\n" : "connection: close\r\n\r\n";
    if (!head_only && has_content) {
        out += body_;
    }
    return out;
}

std::expected<void, IoError> Response::write_to(TimedStream& writer, bool head_only, bool keep_alive) const {
    const std::string bytes = serialize(head_only, keep_alive);
    // A failed write returns its error at once and skips the flush.
    if (auto written = writer.write_all(bytes); !written) {
        return written;
    }
    return writer.flush();
}

}  // namespace web
