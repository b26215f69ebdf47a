// Website requests: any bytes either parse to one request, ask for more, or are refused with an
// error that has a status and a text. A parsed request keeps the promises of the header (a path
// that starts with "/" and never "//", at most 40 lower-case header names with trimmed values, a
// body only on POST and at most 8192 bytes, taken from within the buffer); it parses the same
// with the next request's bytes after it; and, since the server parses a growing buffer again
// from the start on each read, every shorter piece of it asks for more rather than failing.
//
// Input: one byte choosing where to cut, then the buffer.

#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "web/http.hpp"

namespace {

bool same_request(const web::Request& a, const web::Request& b) {
    return a.method == b.method && a.path == b.path && a.query == b.query && a.headers == b.headers &&
           a.body == b.body && a.keep_alive == b.keep_alive;
}

void check_request(const web::ParsedRequest& parsed, std::string_view buffer) {
    const web::Request& request = parsed.request;
    fuzz::check(parsed.consumed > 0 && parsed.consumed <= buffer.size(), "consumed outside the buffer");
    fuzz::check(request.path.starts_with('/') && !request.path.starts_with("//"), "a path without its slash");
    fuzz::check(request.path.size() + request.query.size() <= web::kMaxTargetBytes, "a target over the limit");
    fuzz::check(request.headers.size() <= web::kMaxHeaderLines, "more header lines than the limit");
    for (const auto& [name, value] : request.headers) {
        fuzz::check(!name.empty() && std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                    "a header name not in lower case");
        fuzz::check(value.find_first_of("\r\n") == std::string::npos, "a line end in a header value");
        fuzz::check(value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '\t' &&
                                      value.back() != '\t'),
                    "a header value not trimmed");
    }
    fuzz::check(request.body.size() <= web::kMaxBodyBytes, "a body over the limit");
    fuzz::check(request.method == web::Method::Post || request.body.empty(), "a body on GET or HEAD");
    fuzz::check(buffer.substr(parsed.consumed - request.body.size(), request.body.size()) == request.body,
                "the body is not the bytes before the end of the request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::uint8_t cut = input.byte();
    const std::string_view buffer = fuzz::as_text(input.rest());

    const auto parsed = web::parse_request(buffer);
    if (!parsed) {
        fuzz::check(!parsed.error().to_string().empty(), "an error without text");
        const auto status = parsed.error().status();
        fuzz::check(status >= 400 && status <= 505, "an error without an error status");
        return 0;
    }
    if (!*parsed) {
        fuzz::check(buffer.size() < web::kMaxHeadBytes + web::kMaxBodyBytes, "asking for more past both limits");
        return 0;
    }
    const web::ParsedRequest& request = **parsed;
    check_request(request, buffer);

    // The bytes that follow belong to the next request and change nothing about this one.
    const std::string_view whole = buffer.substr(0, request.consumed);
    std::string longer(whole);
    longer += "GET / HTTP/1.1\r\n";
    for (const std::string_view more : {whole, std::string_view(longer)}) {
        const auto again = web::parse_request(more);
        fuzz::check(again.has_value() && again->has_value(), "the request alone does not parse");
        fuzz::check((*again)->consumed == request.consumed && same_request((*again)->request, request.request),
                    "the request parses differently on its own");
    }

    // Shorter pieces: the one a byte short, and one chosen by the input.
    for (const std::size_t length : {whole.size() - 1, whole.size() * cut / 256}) {
        const auto piece = web::parse_request(whole.substr(0, length));
        fuzz::check(piece.has_value() && !piece->has_value(), "a piece of a request does not ask for more");
    }
    return 0;
}
