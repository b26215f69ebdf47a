/*
 * Tests the HTTP request parser and the response type of web/http.hpp. parse_request has three
 * outcomes, and the tests keep them apart: an error, a value holding an empty optional when more
 * bytes are needed, and a request with the count of bytes it consumed. Small builders make heads
 * of an exact size or header count, so each limit can be probed on both sides. A parameterized
 * table covers the refusals, single tests cover accepted input and serialization, and a loop over
 * mutated requests at the end compares the parser with itself.
 */
#include "web/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving.hpp"

namespace web {

// googletest finds this by argument-dependent lookup when an EXPECT_EQ on errors fails. It has to
// stand in web itself, because that lookup does not look into the unnamed namespace below.
void PrintTo(const HttpError& error, std::ostream* out) { *out << error.to_string(); }

namespace {

using Result = std::expected<std::optional<ParsedRequest>, HttpError>;

// Puts the request line first, then a Host header, then `extra`, then the empty line that ends the
// head. `extra` must bring its own line ends: "X: a\r\n" gives one more header, while text without
// them would swallow the final empty line.
std::string with_host(std::string_view request_line, std::string_view extra = "") {
    return fmt::format("{}\r\nHost: example.test\r\n{}\r\n", request_line, extra);
}

// A head of exactly `size` bytes: GET / with a host and one padding header.
std::string head_of_size(std::size_t size) {
    // This frame is 36 bytes long, so a size of 8192 pads with 8156 letters. A size below 36 would
    // wrap the unsigned subtraction.
    const std::string fixed = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: \r\n\r\n";
    return fmt::format("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: {}\r\n\r\n", std::string(size - fixed.size(), 'a'));
}

// Gives `count` header lines in all, Host included: 41 yields Host and X-1 to X-40. A count of 0
// still yields Host. The empty line that ends a head is left to the caller, so the same lines also
// serve for an unfinished head.
std::string headers_lines(std::size_t count) {
    std::string lines = "Host: h\r\n";
    for (std::size_t i = 1; i < count; ++i) {
        lines += fmt::format("X-{}: v\r\n", i);
    }
    return lines;
}

// Shorthands that keep the tables below to one expected error per row.
HttpError bad(BadRequestReason reason) { return HttpError::bad_request(reason); }
HttpError of(HttpErrorKind kind) { return HttpError::of(kind); }

// One refused input. The name becomes the suffix of the test name, so it must be unique and made
// of letters, digits or underscores.
struct ErrorCase {
    std::string name;
    std::string buffer;
    HttpError error;
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// An incomplete request also counts as a value, so the first assertion rejects both a parsed
// request and a call for more bytes. It must be an ASSERT, since reading error() is only valid
// when there is no value.
TEST_P(ParseErrors, RefusedWithTheError) {
    const ErrorCase& c = GetParam();
    const Result result = parse_request(c.buffer);
    ASSERT_FALSE(result.has_value()) << "accepted or incomplete";
    EXPECT_EQ(result.error(), c.error) << result.error().to_string();
}

// The start of a POST head without its closing empty line, so each case can append its own length
// or coding headers and then the body.
const std::string kPost = "POST /login HTTP/1.1\r\nHost: h\r\n";

// Each row breaks one rule, and some fix the order of checks. The first buffer is 19 + 8173 = 8192
// bytes with no end of head, which is refused instead of waiting. Headers41Incomplete shows the
// header count applied before the head ends, and Body8193 the body limit applied with no body byte
// present. With both a transfer coding and a length, the coding error wins. LengthEleven fails on
// its eleven digits although the value is 5, and two equal lengths are refused like different
// ones.
INSTANTIATE_TEST_SUITE_P(
    Http, ParseErrors,
    ::testing::Values(
        ErrorCase{"Buffer8192WithoutEnd", std::string("GET / HTTP/1.1\r\nX: ") + std::string(8192 - 19, 'a'),
                  of(HttpErrorKind::HeadTooLarge)},
        ErrorCase{"Head8193", head_of_size(8193), of(HttpErrorKind::HeadTooLarge)},
        ErrorCase{"Headers41", "GET / HTTP/1.1\r\n" + headers_lines(41) + "\r\n", of(HttpErrorKind::HeadTooLarge)},
        ErrorCase{"Headers41Incomplete", "GET / HTTP/1.1\r\n" + headers_lines(41), of(HttpErrorKind::HeadTooLarge)},
        ErrorCase{"Target2049", with_host("GET /" + std::string(2048, 'a') + " HTTP/1.1"),
                  of(HttpErrorKind::HeadTooLarge)},
        ErrorCase{"TwoSlashes", with_host("GET //evil.test/ HTTP/1.1"), bad(BadRequestReason::Target)},
        ErrorCase{"AbsoluteUrl", with_host("GET http://example.test/ HTTP/1.1"), bad(BadRequestReason::Target)},
        ErrorCase{"Asterisk", with_host("GET * HTTP/1.1"), bad(BadRequestReason::Target)},
        ErrorCase{"Fragment", with_host("GET /a#b HTTP/1.1"), bad(BadRequestReason::Target)},
        ErrorCase{"Backslash", with_host("GET /a\\b HTTP/1.1"), bad(BadRequestReason::Target)},
        ErrorCase{"NonAsciiTarget", with_host("GET /caf\xC3\xA9 HTTP/1.1"), bad(BadRequestReason::Target)},
        ErrorCase{"LowerCaseMethod", with_host("get / HTTP/1.1"), of(HttpErrorKind::MethodNotAllowed)},
        ErrorCase{"Put", with_host("PUT / HTTP/1.1"), of(HttpErrorKind::MethodNotAllowed)},
        ErrorCase{"Connect", with_host("CONNECT /x HTTP/1.1"), of(HttpErrorKind::MethodNotAllowed)},
        ErrorCase{"UnknownMethod", with_host("BREW / HTTP/1.1"), of(HttpErrorKind::MethodNotAllowed)},
        ErrorCase{"Version12", with_host("GET / HTTP/1.2"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"Version20", with_host("GET / HTTP/2.0"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"Version09", with_host("GET / HTTP/0.9"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"NoVersion", with_host("GET /"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"TwoSpaces", with_host("GET  / HTTP/1.1"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"TwoSpacesBeforeVersion", with_host("GET /  HTTP/1.1"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"SpaceInName", with_host("GET / HTTP/1.1", "Bad Name: v\r\n"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"SpaceBeforeColon", with_host("GET / HTTP/1.1", "Name : v\r\n"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"EmptyName", with_host("GET / HTTP/1.1", ": v\r\n"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"FoldedLine", with_host("GET / HTTP/1.1", "X: a\r\n b\r\n"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"ControlInValue", with_host("GET / HTTP/1.1", "X: a\x01z\r\n"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"LoneCr", with_host("GET / HTTP/1.1", "X: a\rb\r\n"), bad(BadRequestReason::MalformedHead)},
        ErrorCase{"NonAsciiValue", with_host("GET / HTTP/1.1", "X: caf\xC3\xA9\r\n"), bad(BadRequestReason::HeaderValue)},
        ErrorCase{"BareLfHeader", "GET / HTTP/1.1\r\nHost: h\n\r\n", bad(BadRequestReason::BareLf)},
        ErrorCase{"BareLfEverywhere", "GET / HTTP/1.1\nHost: h\n\n", bad(BadRequestReason::BareLf)},
        ErrorCase{"LeadingLf", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", bad(BadRequestReason::BareLf)},
        ErrorCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", bad(BadRequestReason::Host)},
        ErrorCase{"TwoHosts", with_host("GET / HTTP/1.1", "Host: other\r\n"), bad(BadRequestReason::Host)},
        ErrorCase{"Chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                  of(HttpErrorKind::UnsupportedTransferCoding)},
        ErrorCase{"ChunkedAndLength", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
                  of(HttpErrorKind::UnsupportedTransferCoding)},
        ErrorCase{"GzipCoding", with_host("GET / HTTP/1.1", "transfer-encoding: gzip\r\n"),
                  of(HttpErrorKind::UnsupportedTransferCoding)},
        ErrorCase{"PostWithoutLength", kPost + "\r\n", of(HttpErrorKind::LengthRequired)},
        ErrorCase{"LengthWithPlus", kPost + "Content-Length: +5\r\n\r\nabcde", bad(BadRequestReason::ContentLength)},
        ErrorCase{"LengthEleven", kPost + "Content-Length: 00000000005\r\n\r\nabcde",
                  bad(BadRequestReason::ContentLength)},
        ErrorCase{"LengthEmpty", kPost + "Content-Length:\r\n\r\n", bad(BadRequestReason::ContentLength)},
        ErrorCase{"LengthInnerSpace", kPost + "Content-Length: 1 2\r\n\r\n", bad(BadRequestReason::ContentLength)},
        ErrorCase{"LengthHex", kPost + "Content-Length: 0x5\r\n\r\n", bad(BadRequestReason::ContentLength)},
        ErrorCase{"TwoLengths", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde",
                  bad(BadRequestReason::ContentLength)},
        ErrorCase{"Body8193", kPost + "Content-Length: 8193\r\n\r\n", of(HttpErrorKind::BodyTooLarge)},
        ErrorCase{"GetWithBody", with_host("GET / HTTP/1.1", "Content-Length: 1\r\n") + "x",
                  bad(BadRequestReason::BodyOnGetOrHead)},
        ErrorCase{"HeadWithBody", with_host("HEAD / HTTP/1.1", "Content-Length: 4\r\n"),
                  bad(BadRequestReason::BodyOnGetOrHead)}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.name; });

// The counterpart of Buffer8192WithoutEnd: 19 + 8172 = 8191 bytes without an end still leave room
// for one more, so the parser has to wait. The fragment "ge" shows that a lower-case method is not
// refused before its line is complete.
TEST(ParseRequest, IncompleteHeadsBelowTheLimitAskForMore) {
    const std::string nearly = std::string("GET / HTTP/1.1\r\nX: ") + std::string(8191 - 19, 'a');
    ASSERT_EQ(nearly.size(), 8191u);
    for (const std::string& buffer : {std::string(), std::string("GE"), std::string("ge"), std::string("GET / HT"),
                                      std::string("GET / HTTP/1.1\r\nHost: h\r\n"), std::string("POST / HTTP/1.1\r\nConte"),
                                      nearly}) {
        const Result result = parse_request(buffer);
        // The error text is streamed only when the assertion fails, so error() is not touched
        // while a value is present.
        ASSERT_TRUE(result.has_value()) << buffer.substr(0, 40) << ": " << result.error().to_string();
        EXPECT_FALSE(result->has_value()) << buffer.substr(0, 40);
    }
}

// Each buffer sits exactly on one limit that the refusal table exceeds by one: 8192 bytes of head,
// 40 headers, a 2048-byte target (the slash and 2047 letters), 8192 bytes of body. The last buffer
// is 8247 bytes in all, so head and body are limited separately.
TEST(ParseRequest, LimitsAreInclusive) {
    const std::string head8192 = head_of_size(8192);
    ASSERT_EQ(head8192.size(), 8192u);
    const std::string headers40 = "GET / HTTP/1.1\r\n" + headers_lines(40) + "\r\n";
    const std::string target2048 = with_host("GET /" + std::string(2047, 'a') + " HTTP/1.1");
    const std::string body8192 = kPost + "Content-Length: 8192\r\n\r\n" + std::string(8192, 'b');
    for (const std::string& buffer : {head8192, headers40, target2048, body8192}) {
        const Result result = parse_request(buffer);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->consumed, buffer.size());
    }
}

// Shows what the parser normalizes and what it leaves alone. Header names become lower case and
// values lose the spaces and tabs around them, but order, duplicates and the case of values stay.
// The query keeps "%41" undecoded, and the body is exactly the seven bytes announced.
TEST(ParseRequest, FieldsOfAGoodRequest) {
    const std::string buffer =
        "POST /account/password?m=on&x=%41 HTTP/1.1\r\nHost: Example.Test\r\nX-Dup:  one \t\r\nx-dup: two\r\n"
        "Content-Length: 7\r\nCookie: a=b\r\n\r\nab=c&d=";
    const Result result = parse_request(buffer);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_TRUE(result->has_value());
    const Request& r = (*result)->request;
    EXPECT_EQ(r.method, Method::Post);
    EXPECT_EQ(r.path, "/account/password");
    EXPECT_EQ(r.query, "m=on&x=%41");
    EXPECT_EQ(r.body, "ab=c&d=");
    EXPECT_TRUE(r.keep_alive);
    const std::vector<Header> expected{{"host", "Example.Test"}, {"x-dup", "one"}, {"x-dup", "two"},
                                       {"content-length", "7"}, {"cookie", "a=b"}};
    EXPECT_EQ(r.headers, expected);
    // With duplicates, the first value is returned.
    EXPECT_EQ(r.header("x-dup"), "one");
    EXPECT_EQ(r.header_count("x-dup"), 2u);
    // Lookup compares the name as given with the lower-case stored names, so callers must ask in
    // lower case.
    EXPECT_EQ(r.header("X-Dup"), std::nullopt);
    EXPECT_EQ((*result)->consumed, buffer.size());
}

// The empty line goes in front of the request line through the first argument of with_host. The
// tab is part of the target and reaches the path unchanged; it does not separate fields as a space
// does.
TEST(ParseRequest, LeadingEmptyLineAndTabInTargetAreAccepted) {
    const Result result = parse_request(with_host("\r\nGET /a\tb HTTP/1.1"));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->request.path, "/a\tb");
}

// The same two heads with HTTP/1.1 would be refused with the Host reason, as NoHost and TwoHosts
// above show.
TEST(ParseRequest, HostRuleOnlyForHttp11) {
    for (const std::string& buffer : {std::string("GET / HTTP/1.0\r\n\r\n"),
                                      std::string("GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n")}) {
        const Result result = parse_request(buffer);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_TRUE(result->has_value());
    }
}

// Without a deciding token the version sets the default: 1.1 stays open, 1.0 closes. Tokens are
// split at commas, trimmed and compared without regard to case, and close beats keep-alive in the
// same header. So "foo , Keep-Alive " keeps a 1.0 connection open, while "keep-alive, close" does
// not.
TEST(ParseRequest, KeepAliveFromVersionAndConnection) {
    struct Case {
        std::string buffer;
        bool keep_alive;
    };
    const std::vector<Case> cases{
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\n\r\n", true},
        // Only the first Connection header counts.
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: foo , Keep-Alive \r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        const Result result = parse_request(c.buffer);
        ASSERT_TRUE(result.has_value() && result->has_value()) << c.buffer;
        EXPECT_EQ((*result)->request.keep_alive, c.keep_alive) << c.buffer;
    }
}

// A length header on GET is refused only when it announces bytes; GetWithBody above fails with a
// length of 1.
TEST(ParseRequest, GetWithZeroLengthIsAccepted) {
    const Result result = parse_request(with_host("GET / HTTP/1.1", "Content-Length: 0\r\n"));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE((*result)->request.body.empty());
}

// Follows a connection buffer as a caller would use it: parse, drop the consumed bytes, parse
// again. A body that has not fully arrived is no error at any cut.
TEST(ParseRequest, PartialBodyIsIncompleteAndPipelinedRequestsComeOneAtATime) {
    const std::string post = kPost + "Content-Length: 5\r\n\r\nhello";
    const std::string get = with_host("GET /second HTTP/1.1");
    // The head ends 5 bytes before the end, so the cuts run from a complete head with no body to
    // one with "hell".
    for (std::size_t cut = post.size() - 5; cut < post.size(); ++cut) {
        const Result partial = parse_request(std::string_view(post).substr(0, cut));
        ASSERT_TRUE(partial.has_value());
        EXPECT_FALSE(partial->has_value()) << cut;
    }
    std::string buffer = post + get + "GET /thi";
    const Result first = parse_request(buffer);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->request.body, "hello");
    // An ASSERT, because the erase below relies on this number: one byte off and the next parse
    // would start inside a request.
    ASSERT_EQ((*first)->consumed, post.size());
    buffer.erase(0, (*first)->consumed);
    const Result second = parse_request(buffer);
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->request.path, "/second");
    ASSERT_EQ((*second)->consumed, get.size());
    buffer.erase(0, (*second)->consumed);
    // Only "GET /thi" is left, which is a valid beginning and so asks for more.
    const Result third = parse_request(buffer);
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->has_value());
}

// Fixes the texts and status codes that callers see. VersionNotSupported is checked only here,
// since the parser answers the unknown versions in the table above with MalformedHead.
TEST(ParseRequest, ErrorTextsAndStatuses) {
    EXPECT_EQ(bad(BadRequestReason::BodyOnGetOrHead).to_string(), "bad request: body on GET or HEAD");
    EXPECT_EQ(bad(BadRequestReason::BareLf).status(), 400);
    const std::vector<std::pair<HttpErrorKind, std::pair<std::string_view, std::uint16_t>>> table{
        {HttpErrorKind::HeadTooLarge, {"request head too large", 431}},
        {HttpErrorKind::BodyTooLarge, {"request body too large", 413}},
        {HttpErrorKind::LengthRequired, {"POST without Content-Length", 411}},
        {HttpErrorKind::MethodNotAllowed, {"method not allowed", 405}},
        {HttpErrorKind::UnsupportedTransferCoding, {"transfer coding not supported", 501}},
        {HttpErrorKind::VersionNotSupported, {"HTTP version not supported", 505}},
    };
    for (const auto& [kind, expected] : table) {
        EXPECT_EQ(of(kind).to_string(), expected.first);
        EXPECT_EQ(of(kind).status(), expected.second);
    }
}

// query_code returns the first value of the parameter that has a valid form, not just the first
// value.
TEST(Request, QueryCode) {
    Request r;
    // "bad!" contains a character that is not allowed, so the search moves on to the second m and
    // finds "on".
    r.query = "a=1&m=bad!&m=on";
    EXPECT_EQ(r.query_code("m"), "on");
    r.query = "m=";
    EXPECT_EQ(r.query_code("m"), std::nullopt);
    r.query = "m";
    EXPECT_EQ(r.query_code("m"), std::nullopt);
    // 33 characters are one too many, so this m is skipped as well and the one with 32 is
    // returned.
    r.query = "m=" + std::string(33, 'a') + "&m=" + std::string(32, 'b');
    EXPECT_EQ(r.query_code("m"), std::string(32, 'b'));
    // Names must match whole and in case, which rules out mm and M. The last value fails because
    // of its trailing "=", while the same value without it is accepted below.
    r.query = "mm=x&M=y&m=a-Z9=";
    EXPECT_EQ(r.query_code("m"), std::nullopt);
    r.query = "m=a-Z9";
    EXPECT_EQ(r.query_code("m"), "a-Z9");
}

// Setting a header again removes the old entry, except for set-cookie, where each call adds one,
// since every cookie needs its own header line.
TEST(Response, SetHeaderReplacesExceptCookies) {
    Response r = Response::html(200, "<p>x</p>");
    r.set_header("cache-control", "a");
    r.set_header("set-cookie", "s=1");
    r.set_header("cache-control", "b");
    r.set_header("set-cookie", "t=2");
    // The new cache-control stands after the first cookie: the old entry is dropped and the new
    // one appended, not overwritten in place.
    const std::vector<Header> expected{{"content-type", "text/html; charset=utf-8"},
                                       {"set-cookie", "s=1"},
                                       {"cache-control", "b"},
                                       {"set-cookie", "t=2"}};
    EXPECT_EQ(r.headers(), expected);
    const Response chained = Response::see_other("/account").with_header("x-a", "1").with_header("x-a", "2");
    EXPECT_EQ(chained.status(), 303);
    EXPECT_EQ(chained.headers(), (std::vector<Header>{{"location", "/account"}, {"x-a", "2"}}));
    EXPECT_TRUE(chained.body().empty());
}

// The first argument of serialize leaves out the body, as an answer to HEAD needs, and the second
// chooses the connection header. The content length stays 11 without the body, because it tells
// what a GET would have sent.
TEST(Response, Serialization) {
    Response r = Response::text(404, "Not found.\n");
    // A value with a line break would start a header of its own on the wire. Both this header and
    // the one with a lone LF are missing from the output altogether, and nothing is escaped.
    r.set_header("x-bad", "a\r\nset-cookie: evil=1");
    r.set_header("x-lf", "a\nb");
    r.set_header("x-good", "fine");
    EXPECT_EQ(r.serialize(false, true),
              "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\nx-good: fine\r\n"
              "content-length: 11\r\nconnection: keep-alive\r\n\r\nNot found.\n");
    EXPECT_EQ(r.serialize(true, false),
              "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\nx-good: fine\r\n"
              "content-length: 11\r\nconnection: close\r\n\r\n");
    // A code without a phrase of its own gets the word "Status", so the status line keeps its
    // three parts.
    EXPECT_EQ(Response(299).serialize(false, false), "HTTP/1.1 299 Status\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

// RFC 9110 section 8.6: no content-length in a 204 (or 1xx) answer, whatever the body.
TEST(Response, NoContentAnswersCarryNoLength) {
    for (const std::uint16_t status : {100, 101, 204}) {
        Response r(status);
        r.set_header("x-good", "fine");
        // The phrase is taken from reason_phrase, so this test is about the headers and does not
        // fix the wording for 100 and 101.
        EXPECT_EQ(r.serialize(false, true),
                  fmt::format("HTTP/1.1 {} {}\r\nx-good: fine\r\nconnection: keep-alive\r\n\r\n", status,
                              reason_phrase(status)))
            << status;
        // These answers end with their head, so a client would take any body bytes for the start
        // of the next answer. A body that was set must therefore vanish along with its length.
        r.set_body("ignored");
        EXPECT_EQ(r.serialize(false, false).find("content-length"), std::string::npos) << status;
        EXPECT_FALSE(r.serialize(false, false).ends_with("ignored")) << status;
    }
    // The exception must stay narrow: other statuses with an empty body, 304 included, do state a
    // length of 0.
    EXPECT_THAT(Response(200).serialize(false, false), ::testing::HasSubstr("content-length: 0\r\n"));
    EXPECT_THAT(Response(304).serialize(true, false), ::testing::HasSubstr("content-length: 0\r\n"));
}

// The last two rows, 418 and 0, pin the fallback word for codes that have no phrase.
TEST(Response, ReasonPhrases) {
    const std::vector<std::pair<std::uint16_t, std::string_view>> table{
        {200, "OK"}, {204, "No Content"}, {301, "Moved Permanently"}, {303, "See Other"}, {304, "Not Modified"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {409, "Conflict"}, {411, "Length Required"}, {413, "Content Too Large"},
        {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"}, {418, "Status"}, {0, "Status"}};
    for (const auto& [status, phrase] : table) {
        EXPECT_EQ(reason_phrase(status), phrase) << status;
    }
}

// Records what is written; can be told to fail.
class RecordingStream final : public TimedStream {
public:
    std::string written;
    int flushes = 0;
    // Affects write only; flush goes on succeeding and counting.
    bool fail = false;
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t>) override { return 0; }
    // Takes all bytes in one call, so partial writes are not exercised. A failing write records
    // nothing.
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        if (fail) {
            return std::unexpected(IoError{IoKind::ConnectionReset, "reset"});
        }
        written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes.size();
    }
    std::expected<void, IoError> flush() override {
        ++flushes;
        return {};
    }
    std::expected<void, IoError> set_timeouts(std::optional<Duration>, std::optional<Duration>) override { return {}; }
    void set_deadline(std::optional<Instant>) override {}
};

// write_to takes its two flags in the order serialize does and must send the same bytes, followed
// by a single flush. The failing call has to hand the stream's own error back to the caller.
TEST(Response, WriteToWritesAndFlushesOrReturnsTheError) {
    RecordingStream stream;
    const Response r = Response::text(200, "abc");
    ASSERT_TRUE(r.write_to(stream, true, false).has_value());
    EXPECT_EQ(stream.written, r.serialize(true, false));
    EXPECT_EQ(stream.flushes, 1);
    stream.fail = true;
    const auto failed = r.write_to(stream, false, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, IoKind::ConnectionReset);
}

}  // namespace
}  // namespace web

namespace web {
namespace {

// Mutated requests (fixed seed): the parser never reads past its buffer (the sanitizer build
// watches), never consumes more than it was given, and a request found in a buffer is found
// the same in any longer buffer that starts with it.
TEST(ParseRequest, MutatedRequestsStayWithinTheirBuffer) {
    // The starting points differ on purpose: a complete POST with a body, a request with bare LF
    // line ends and a transfer coding, and a HEAD with a second, unfinished request behind it.
    const std::vector<std::string> seeds{
        "POST /a?b=c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz",
        "\r\nGET / HTTP/1.0\nTransfer-Encoding: chunked\n\n",
        "HEAD /x HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\n\r\nGET / HTTP/1.1\r\n",
    };
    // The NUL is appended separately, because a string built from a literal ends at the first NUL.
    // The characters are mostly ones the grammar cares about, so edits tend to hit its rules.
    const std::string alphabet = std::string("\r\n :/?#\\\t\x01\x80GETPOSHAD1.0-HTTP/cCnlh") + '\0';
    std::uint32_t state = 12345;
    const auto next = [&state](std::uint32_t bound) {
        // A linear congruential generator; unsigned overflow wraps by definition, so the sequence
        // is the same on each platform. The low bits of such a generator repeat quickly, hence the
        // shift. The bound must not be 0.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string buffer = seeds[next(static_cast<std::uint32_t>(seeds.size()))];
        const std::uint32_t edits = 1 + next(4);
        // The check for an empty buffer keeps the bound of the next draw above 0.
        for (std::uint32_t e = 0; e < edits && !buffer.empty(); ++e) {
            // The position is always that of an existing byte, so overwriting and erasing are
            // valid, and an insertion lands before a byte, never at the very end.
            const std::size_t at = next(static_cast<std::uint32_t>(buffer.size()));
            const char c = alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
            switch (next(3)) {
                case 0: buffer[at] = c; break;
                case 1: buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: buffer.erase(at, 1); break;
            }
        }
        const Result result = parse_request(buffer);
        // Refused and incomplete buffers have no request to compare; for them the parse itself is
        // the test.
        if (!result || !*result) {
            continue;
        }
        const std::size_t consumed = (*result)->consumed;
        ASSERT_LE(consumed, buffer.size()) << buffer;
        // The added line looks like the next pipelined request. It must not change where the first
        // one ends, or a caller's result would depend on how the bytes happened to arrive.
        const Result longer = parse_request(buffer + "GET / HTTP/1.1\r\n");
        ASSERT_TRUE(longer && *longer) << buffer;
        EXPECT_EQ((*longer)->consumed, consumed) << buffer;
        EXPECT_EQ((*longer)->request.path, (*result)->request.path) << buffer;
    }
}

}  // namespace
}  // namespace web
