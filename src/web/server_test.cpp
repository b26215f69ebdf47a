/*
 * Drives the request loop, the security headers, the asset table and the redirect port at three
 * levels. Pure functions are called directly and their responses compared; the loop runs on
 * scripted streams whose reads move a fake clock, so time-outs cost no real time; whole services
 * run over loopback sockets, once with Python as the client. In the scripted tests, bytes go from
 * the stream's chunks through serve_requests to a recording handler, and the checks read back the
 * bytes written, the paths handled and the lines logged. The fake clock is shared between test and
 * stream through copies. Socket tests must join the server thread before they start another.
 */
#include "web/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "private_file.hpp"
#include "testing/temp_dir.hpp"
#include "web/assets.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The order matters as well as the content: the Secure test splices this list into the exact
// header sequence it expects, so a header added to `secure` has to be added here at the same
// position. The loop's malformed-request test only looks for each line somewhere in the answer.
const std::vector<std::pair<std::string, std::string>> kSecurityHeaders{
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
};

// The address is from a block reserved for documentation. It shows up in the expected log lines as
// the bare address; the port is not logged.
SocketAddress peer() { return SocketAddress{IpAddress::parse("192.0.2.7").value(), 40000}; }

// A stream that hands out scripted reads and records what is written. Each read takes the next
// chunk; when the chunks run out it reports end of stream, or (`stall`) a time-out after moving
// the fake clock past the given time, as a silent client would.
class ScriptedStream final : public TimedStream {
public:
    // The clock is taken by value, yet advancing it here must also move the test's own clock. The
    // tests rely on copies of a FakeClock sharing one time: the silent-client test stalls this
    // copy for 7 s and then reads the change from its own.
    explicit ScriptedStream(FakeClock clock) : clock_(std::move(clock)) {}

    // Where one chunk ends and the next begins decides what a single read can return, so a request
    // split across two chunks tests reassembly. Chunks must not be empty: an empty one would make
    // read return 0, which the loop takes for end of stream.
    std::deque<std::string> chunks;
    std::optional<Duration> stall;  // per empty read, when the script has run out
    std::string written;
    int reads = 0;
    // Makes set_timeouts fail before it records anything, which is the one failure serve_requests
    // reports to its caller.
    bool fail_timeouts = false;
    std::optional<Duration> read_timeout;
    // Each value given to set_deadline, in call order, so the front is the first one the loop set.
    // The stream only records them; a passed deadline does not make its reads fail.
    std::vector<std::optional<Instant>> deadlines;

    // Counts the call before anything else, so reads that end in a time-out or end of stream are
    // included in `reads`. A chunk larger than the buffer is handed out over several calls: with a
    // 4096-byte buffer, 5000 bytes come back as 4096 and then 904, and the chunk is dropped only
    // when it is used up.
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        ++reads;
        if (chunks.empty()) {
            if (stall) {
                // The clock moves before the error is returned, so the loop already sees the later
                // time when it handles the time-out.
                clock_.advance(*stall);
                return std::unexpected(IoError{IoKind::WouldBlock, "timed out"});
            }
            return 0;
        }
        std::string& next = chunks.front();
        const std::size_t n = std::min(buffer.size(), next.size());
        std::copy_n(next.begin(), n, buffer.begin());
        next.erase(0, n);
        if (next.empty()) {
            chunks.pop_front();
        }
        return n;
    }
    // Takes all bytes in one call, so short writes and write errors are not exercised through this
    // stream.
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes.size();
    }
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration> r, std::optional<Duration>) override {
        if (fail_timeouts) {
            return std::unexpected(IoError{IoKind::InvalidInput, "bad socket"});
        }
        read_timeout = r;
        return {};
    }
    void set_deadline(std::optional<Instant> deadline) override { deadlines.push_back(deadline); }

private:
    FakeClock clock_;
};

// Records what the loop did: the lines it logged and the requests that reached the handler. Both
// functions it gives out capture `this`, so the object must stay where it is and outlive the
// serve_requests call that uses them.
struct Served {
    std::vector<std::string> lines;
    std::vector<std::string> paths;
    Logger log() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // Notes the path, with "+" and the body when there is one, so "/b" with body "xyz" is recorded
    // as "/b+xyz". The answer's text is "hi " and the path, which fixes its length: for "/icon" it
    // is 8 bytes, the content-length the HEAD test expects.
    Handler handler(std::uint16_t status = 200) {
        return [this, status](const Request& request, const IpAddress&) {
            paths.push_back(request.path + (request.body.empty() ? "" : "+" + request.body));
            return Response::text(status, "hi " + request.path);
        };
    }
};

// `extra` must be whole header lines, each with its own CRLF, because only the CRLF of the closing
// blank line is added after it. The request has no body, so results can simply be joined to form a
// pipelined series.
std::string get(std::string_view path, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n{}\r\n", path, extra);
}

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// occurs twice in "aaa". The strings counted in these tests cannot overlap themselves, so there
// the result is the plain number of occurrences.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The page brings its own x-frame-options, and the expected list has no trace of it: the value
// becomes DENY and the header stands at its place in the security list, not right after
// content-type where the page had put it. The two assets show the other half: a cache-control that
// is already there is kept, and written out once.
TEST(Secure, SetsEveryHeaderInOrderAndNoStoreUnlessCached) {
    Response page = Response::html(200, "<p>x</p>");
    page.set_header("x-frame-options", "SAMEORIGIN");
    const Response secured = secure(std::move(page));
    std::vector<Header> expected{{"content-type", "text/html; charset=utf-8"}};
    expected.insert(expected.end(), kSecurityHeaders.begin(), kSecurityHeaders.end());
    expected.emplace_back("cache-control", "no-store");
    EXPECT_EQ(secured.headers(), expected);

    const Response asset = secure(lookup("/style.css").value());
    EXPECT_EQ(asset.header("cache-control"), "public, max-age=300");
    EXPECT_EQ(count(asset.serialize(true, false), "cache-control"), 1u);
    EXPECT_EQ(secure(lookup("/sw.js").value()).header("cache-control"), "no-cache");
}

TEST(Lookup, EveryAssetWithItsTypeAndCaching) {
    struct Row {
        std::string path, type, cache;
    };
    const std::vector<Row> table{
        {"/style.css", "text/css; charset=utf-8", "public, max-age=300"},
        {"/app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
        {"/sw.js", "text/javascript; charset=utf-8", "no-cache"},
        {"/manifest.webmanifest", "application/manifest+json", "public, max-age=300"},
        {"/skyline.svg", "image/svg+xml", "public, max-age=86400"},
        {"/icon.svg", "image/svg+xml", "public, max-age=86400"},
        {"/icon-192.png", "image/png", "public, max-age=86400"},
        {"/icon-512.png", "image/png", "public, max-age=86400"},
        {"/apple-touch-icon.png", "image/png", "public, max-age=86400"},
        {"/favicon.ico", "image/png", "public, max-age=86400"},
        {"/robots.txt", "text/plain; charset=utf-8", "public, max-age=300"},
    };
    // Comparing the sizes first means an asset added without a row in this table fails the test,
    // even though the loop below only visits the table's own rows.
    ASSERT_EQ(assets().size(), table.size());
    for (const Row& row : table) {
        const auto found = lookup(row.path);
        ASSERT_TRUE(found) << row.path;
        EXPECT_EQ(found->status(), 200);
        // The whole header list is compared, so an asset from lookup carries just its type and
        // caching. The security headers come later, when the answer passes through `secure`.
        EXPECT_EQ(found->headers(), (std::vector<Header>{{"content-type", row.type}, {"cache-control", row.cache}}))
            << row.path;
        EXPECT_GT(found->body().size(), 60u) << row.path;
    }
    EXPECT_EQ(lookup("/robots.txt")->body(),
              "User-agent: *\nDisallow: /friends\nDisallow: /account\nDisallow: /notifications\n");
    EXPECT_EQ(lookup("/favicon.ico")->body(), lookup("/icon-192.png")->body());
    // The path must match exactly: a different case, a trailing or doubled slash, a lacking
    // extension or an attached query all find nothing. Callers therefore have to split the query
    // off before they look up a path.
    for (const std::string_view miss : {"/Style.css", "/style.css/", "/", "/style", "//style.css", "/style.css?v=1"}) {
        EXPECT_FALSE(lookup(miss)) << miss;
    }
}

// Reads four bytes, most significant first, as PNG stores its integers: 00 00 02 00 gives 512. The
// cast to an unsigned byte is needed where char is signed: the low byte of 192 is C0, which would
// otherwise extend to FFFFFFC0 and set all the higher bits. The caller must make sure that `at` +
// 4 does not pass the end, since the index is not checked.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

TEST(Lookup, PngIconsHaveTheirSizes) {
    for (const auto& [path, size] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"/icon-192.png", 192}, {"/icon-512.png", 512}, {"/apple-touch-icon.png", 180}}) {
        const std::string png = lookup(path)->body();
        // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk (length 4, type 4, data
        // 13, checksum 4), 33 bytes together. Having more than that makes the fixed offsets below
        // valid: the type at 8 + 4 = 12, the width at 16 and the height at 20.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
        EXPECT_EQ(png.substr(12, 4), "IHDR") << path;
        EXPECT_EQ(big_endian(png, 16), size) << path;
        EXPECT_EQ(big_endian(png, 20), size) << path;
    }
}

// Decodes every PNG icon with an independent decoder (Python's zlib) and checks its chunks'
// checksums and that the pixel data has exactly the rows the header promises.
TEST(Lookup, PngIconsDecode) {
    testing_support::TempDir dir;
    // Pixels must be 8-bit RGB, so a row is one filter byte and three bytes per pixel. At 192 x
    // 192 that is 577 bytes a row and 110784 in all after decompression. The script also insists
    // that each row's filter byte is 0, so re-encoding an icon with other filters, a palette or an
    // alpha channel fails here although the image would still display.
    const std::string script = R"(
import struct, sys, zlib
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', name
    at, idat, width = 8, b'', None
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, (name, kind)
        if kind == b'IHDR':
            width, height, depth, colour = struct.unpack('>IIBB', body[:10])
            assert depth == 8 and colour == 2, name
        if kind == b'IDAT':
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    assert len(raw) == height * (1 + width * 3), name
    assert all(raw[row * (1 + width * 3)] == 0 for row in range(height)), name
    print('ok', name, width, height)
)";
    std::vector<std::string> files;
    for (const std::string_view path : {"/icon-192.png", "/icon-512.png", "/apple-touch-icon.png"}) {
        const auto file = dir / std::string(path.substr(1));
        std::ofstream(file, std::ios::binary) << lookup(path)->body();
        files.push_back(file.string());
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command below reads it. The icons above are written the same way.
    std::ofstream(dir / "check.py") << script;
    const std::string command = fmt::format("python3 {} {} > {} 2>&1", (dir / "check.py").string(),
                                            fmt::join(files, " "), (dir / "out.txt").string());
    const int status = std::system(command.c_str());
    // A read error and an absent file both turn into empty text, so the checks below fail normally
    // instead of throwing. The output is also the failure message, which is why stderr was
    // redirected into it.
    const std::string text = read_limited(dir / "out.txt", 65536).value_or(std::nullopt).value_or("");
    EXPECT_EQ(status, 0) << text;
    // One "ok" line per icon proves that the script got through all three files; an exit status of
    // 0 alone would also fit a script that was given none.
    EXPECT_EQ(count(text, "ok "), 3u) << text;
}

// The texts are matched character for character, quotes included where they are part of the script
// or the JSON. Changing a message, a form field or an element id in an asset means changing it
// here, and for the manifest even the spacing counts.
TEST(Lookup, ScriptsCarryEveryText) {
    const std::string app = lookup("/app.js")->body();
    for (const std::string_view text :
         {"On iPhone and iPad, add this site to your Home Screen first (see below), then open it from there.",
          "This browser cannot receive notifications.",
          "Notifications are blocked for this site in your browser settings.", "This device gets notifications.",
          "This device does not get notifications yet.", "Permission was not given, so nothing changed.",
          "This browser's push service is not supported.", "The server did not save it. Reload and try again.",
          "Could not turn notifications on: ", "Could not turn notifications off: ",
          "Notifications are unavailable: ", "\"/sw.js\"", "scope: \"/\"", "\"/notifications/subscribe\"",
          "\"/notifications/unsubscribe\"", "application/x-www-form-urlencoded", "same-origin", "userVisibleOnly",
          "data-csrf", "data-key", "\"push-status\"", "\"push-on\"", "\"push-off\"", "p256dh", "auth", "422"}) {
        EXPECT_THAT(app, HasSubstr(std::string(text)));
    }
    const std::string worker = lookup("/sw.js")->body();
    for (const std::string_view text : {"\"Cindral Valdrome\"", "\"/icon-192.png\"", "\"valdrome\"", "\"/friends\"",
                                        "skipWaiting", "clients.claim", "showNotification", "notificationclick",
                                        "openWindow", "focus"}) {
        EXPECT_THAT(worker, HasSubstr(std::string(text)));
    }
    // The worker must not touch the browser's Cache API, so the site's pages and assets are not
    // stored by it and the cache-control headers stay in charge.
    EXPECT_THAT(worker, ::testing::Not(HasSubstr("caches.")));
    const std::string manifest = lookup("/manifest.webmanifest")->body();
    for (const std::string_view text :
         {R"("name": "Cindral Valdrome Online")", R"("short_name": "Valdrome")",
          R"("description": "Friends and notifications for Cindral Valdrome online play.")", R"("id": "/")",
          R"("start_url": "/friends")", R"("scope": "/")", R"("display": "standalone")",
          R"("background_color": "#ffffff")", R"("theme_color": "#ffffff")",
          R"({ "src": "/icon-192.png", "sizes": "192x192", "type": "image/png", "purpose": "any" })",
          R"({ "src": "/icon-512.png", "sizes": "512x512", "type": "image/png", "purpose": "any maskable" })",
          R"({ "src": "/icon.svg", "sizes": "any", "type": "image/svg+xml" })"}) {
        EXPECT_THAT(manifest, HasSubstr(std::string(text)));
    }
}

TEST(Lookup, StyleSheetStylesEveryClass) {
    const std::string css = lookup("/style.css")->body();
    for (const std::string_view name :
         {"top", "brand", "brand-cindral", "brand-valdrome", "brand-online", "who", "link", "hero", "skyline", "lead",
          "features", "card", "narrow", "stack", "actions", "button", "buttons", "secondary", "danger", "inline",
          "notice", "good", "bad", "hint", "empty", "people", "person", "name", "big-name", "status", "online",
          "count", "row", "recovery-code"}) {
        const std::string selector = fmt::format(".{}", name);
        bool found = false;
        // A plain substring search is not enough, because some class names begin with others:
        // ".brand" also matches inside ".brand-online", and ".button" inside ".buttons". An
        // occurrence counts only if the next character cannot continue the name, and the search
        // goes on past those that fail. The end of the sheet is treated as a space, so a selector
        // there would count.
        for (std::size_t at = css.find(selector); at != std::string::npos; at = css.find(selector, at + 1)) {
            const char next = at + selector.size() < css.size() ? css[at + selector.size()] : ' ';
            // isalnum is undefined for negative values other than EOF, so the character is made
            // unsigned first; a byte of a non-ASCII character could be negative.
            found = found || !(std::isalnum(static_cast<unsigned char>(next)) || next == '-');
        }
        EXPECT_TRUE(found) << name;
    }
    for (const std::string_view rule : {"[aria-current=\"page\"]", "@media (max-width: 560px)",
                                        "@media (prefers-reduced-motion: reduce)", ":focus-visible", "system-ui"}) {
        EXPECT_THAT(css, HasSubstr(std::string(rule)));
    }
    EXPECT_THAT(lookup("/skyline.svg")->body(), HasSubstr("viewBox=\"0 0 1200 320\""));
    EXPECT_THAT(lookup("/icon.svg")->body(), HasSubstr("viewBox=\"0 0 64 64\""));
}

// The page script and the service worker, as served, run in Node against fake browser objects
// (src/web/assets/scripts_check.js): the texts they show, the forms they post, the defaults.
TEST(Lookup, ScriptsBehaveInAFakeBrowser) {
    if (std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
    }
    testing_support::TempDir dir;
    std::ofstream(dir / "app.js") << lookup("/app.js")->body();
    std::ofstream(dir / "sw.js") << lookup("/sw.js")->body();
    // Found relative to this source file, so the source tree must still be at the path given to
    // the compiler when the test runs.
    const auto check = std::filesystem::path(__FILE__).parent_path() / "assets" / "scripts_check.js";
    const std::string command = fmt::format("node {} {} {} > {} 2>&1", check.string(), (dir / "app.js").string(),
                                            (dir / "sw.js").string(), (dir / "out.txt").string());
    const int status = std::system(command.c_str());
    const std::string text = read_limited(dir / "out.txt", 65536).value_or(std::nullopt).value_or("");
    EXPECT_EQ(status, 0) << text;
    // The combined output has to begin with "ok ", so anything the script or Node prints ahead of
    // it, a warning on stderr included, fails the test even when the exit status is 0.
    EXPECT_THAT(text, ::testing::StartsWith("ok ")) << text;
}

// Calls RedirectService::answer directly, with the temporary directory as web root. `dir` must
// stay the first member: `challenges` and `service` are initialised from it, and members are
// initialised in the order of declaration.
class Redirect : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::filesystem::path challenges = dir / ".well-known/acme-challenge";
    RedirectService service{"https://example.test", dir.path(), [](std::string_view) {}};

    void SetUp() override { std::filesystem::create_directories(challenges); }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(challenges / name, std::ios::binary) << content;
    }
    // Fills in path and query as if already parsed, which bypasses the request parser and any
    // check it makes. Paths such as "../../outside" thus reach answer() unchanged, and its own
    // token rule has to refuse them.
    static Request request(std::string path, std::string query = "") {
        Request r;
        r.path = std::move(path);
        r.query = std::move(query);
        return r;
    }
};

// The "?" is added only when there is a query, so "/" goes to the origin with nothing after the
// slash. "/.well-known/acme" shares just the beginning of the challenge path and is redirected
// like any other page. The exact header list also shows that x-content-type-options, present in
// the 301 sent over a socket, is not yet set by answer().
TEST_F(Redirect, MovesEverythingElseToTheOriginWithTheQuery) {
    const Response moved = service.answer(request("/friends", "m=x"));
    EXPECT_EQ(moved.status(), 301);
    EXPECT_EQ(moved.headers(),
              (std::vector<Header>{{"location", "https://example.test/friends?m=x"}, {"cache-control", "no-store"}}));
    EXPECT_TRUE(moved.body().empty());
    EXPECT_EQ(service.answer(request("/")).header("location"), "https://example.test/");
    EXPECT_EQ(service.answer(request("/.well-known/acme")).header("location"), "https://example.test/.well-known/acme");
}

TEST_F(Redirect, AnswersChallengeFilesFromTheWebRoot) {
    // 6 + 122 = 128 characters, the longest token allowed, with every permitted kind of character
    // in it. Adding one "z" below makes 129, which is refused.
    const std::string token = "Ab-_09" + std::string(122, 'z');
    ASSERT_EQ(token.size(), 128u);
    write(token, "token.thumbprint");
    // "big" and "limit" stand on either side of the 1024-byte limit. "latin1" ends in a byte that
    // would start a three-byte UTF-8 sequence with nothing after it, so it is not valid text.
    // "x.y" and the file outside do exist, which shows that their names are refused rather than
    // that nothing was found.
    write("big", std::string(1025, 'a'));
    write("limit", std::string(1024, 'b'));
    write("latin1", "caf\xE9");
    std::filesystem::create_directory(challenges / "adir");
    write("x.y", "dotted");
    std::ofstream(dir / "outside") << "secret";

    const Response found = service.answer(request("/.well-known/acme-challenge/" + token));
    EXPECT_EQ(found.status(), 200);
    EXPECT_EQ(found.body(), "token.thumbprint");
    EXPECT_EQ(found.headers(), (std::vector<Header>{{"content-type", "text/plain; charset=utf-8"},
                                                    {"cache-control", "no-store"}}));
    EXPECT_EQ(service.answer(request("/.well-known/acme-challenge/limit")).body(), std::string(1024, 'b'));

    // All refusals have the same status and text, so a client cannot tell a forbidden name from a
    // file that is not there. The empty string asks for the directory itself, and the "%2F" case
    // must not be decoded into a path that climbs out.
    for (const std::string& rest :
         {std::string(), token + "z", std::string("big"), std::string("missing"), std::string("x.y"),
          std::string("../../outside"), std::string("..%2F..%2Foutside"), std::string("adir"), std::string("latin1"),
          std::string("a/b"), std::string("%41")}) {
        const Response answer = service.answer(request("/.well-known/acme-challenge/" + rest));
        EXPECT_EQ(answer.status(), 404) << rest;
        EXPECT_EQ(answer.body(), "Not found.\n") << rest;
    }
    // Without a web root the challenge path still answers 404 and does not fall through to the
    // 301, even for a token whose file exists.
    const RedirectService without_root("https://example.test", std::nullopt, [](std::string_view) {});
    EXPECT_EQ(without_root.answer(request("/.well-known/acme-challenge/" + token)).status(), 404);
}

// An ACME client that may write the web root must not be able to read the server's own files
// through it: a link at a token's name is not followed, whatever it points at.
TEST_F(Redirect, ChallengeLinksAreNotFollowed) {
    std::ofstream(dir / "vapid-key.txt") << "private";
    write("real", "real.thumbprint");
    // The four links cover a relative target that climbs out of the directory, an absolute one, a
    // neighbour that may itself be served, and a target that does not exist. The last check
    // fetches that neighbour by its own name, so the 404 for k3 is due to the link and not to the
    // file.
    std::filesystem::create_symlink("../../vapid-key.txt", challenges / "k1");
    std::filesystem::create_symlink(dir / "vapid-key.txt", challenges / "k2");
    std::filesystem::create_symlink("real", challenges / "k3");
    std::filesystem::create_symlink("nowhere", challenges / "k4");
    for (const std::string name : {"k1", "k2", "k3", "k4"}) {
        const Response answer = service.answer(request("/.well-known/acme-challenge/" + name));
        EXPECT_EQ(answer.status(), 404) << name;
        EXPECT_EQ(answer.body(), "Not found.\n") << name;
    }
    EXPECT_EQ(service.answer(request("/.well-known/acme-challenge/real")).body(), "real.thumbprint");
}

// A FIFO (or any file that is not a regular one) is refused at once: opening it for reading
// must not wait for a writer and pin the connection's thread.
TEST_F(Redirect, ChallengeFifoIsRefusedWithoutWaiting) {
    const std::filesystem::path fifo = challenges / "f1";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The thread is detached so that a reader stuck in open cannot block the test at a join. The
    // promise is shared with the thread to keep it alive for as long as the thread needs it. The
    // fixture is not shared that way, so the test may return only once the future is ready; after
    // that the thread no longer uses it.
    auto answered = std::make_shared<std::promise<std::uint16_t>>();
    std::future<std::uint16_t> status = answered->get_future();
    std::thread([this, answered] {
        answered->set_value(service.answer(request("/.well-known/acme-challenge/f1")).status());
    }).detach();
    if (status.wait_for(5s) != std::future_status::ready) {
        // Let the blocked reader go, so that the thread ends, and fail.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails when nobody is at the reading end, hence the
        // check. When it succeeds, the waiting reader's open completes, and closing this end gives
        // it end of file.
        if (writer >= 0) {
            ::close(writer);
        }
        // Waits for the released thread, which still uses the fixture until it sets its value;
        // failing at once would destroy the fixture under it.
        status.wait();
        FAIL() << "opening the FIFO waited for a writer";
    }
    EXPECT_EQ(status.get(), 404);
}

// Runs serve_requests on a scripted stream in the test's own thread. `clock` is declared before
// `stream`, which copies it. The service name and the number 7 give the "[web 7]" prefix of the
// expected lines, and the times are the defaults: 10 s per read and 20 s per request.
class Loop : public ::testing::Test {
protected:
    FakeClock clock;
    ScriptedStream stream{clock};
    Served served;

    std::expected<void, IoError> run(bool keep_alive_allowed = true, std::uint16_t status = 200) {
        return serve_requests("web", 7, stream, peer(), keep_alive_allowed, served.handler(status), served.log(),
                              clock);
    }
};

// The first chunk holds three whole requests and the start of a fourth, cut in the middle of
// "Host". Bytes left over after one request must therefore be kept for the next, and exactly 3
// bytes of body taken for /b, or /c would not parse. All four answers say keep-alive because the
// connection ends by end of stream, not by the server's choice.
TEST_F(Loop, PipelinedRequestsAreAnsweredInOrder) {
    stream.chunks = {get("/a") + "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz" + get("/c") +
                     "GET /d HTTP/1.1\r\nHo", "st: h\r\n\r\n"};
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(served.paths, (std::vector<std::string>{"/a", "/b+xyz", "/c", "/d"}));
    EXPECT_EQ(served.lines, (std::vector<std::string>{"[web 7] 192.0.2.7 GET /a 200", "[web 7] 192.0.2.7 POST /b 200",
                                                      "[web 7] 192.0.2.7 GET /c 200", "[web 7] 192.0.2.7 GET /d 200"}));
    const std::size_t a = stream.written.find("hi /a");
    const std::size_t d = stream.written.find("hi /d");
    EXPECT_TRUE(a != std::string::npos && d != std::string::npos && a < d);
    EXPECT_EQ(count(stream.written, "connection: keep-alive"), 4u);
    EXPECT_EQ(stream.read_timeout, 10s);
}

// Paths count from 0, so the hundredth request is /99. The 101st, /100, is already in the buffer
// but must not reach the handler, and the check on the last bytes shows that nothing was written
// after the closing answer.
TEST_F(Loop, HundredthAnswerClosesTheConnection) {
    std::string all;
    for (int i = 0; i < 101; ++i) {
        all += get(fmt::format("/{}", i));
    }
    stream.chunks = {all};
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(served.paths.size(), 100u);
    EXPECT_EQ(count(stream.written, "connection: keep-alive"), 99u);
    EXPECT_EQ(count(stream.written, "connection: close"), 1u);
    EXPECT_TRUE(stream.written.ends_with("connection: close\r\n\r\nhi /99"));
}

// In both halves a second request is already waiting and must be ignored. First the client asks
// for the close; then the client would keep the connection, but the caller passed false for
// keep_alive_allowed, and the answer has to say "close" as well.
TEST_F(Loop, ClientCloseAndPortWithoutKeepAliveEndAfterOneAnswer) {
    stream.chunks = {get("/a", "Connection: close\r\n") + get("/b")};
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(served.paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(count(stream.written, "connection: close"), 1u);

    ScriptedStream other{clock};
    other.chunks = {get("/a") + get("/b")};
    Served second;
    ASSERT_TRUE(serve_requests("http", 1, other, peer(), false, second.handler(), second.log(), clock).has_value());
    EXPECT_EQ(second.paths, std::vector<std::string>{"/a"});
    EXPECT_THAT(other.written, HasSubstr("connection: close\r\n"));
}

TEST_F(Loop, HeadGetsTheLengthWithoutTheBody) {
    stream.chunks = {"HEAD /icon HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"};
    ASSERT_TRUE(run().has_value());
    EXPECT_THAT(stream.written, HasSubstr("content-length: 8\r\n"));
    EXPECT_TRUE(stream.written.ends_with("\r\n\r\n"));
    EXPECT_EQ(served.lines, std::vector<std::string>{"[web 7] 192.0.2.7 HEAD /icon 200"});
}

// The path has 100 characters, the slash and 99 times "p", and is logged as the slash and 79 of
// them. The query is left out of the line, so values passed in it do not end up in the log. The
// 404 shows that the handler's status is the one logged.
TEST_F(Loop, LogShowsTheFirst80CharactersOfThePathOnly) {
    const std::string path = "/" + std::string(99, 'p');
    stream.chunks = {get(path + "?secret=1", "Connection: close\r\n")};
    ASSERT_TRUE(run(true, 404).has_value());
    EXPECT_EQ(served.lines, std::vector<std::string>{fmt::format("[web 7] 192.0.2.7 GET {} 404", path.substr(0, 80))});
}

// One header line ends in LF without CR. The handler is not called, and the valid request behind
// it gets no answer, since after a malformed request it is not certain where the next one begins.
// The trailing space in the final count restricts it to status lines.
TEST_F(Loop, MalformedRequestGetsOneSecuredAnswerAndTheConnectionEnds) {
    stream.chunks = {"GET / HTTP/1.1\r\nHost: h\n\r\n" + get("/after")};
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(served.paths.empty());
    EXPECT_EQ(served.lines, std::vector<std::string>{"[web 7] 192.0.2.7: bad request: bare LF"});
    EXPECT_TRUE(stream.written.starts_with("HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\n"));
    for (const auto& [name, value] : kSecurityHeaders) {
        EXPECT_THAT(stream.written, HasSubstr(fmt::format("{}: {}\r\n", name, value)));
    }
    EXPECT_THAT(stream.written, HasSubstr("cache-control: no-store\r\n"));
    EXPECT_TRUE(stream.written.ends_with("connection: close\r\n\r\nBad request.\n"));
    EXPECT_EQ(count(stream.written, "HTTP/1.1 "), 1u);
}

TEST_F(Loop, ErrorStatusesReachTheClient) {
    stream.chunks = {"GET /" + std::string(2048, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n"};
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(stream.written.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_EQ(served.lines, std::vector<std::string>{"[web 7] 192.0.2.7: request head too large"});
}

// The stall of 7 s is below the 20 s allowed for the request, so it is the read's time-out that
// ends the connection here, not the deadline.
TEST_F(Loop, SilentClientIsDroppedWithoutAnswer) {
    stream.chunks = {"GET / HTTP/1.1\r\n"};
    stream.stall = 7s;
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(stream.written.empty());
    EXPECT_TRUE(served.lines.empty());
    // The first read gets the bytes; the second times out, which ends the connection.
    EXPECT_EQ(stream.reads, 2);
    ASSERT_FALSE(stream.deadlines.empty());
    // The stall has moved the shared clock on by 7 s, so taking 7 s off gives the time when the
    // request began. The first deadline must be 20 s after that.
    EXPECT_EQ(stream.deadlines.front(), clock.now() - 7s + 20s);
}

// A client that keeps trickling bytes, each read returning before its time-out, is still cut
// off once 20 seconds have passed since the request began.
class TricklingStream final : public TimedStream {
public:
    explicit TricklingStream(FakeClock clock) : clock_(std::move(clock)) {}
    int reads = 0;
    std::string written;
    // Each read costs 3 s and delivers a single "a", never a line end, so the request cannot
    // become complete and no read fails. Only a limit on the total time can end the loop.
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        ++reads;
        clock_.advance(3s);
        buffer[0] = 'a';
        return 1;
    }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes.size();
    }
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration>, std::optional<Duration>) override { return {}; }
    // Ignores the deadline on purpose of the test: the loop has to compare the clock with its own
    // limit between reads, without help from the stream.
    void set_deadline(std::optional<Instant>) override {}

private:
    FakeClock clock_;
};

// Six reads make 18 s, which is still within the limit, so the loop has to go on to a seventh.
// Since the stream has no end, a loop without the limit would not return at all.
TEST(LoopDeadline, TricklingClientIsCutOffAfterTwentySeconds) {
    FakeClock clock;
    TricklingStream stream{clock};
    Served served;
    ASSERT_TRUE(serve_requests("web", 1, stream, peer(), true, served.handler(), served.log(), clock).has_value());
    // 3 s a byte: after the 7th read 21 s have passed, more than the 20 s allowed.
    EXPECT_EQ(stream.reads, 7);
    EXPECT_TRUE(stream.written.empty());
}

TEST_F(Loop, FailingTimeoutsAreTheOnlyError) {
    stream.fail_timeouts = true;
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "bad socket");
    EXPECT_EQ(stream.reads, 0);
}

// Over a real loopback connection: the service runs on its own thread, the test is the client.
class OverSocket : public ::testing::Test {
protected:
    // Puts the path and whether the peer is a loopback address into the page, which shows that the
    // client's address reaches the site. Its own x-content-type-options is there to be overridden.
    struct EchoSite final : RequestHandler {
        Response handle(const Request& request, const IpAddress& from) override {
            return Response::html(200, fmt::format("<p>{} {}</p>", request.path, from.is_loopback()))
                .with_header("x-content-type-options", "sniff-me");
        }
    };

    std::mutex mutex;
    std::vector<std::string> lines;
    Socket client;
    std::thread server;

    // Port 0 lets the system pick a free port. Connecting before accepting works in one thread
    // because the kernel completes the connection while it waits in the listener's queue. The peer
    // address is read before the socket is moved into the thread. Any earlier server thread must
    // have been joined, because assigning to a joinable std::thread ends the program. The 3 is the
    // connection number in the expected log lines.
    void start(std::shared_ptr<StreamService> service) {
        Socket listener = bind_tcp_listener(IpAddress::parse("127.0.0.1").value(), 0).value();
        const SocketAddress at = listener.local_address().value();
        client = connect_tcp(at).value();
        Socket accepted = accept_connection(listener).value();
        const SocketAddress from = accepted.peer_address().value();
        server = std::thread([service, from, socket = std::move(accepted)]() mutable {
            DeadlineStream stream(std::move(socket));
            service->serve(stream, from, 3);
        });
    }
    Logger log() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the test program. A failed assertion here leaves only this function, not the test
    // that called it.
    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything until the server closes (bounded by a generous time-out).
    std::string read_to_end() {
        (void)client.set_receive_timeout(std::chrono::microseconds(10s));
        std::string all;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
            // 0 is an orderly close; a negative result is a time-out or a reset. Both return what
            // has arrived so far, so a test that must tell them apart needs its own receive loop.
            if (got <= 0) {
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // The client is closed first so that a server thread still waiting in a read sees the end of
    // the stream; joining first could wait for its time-outs. The join is needed because
    // destroying a joinable thread ends the program, and the thread logs into this fixture.
    void TearDown() override {
        client.close();
        if (server.joinable()) {
            server.join();
        }
    }
};

TEST_F(OverSocket, WebsiteKeepsAliveForAHundredRequestsThenCloses) {
    start(std::make_shared<WebService>(std::make_shared<EchoSite>(), log()));
    std::string requests;
    for (int i = 1; i <= 100; ++i) {
        requests += get(fmt::format("/n{}", i));
    }
    send(requests);
    const std::string answers = read_to_end();
    // Joined before the log is examined, so that the line for the last answer is in.
    server.join();
    EXPECT_EQ(count(answers, "HTTP/1.1 200 OK\r\n"), 100u);
    EXPECT_EQ(count(answers, "connection: keep-alive\r\n"), 99u);
    EXPECT_THAT(answers, HasSubstr("connection: close\r\n\r\n<p>/n100 true</p>"));
    // The site's own x-content-type-options is replaced by the security header.
    EXPECT_EQ(count(answers, "x-content-type-options: nosniff\r\n"), 100u);
    EXPECT_EQ(count(answers, "sniff-me"), 0u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.back(), "[web 3] 127.0.0.1 GET /n100 200");
}

// The two answers take different ways out. The 301 carries x-content-type-options but no
// strict-transport-security, while the refusal of an unknown method passes through `secure` and
// has the full set. The first server thread is joined and the client closed before the second
// start.
TEST_F(OverSocket, RedirectPortClosesAfterOneAnswerAndSecuresItsRefusals) {
    start(std::make_shared<RedirectService>("https://example.test", std::nullopt, log()));
    send(get("/friends?m=x"));
    const std::string answer = read_to_end();
    server.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 301 Moved Permanently\r\nlocation: https://example.test/friends?m=x\r\n"
                                   "cache-control: no-store\r\nx-content-type-options: nosniff\r\ncontent-length: 0\r\n"
                                   "connection: close\r\n\r\n"));
    EXPECT_EQ(count(answer, "HTTP/1.1"), 1u);
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("strict-transport-security")));

    client.close();
    start(std::make_shared<RedirectService>("https://example.test", std::nullopt, log()));
    send("BREW / HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string refusal = read_to_end();
    server.join();
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_THAT(refusal, HasSubstr("strict-transport-security: max-age=63072000; includeSubDomains\r\n"));
    EXPECT_THAT(refusal, HasSubstr("content-security-policy: default-src 'none';"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"[http 3] 127.0.0.1 GET /friends 301",
                                               "[http 3] 127.0.0.1: method not allowed"}));
}

// A client that sends a whole over-long body before it reads gets the 413 and an orderly end
// of the stream, not a reset that would throw the answer away.
TEST_F(OverSocket, AnErrorAnswerEndsWithoutAReset) {
    start(std::make_shared<RedirectService>("https://example.test", std::nullopt, log()));
    // Over the 8 KiB limit, and within what the server reads away after its answer (64 KiB).
    const std::string body(60'000, 'b');
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\n";
    // The thread is joined before the first receive, so the client has sent all it can before it
    // looks at the answer. The loop copes with partial sends and gives up quietly on an error,
    // leaving the verdict to the receiving side. The lambda owns the bytes that `rest` points
    // into.
    std::thread sender([this, all = head + body] {
        std::string_view rest = all;
        while (!rest.empty()) {
            const ssize_t sent = ::send(client.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
    });
    sender.join();
    (void)client.set_receive_timeout(std::chrono::microseconds(10s));
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    int error = 0;
    while ((got = ::recv(client.fd(), buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    // errno is saved at once, because the join and the checks that follow may change it. `got` is
    // 0 after an orderly end and negative after a reset or a time-out.
    error = got < 0 ? errno : 0;
    server.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << answer;
    EXPECT_EQ(got, 0) << std::strerror(error);
}

// The blank line that ends the head is never sent, so the request stays incomplete. With 10 s per
// read and only 300 ms for the request, the deadline is what applies first.
TEST_F(OverSocket, SilentClientIsDroppedAtTheRequestDeadline) {
    start(std::make_shared<WebService>(std::make_shared<EchoSite>(), log(), ServeTimes{10s, 300ms}));
    send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(read_to_end(), "");
    server.join();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lines.empty());
}

// A real HTTP client (Python's http.client) against the website and redirect services behind
// plain listeners: connection reuse for 100 requests, the close on the 100th, HEAD of an asset,
// the redirect port's 301.
TEST(RealClient, PythonHttpClientAgreesWithTheLoop) {
    struct AssetSite final : RequestHandler {
        Response handle(const Request& request, const IpAddress&) override {
            if (auto asset = lookup(request.path)) {
                return *asset;
            }
            return Response::html(200, "<p>page</p>");
        }
    };
    const IpAddress loopback = IpAddress::parse("127.0.0.1").value();
    const Logger quiet = [](std::string_view) {};
    Socket web_listener = bind_tcp_listener(loopback, 0).value();
    Socket http_listener = bind_tcp_listener(loopback, 0).value();
    // The ports are read here because the listeners are moved into their threads below.
    const std::uint16_t web_port = web_listener.local_address().value().port;
    const std::uint16_t http_port = http_listener.local_address().value().port;
    // The listeners live as long as the test binary, like the server's.
    spawn_plain_listener("web", std::move(web_listener), ListenerLimits(8, 8),
                         std::make_shared<WebService>(std::make_shared<AssetSite>(), quiet))
        .detach();
    spawn_plain_listener("http", std::move(http_listener), ListenerLimits(8, 8),
                         std::make_shared<RedirectService>("https://example.test", std::nullopt, quiet))
        .detach();

    testing_support::TempDir dir;
    // http.client opens a new socket by itself after a "close", so the set of socket ids must hold
    // exactly one entry to prove that 100 requests shared a connection. After the hundredth answer
    // its socket is None, and the HEAD request opens a second connection. The GET that follows
    // would read garbage if the server had sent a body with the HEAD answer.
    const std::string script = R"(
import http.client, sys
web, redirect = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection('127.0.0.1', web, timeout=10)
sockets = set()
for i in range(1, 101):
    c.request('GET', '/page%d' % i)
    sockets.add(id(c.sock))
    r = c.getresponse()
    body = r.read()
    assert r.status == 200 and body == b'<p>page</p>', (i, r.status)
    want = 'close' if i == 100 else 'keep-alive'
    assert r.getheader('connection') == want, (i, r.getheader('connection'))
    assert r.getheader('cache-control') == 'no-store'
    assert r.getheader('strict-transport-security') == 'max-age=63072000; includeSubDomains'
assert len(sockets) == 1, sockets
assert c.sock is None  # closed after the 100th answer; the next request opens a new connection
c.request('HEAD', '/icon-512.png')
r = c.getresponse()
assert r.status == 200 and r.read() == b''
assert int(r.getheader('content-length')) > 1000 and r.getheader('content-type') == 'image/png'
assert r.getheader('cache-control') == 'public, max-age=86400'
c.request('GET', '/icon-512.png')
r = c.getresponse()
png = r.read()
assert png[:8] == b'\x89PNG\r\n\x1a\n' and len(png) == int(r.getheader('content-length'))
d = http.client.HTTPConnection('127.0.0.1', redirect, timeout=10)
d.request('GET', '/friends?m=x')
r = d.getresponse()
r.read()
assert r.status == 301 and r.getheader('location') == 'https://example.test/friends?m=x'
assert r.getheader('connection') == 'close' and r.getheader('x-content-type-options') == 'nosniff'
print('all good')
)";
    std::ofstream(dir / "client.py") << script;
    const std::string command = fmt::format("python3 {} {} {} > {} 2>&1", (dir / "client.py").string(), web_port,
                                            http_port, (dir / "out.txt").string());
    const int status = std::system(command.c_str());
    const std::string text = read_limited(dir / "out.txt", 65536).value_or(std::nullopt).value_or("");
    EXPECT_EQ(status, 0) << text;
    EXPECT_THAT(text, HasSubstr("all good"));
}

}  // namespace
}  // namespace web
