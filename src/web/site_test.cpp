/*
 * Runs the web site object through whole requests and checks the status, headers, cookies, body
 * and log lines that come back. Most tests use the SiteTest fixture: its get and post work on a
 * Browser, which carries the session and anonymous cookies from one call to the next, while direct
 * calls to site_->handle send exactly the headers and body a test wants. The site takes its
 * services when it is built, so a test that swaps status_, metrics_ or bans_ must call build_site
 * before its first request. Time stands still unless a test moves clock_ or wall_, which makes
 * expiry, bans and the change limit exact to the second.
 */
#include "web/site.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/text_file.hpp"
#include "web/site_test_support.hpp"

namespace web {
namespace {

using testing_site::Browser;
using testing_site::csrf_of;
using testing_site::encode_form;
using testing_site::kPeer;
using testing_site::SiteTest;
using ::testing::HasSubstr;
using ::testing::Not;

// A response can carry several set-cookie headers, so this collects them all in the order they
// were added; some tests rely on that order. The name is compared exactly, in lower case.
std::vector<std::string> set_cookies(const Response& response) {
    std::vector<std::string> out;
    for (const auto& [name, value] : response.headers()) {
        if (name == "set-cookie") {
            out.push_back(value);
        }
    }
    return out;
}

TEST(SiteOrigin, AcceptsOnlyHttpsHostAndPort) {
    struct Case {
        std::string_view origin;
        // Empty means that Site::create must refuse the origin.
        std::optional<std::string_view> host;
    };
    const Case cases[] = {
        {"https://valdrome.test", "valdrome.test"},
        {"https://Valdrome.TEST:8443", "valdrome.test:8443"},
        {"https://valdrome.test:443", "valdrome.test"},  // the default port, as browsers drop it
        {"https://[::1]", std::nullopt},
        {"https://", std::nullopt},
        {"http://valdrome.test", std::nullopt},
        {"HTTPS://valdrome.test", std::nullopt},
        {"https://valdrome.test/", std::nullopt},
        {"https://valdrome.test/path", std::nullopt},
        {"https://user@valdrome.test", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeEntropy entropy;
        // Empty services are enough here, because the origin is judged without any store.
        auto site = Site::create(c.origin, SiteServices{}, entropy.boxed());
        if (c.host) {
            ASSERT_TRUE(site.has_value()) << c.origin;
            EXPECT_EQ((*site)->host(), *c.host);
            EXPECT_EQ((*site)->origin(), fmt::format("https://{}", *c.host));
        } else {
            ASSERT_FALSE(site.has_value()) << c.origin;
            EXPECT_EQ(site.error(), "the web origin must be https://HOST[:PORT], without a path");
        }
    }
}

// The origin is valid, so the failure can only come from the random source. Its text must arrive
// unchanged as the error of Site::create.
TEST(SiteOrigin, FailingRandomSourceFailsWithItsText) {
    FakeEntropy entropy;
    // Must be queued before create, which draws its random bytes while it builds the site.
    entropy.fail_next(IoError{IoKind::Other, "no randomness"});
    auto site = Site::create("https://valdrome.test", SiteServices{}, entropy.boxed());
    ASSERT_FALSE(site.has_value());
    EXPECT_EQ(site.error(), "no randomness");
}

// The lookup splits the header at semicolons and each piece at its first "=", so "b=x=y" gives
// "x=y". Names are compared whole and with case, a piece without "=" has no value, and the first
// of two equal names wins.
TEST(Cookie, FindsTheNamedValue) {
    EXPECT_EQ(cookie("a=1; b=2", "b"), "2");
    EXPECT_EQ(cookie("a=1;b=2", "b"), "2");
    EXPECT_EQ(cookie(" b = 3 ; b=4", "b"), "4");  // the first piece's name is "b ", with its blank
    EXPECT_EQ(cookie("b=\"quoted\"", "b"), "quoted");
    EXPECT_EQ(cookie("b=x=y", "b"), "x=y");
    EXPECT_EQ(cookie("bb=1; b=2", "b"), "2");
    EXPECT_EQ(cookie("B=1", "b"), std::nullopt);
    EXPECT_EQ(cookie("b", "b"), std::nullopt);
    EXPECT_EQ(cookie("", "b"), std::nullopt);
    EXPECT_EQ(cookie("b=1; b=2", "b"), "1");
    // "b=1; x=" is 7 characters, so this header has 7 + 4096 = 4103 and is over the limit. An
    // overlong header is ignored as a whole, even though the wanted cookie stands at its very
    // start; 7 + 4089 = 4096 is still read.
    const std::string long_header = "b=1; x=" + std::string(4096, 'x');
    EXPECT_EQ(cookie(long_header, "b"), std::nullopt);
    EXPECT_EQ(cookie(std::string("b=1; x=") + std::string(4089, 'x'), "b"), "1");  // 4096 bytes exactly
}

// Checks that the host is matched without regard to case and that port 443 counts as no port.
// Another port, another name or no host header at all gets 421.
TEST_F(SiteTest, HostMustBeTheSitesOwn) {
    struct Case {
        std::optional<std::string> host;
        std::uint16_t status;
    };
    const Case cases[] = {{"valdrome.test", 200}, {"valdrome.test:443", 200}, {"VALDROME.Test", 200},
                          {"valdrome.test:8443", 421}, {"other.test", 421}, {std::nullopt, 421}};
    for (const auto& c : cases) {
        // Built by hand and not with request(), so that the host under test is the only header.
        Request r;
        r.path = "/";
        if (c.host) {
            r.headers.emplace_back("host", *c.host);
        }
        const Response response = site_->handle(r, kPeer);
        EXPECT_EQ(response.status(), c.status) << c.host.value_or("(none)");
        if (c.status == 421) {
            EXPECT_EQ(response.body(), "This server answers only for its own name.\n");
            // A request under a foreign name must leave no cookie behind, not even the anonymous
            // one that a first visit to "/" normally sets.
            EXPECT_TRUE(set_cookies(response).empty());
        }
    }
}

TEST_F(SiteTest, OriginWithDefaultPortAcceptsBrowsersHostAndOrigin) {
    // The configured origin names the port while browsers leave it out. If the site kept ":443"
    // for its comparisons, the page would answer 421 and the form would be refused with 403.
    build_site("https://valdrome.test:443");
    Browser browser;
    const Response page = get("/login", browser);
    EXPECT_EQ(page.status(), 200);
    const Response posted = post("/login", browser, {{"name", "nobody"}, {"password", "x"}}, "/login");
    EXPECT_EQ(posted.status(), 401);  // checked as a login, not refused as an expired form
}

// The request carries a session cookie but no anonymous one, so an ordinary page would answer it
// with at least one set-cookie header. Getting none shows that the asset was served before the
// cookies were looked at.
TEST_F(SiteTest, AssetsComeBeforeSessionWork) {
    Request r = request(Method::Get, "/robots.txt");
    r.headers.emplace_back("cookie", "__Host-session=" + std::string(64, 'a'));
    const Response response = site_->handle(r, kPeer);
    EXPECT_EQ(response.status(), 200);
    EXPECT_TRUE(set_cookies(response).empty());
    // Only GET and HEAD reach the assets; a POST meets the form checks like any other.
    r.method = Method::Post;
    ::testing::internal::CaptureStderr();
    // The request has neither a form content type nor a token, so it is refused with 403 instead
    // of getting the file. The capture around it only keeps the refusal's log line out of the test
    // output.
    EXPECT_EQ(site_->handle(r, kPeer).status(), 403);
    ::testing::internal::GetCapturedStderr();
}

// The status is for anyone and any cache: JSON with the counts, no cookie, and the home page
// shows the same counts under its lead text.
TEST_F(SiteTest, StatusIsServedWithoutCookiesAndTheHomePageShowsItsLine) {
    // The counter below holds this variable by reference, so changing it later changes what the
    // running site reports, without another build_site.
    std::size_t players = 2;
    status_ = std::make_shared<ServerStatus>([&players] { return players; }, [] { return std::size_t{1}; },
                                             std::make_shared<FakeClock>(clock_), "9.9.9");
    build_site();
    Request r = request(Method::Get, "/status.json");
    r.headers.emplace_back("cookie", "__Host-session=" + std::string(64, 'a'));
    const Response status = secure(site_->handle(r, kPeer));
    EXPECT_EQ(status.status(), 200);
    // The uptime is exactly 0 because the status has its own copy of the fake clock, which nothing
    // moves.
    EXPECT_EQ(status.body(), R"({"players_online":2,"games_open":1,"version":"9.9.9","uptime_seconds":0})");
    EXPECT_EQ(status.header("content-type"), "application/json");
    // A shared cache may repeat an answer for up to 15 seconds, so the counts seen from outside
    // can lag by that much.
    EXPECT_EQ(status.header("cache-control"), "public, max-age=15");
    // Lets scripts on other sites read the counts.
    EXPECT_EQ(status.header("access-control-allow-origin"), "*");
    EXPECT_TRUE(set_cookies(status).empty());

    Browser browser;
    EXPECT_THAT(get("/", browser).body(), HasSubstr("</p><p class=\"status\">2 players online · 1 games open</p>"));
    // Zero players must still show the line, and the new number must appear on the very next page:
    // the home page asks for the counts on each request.
    players = 0;
    EXPECT_THAT(get("/", browser).body(), HasSubstr("0 players online · 1 games open"));
}

// The status is an optional service. Without it the address is an ordinary 404 and the home page
// leaves the line out instead of showing zeros.
TEST_F(SiteTest, WithoutAStatusThereIsNoStatusPageAndNoLine) {
    Browser browser;
    EXPECT_EQ(get("/status.json", browser).status(), 404);
    EXPECT_THAT(get("/", browser).body(), Not(HasSubstr("players online")));
}

// Requests count under their route, so that made-up paths cannot make new series.
TEST_F(SiteTest, RequestsAreCountedByRouteAndStatus) {
    // Has to be in place before build_site, or the requests below would not be counted here.
    metrics_ = std::make_shared<Metrics>(std::make_shared<FakeClock>(clock_));
    build_site();
    Browser browser;
    get("/", browser);
    get("/login", browser);
    get("/robots.txt", browser);
    get("/no/such/page/1", browser);
    get("/no/such/page/2", browser);
    // This asks for "/" under a foreign name. It must count as "wrong_host", which is why the
    // count for "/" stays at 1 below although "/" was asked for twice.
    Request wrong = request(Method::Get, "/");
    wrong.headers = {{"host", "other.test"}};
    site_->handle(wrong, kPeer);
    const std::string text = metrics_->exposition();
    EXPECT_THAT(text, HasSubstr("valdrome_web_requests_total{route=\"/\",status=\"200\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("valdrome_web_requests_total{route=\"/login\",status=\"200\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("valdrome_web_requests_total{route=\"asset\",status=\"200\"} 1\n"));
    // The two made-up paths share one series, so its count is 2.
    EXPECT_THAT(text, HasSubstr("valdrome_web_requests_total{route=\"not_found\",status=\"404\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("valdrome_web_requests_total{route=\"wrong_host\",status=\"421\"} 1\n"));
    EXPECT_THAT(text, Not(HasSubstr("/no/such")));
}

// The second visit sends the cookie back, so the site has no reason to set it again. A new id on
// each page would make the tokens of forms already open stale, since they are bound to it.
TEST_F(SiteTest, VisitorGetsAnAnonymousCookieOnce) {
    Browser browser;
    const Response first = get("/", browser);
    ASSERT_EQ(set_cookies(first).size(), 1u);
    // The __Host- prefix makes browsers demand Secure and Path=/ and forbids a Domain attribute,
    // so dropping either attribute would make them reject the cookie. The 64 hex digits stand for
    // 32 bytes.
    EXPECT_THAT(set_cookies(first)[0], ::testing::MatchesRegex(
                                           "__Host-anon=[0-9a-f]{64}; Path=/; Secure; HttpOnly; SameSite=Strict"));
    EXPECT_TRUE(set_cookies(get("/", browser)).empty());
}

TEST_F(SiteTest, FailingRandomSourceGivesTheZeroAnonymousId) {
    // Queued after the fixture has built its site, so the failure hits the draw of the visitor's
    // id and not the one made while building.
    entropy_.fail_next(IoError{IoKind::Other, "gone"});
    Browser browser;
    get("/", browser);
    EXPECT_EQ(browser.anon, std::string(64, '0'));
}

// A session value of the wrong length is passed over as if no cookie had been sent, while one of
// 64 characters that opens no session is cleared in the browser.
TEST_F(SiteTest, SessionCookieShapes) {
    // One character short for the session, and a well-formed anonymous id. The id spares the
    // visitor a new one, so the response has no reason to set any cookie.
    Browser short_cookie{std::string(63, 'a'), std::string(64, 'b')};
    EXPECT_TRUE(set_cookies(get("/", short_cookie)).empty());

    Request r = request(Method::Get, "/");
    r.headers.emplace_back("cookie", "__Host-session=" + std::string(64, 'A'));
    const auto cookies = set_cookies(site_->handle(r, kPeer));
    // One cookie to clear the dead session and one for the new anonymous id, since this request
    // brought none.
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], "__Host-session=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0");
    EXPECT_THAT(cookies[1], HasSubstr("__Host-anon="));
}

// The account is "Racer" and the login says "racer": names match without regard to case, and the
// greeting uses the spelling of the account.
TEST_F(SiteTest, LoginSetsTheSessionCookieAndClearsTheAnonymousOne) {
    make_account("Racer", "goodpassword");
    Browser browser;
    auto response = post("/login", browser, {{"name", "racer"}, {"password", "goodpassword"}}, "/login");
    ASSERT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("location"), "/friends");
    const auto cookies = set_cookies(response);
    ASSERT_EQ(cookies.size(), 2u);
    // 1209600 seconds are 14 days: 14 * 24 * 3600.
    EXPECT_THAT(cookies[0], ::testing::MatchesRegex("__Host-session=[0-9a-f]{64}; Path=/; Secure; HttpOnly; "
                                                    "SameSite=Lax; Max-Age=1209600"));
    // The anonymous cookie was set with SameSite=Strict and is cleared with Lax. That works
    // because browsers find the cookie to replace by its name, host and path, not by this
    // attribute.
    EXPECT_EQ(cookies[1], "__Host-anon=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0");
    EXPECT_EQ(sessions_->len(), 1u);
    const Response home = get("/", browser);
    EXPECT_THAT(home.body(), HasSubstr("Welcome back, <b>Racer</b>."));
}

TEST_F(SiteTest, ExpiredSessionIsClearedAndLogsOut) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // Moves the clock by exactly the lifetime, so this also fixes the boundary: a session has
    // already expired at its last second, not one second later.
    wall_->advance(MemoryLoginTokens::kSessionLifetime);
    const Response response = get("/account", browser);
    EXPECT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("location"), "/login?m=sign-in-first");
    // The Browser follows the clearing cookie in the response, so an empty value here shows that
    // it was sent.
    EXPECT_TRUE(browser.session.empty());
}

TEST_F(SiteTest, SuspendedPlayersSessionCountsForNothingWhileTheBanLasts) {
    const UserId user = make_account("Racer", "goodpassword");
    // The first round bans without an end, the second for 3600 seconds.
    for (const std::optional<std::uint64_t> until : {std::optional<std::uint64_t>(), std::optional(wall_->unix_seconds() + 3600)}) {
        Browser browser = logged_in("Racer", "goodpassword");
        // The first answer under the ban clears the browser's cookie, so the value is saved to
        // send the same session again later.
        const std::string kept = browser.session;
        ASSERT_TRUE(bans_->ban(Ban{user, wall_->unix_seconds(), until, "griefing"}).has_value());
        const Response account = get("/account", browser);
        EXPECT_EQ(account.status(), 303);
        EXPECT_EQ(account.header("location"), "/login?m=sign-in-first");
        EXPECT_THAT(set_cookies(account), ::testing::Contains("__Host-session=; Path=/; Secure; HttpOnly; "
                                                              "SameSite=Lax; Max-Age=0"));
        // Routed as a visitor's (a player would get 404 here), and the home page greets nobody.
        Browser replay{kept, ""};
        EXPECT_EQ(get("/friends/add", replay).header("location"), "/login?m=sign-in-first");
        // The request before this one cleared the cookie again, so it has to be put back.
        replay.session = kept;
        EXPECT_THAT(get("/", replay).body(), Not(HasSubstr("Welcome back")));
        // The session itself is left for the ban to end: once the ban is over, it logs in again.
        ASSERT_TRUE(LoginToken::from_hex(kept).has_value());
        // Asks the store directly, because the site's answers alone cannot tell a suspended
        // session from a deleted one.
        EXPECT_EQ(sessions_->owner(*LoginToken::from_hex(kept), wall_->unix_seconds()), user);
        if (until) {
            wall_->set(*until);  // a ban is in force strictly before its end
            Browser after{kept, ""};
            EXPECT_EQ(get("/account", after).status(), 200);
        }
        // The ban of the first round has no end and would otherwise still be in force in the
        // second.
        ASSERT_TRUE(bans_->unban(user).has_value());
    }
}

// The ban store is optional as well. Without it sessions work as usual and suspension() answers
// with nothing instead of failing.
TEST_F(SiteTest, WithoutABanStoreNobodyIsSuspended) {
    bans_.reset();
    build_site();
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    EXPECT_EQ(get("/account", browser).status(), 200);
    EXPECT_EQ(site_->suspension(UserId{1}), std::nullopt);
}

// One POST to /login. The headers are added to those that request() sets, and the reason is the
// text that must end the log line of a refusal.
struct PostCase {
    std::string_view label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // "{csrf}" is replaced by the right token
    std::optional<std::string_view> reason;  // nothing: accepted
};

// Each refused case breaks one rule and keeps the others, so the logged reason shows which check
// stopped it. A new case should do the same, or its reason will depend on the order of the checks.
TEST_F(SiteTest, PostChecksRefuseCrossSiteAndStaleForms) {
    Browser browser;
    const std::string token = csrf_of(get("/login", browser).body());
    ASSERT_EQ(token.size(), 64u);
    // The token is joined in here, so the bodies in the table are sent as they stand.
    const std::string good = "name=nobody&password=x&csrf=" + token;
    const std::string form_type = "application/x-www-form-urlencoded";
    // A request with neither origin nor sec-fetch-site is let in on its token alone. Two origin
    // headers are refused even though both are right. "13 fields" is the 3 of the good body plus
    // 10 more, and "short token" is the right token without its first character.
    const std::vector<PostCase> cases = {
        {"same origin", {{"origin", "https://valdrome.test"}, {"content-type", form_type}}, good, std::nullopt},
        {"origin in capitals", {{"origin", "HTTPS://VALDROME.TEST"}, {"content-type", form_type}}, good, std::nullopt},
        {"neither header", {{"content-type", form_type}}, good, std::nullopt},
        {"same-origin fetch", {{"sec-fetch-site", "same-origin"}, {"content-type", form_type}}, good, std::nullopt},
        {"charset parameter", {{"content-type", "Application/X-WWW-Form-Urlencoded ; charset=UTF-8"}}, good,
         std::nullopt},
        {"two origins", {{"origin", "https://valdrome.test"}, {"origin", "https://valdrome.test"},
                         {"content-type", form_type}}, good, "cross-origin"},
        {"other site", {{"origin", "https://evil.test"}, {"content-type", form_type}}, good, "cross-origin"},
        {"origin null", {{"origin", "null"}, {"content-type", form_type}}, good, "cross-origin"},
        {"cross-site fetch", {{"sec-fetch-site", "cross-site"}, {"content-type", form_type}}, good, "cross-origin"},
        {"multipart", {{"content-type", "multipart/form-data; boundary=x"}}, good, "not a form"},
        {"no type", {}, good, "not a form"},
        {"13 fields", {{"content-type", form_type}}, good + "&a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10",
         "malformed form"},
        {"duplicate", {{"content-type", form_type}}, good + "&name=again", "malformed form"},
        {"bad utf-8", {{"content-type", form_type}}, good + "&x=%FF", "malformed form"},
        {"no token", {{"content-type", form_type}}, "name=nobody&password=x", "bad CSRF token"},
        {"other token", {{"content-type", form_type}}, "name=nobody&password=x&csrf=" + std::string(64, '0'),
         "bad CSRF token"},
        {"short token", {{"content-type", form_type}}, "name=nobody&password=x&csrf=" + token.substr(1),
         "bad CSRF token"},
    };
    for (const auto& c : cases) {
        new_log_minute();  // each case's line whole, not as a repeat of the one before
        Request r = request(Method::Post, "/login", browser);
        for (const auto& header : c.headers) {
            r.headers.push_back(header);
        }
        r.body = c.body;
        ::testing::internal::CaptureStderr();
        const Response response = site_->handle(r, kPeer);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.reason) {
            EXPECT_EQ(response.status(), 401) << c.label;  // reached the login: wrong name or password
            EXPECT_THAT(err, Not(HasSubstr("refused"))) << c.label;
            continue;
        }
        EXPECT_EQ(response.status(), 403) << c.label;
        // The page is the same for each reason; only the log tells them apart.
        EXPECT_THAT(response.body(), HasSubstr("<h1>Form expired</h1><p>This form was out of date. Reload the page and "
                                             "try again.</p>"))
            << c.label;
        EXPECT_EQ(err, fmt::format("[web] security: POST /login from 203.0.113.7 refused: {}\n", *c.reason))
            << c.label;
    }
}

// A form token belongs to the visitor it was made for: to the anonymous id before login and to the
// session after it.
TEST_F(SiteTest, TokenOfAnotherVisitorOrOfTheOldSessionIsRefused) {
    make_account("Racer", "goodpassword");
    Browser one;
    Browser two;
    const std::string token_one = csrf_of(get("/login", one).body());
    get("/login", two);
    // Sends the cookies of the second browser with the token of the first. Name and password are
    // right, so only the token can be the cause of the 403.
    Request r = request(Method::Post, "/login", two);
    r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    r.body = "name=Racer&password=goodpassword&csrf=" + token_one;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(site_->handle(r, kPeer).status(), 403);
    ::testing::internal::GetCapturedStderr();

    // After logging in the anonymous token is stale: the binding is the session now.
    const std::string anon_token = csrf_of(get("/login", one).body());
    Browser logged = logged_in("Racer", "goodpassword");
    // The session cookie is valid, but the token was bound to an anonymous id, so even logging out
    // is refused.
    Request again = request(Method::Post, "/logout", logged);
    again.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    again.body = "csrf=" + anon_token;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(site_->handle(again, kPeer).status(), 403);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(SiteTest, RestartDrawsANewCsrfKey) {
    Browser browser;
    const std::string token = csrf_of(get("/login", browser).body());
    // The browser keeps its anonymous id, so the key drawn by the new site is the only thing that
    // changes. Forms open across a restart have to be loaded again.
    build_site();
    Request r = request(Method::Post, "/login", browser);
    r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    r.body = "name=nobody&password=x&csrf=" + token;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(site_->handle(r, kPeer).status(), 403);
    ::testing::internal::GetCapturedStderr();
}

// What one request gives a visitor and a logged-in player. A status of 0 skips the case for that
// role.
struct RouteCase {
    Method method;
    std::string_view path;
    std::uint16_t visitor;
    std::string_view visitor_location;  // for 303; the allow header for 405
    std::uint16_t player;
    std::string_view player_location;
};

TEST_F(SiteTest, EveryRouteForVisitorAndPlayer) {
    make_account("Racer", "goodpassword");
    const std::string_view sign_in = "/login?m=sign-in-first";
    // The order of decisions shows here. An unknown path is 404 for both roles; on a player's page
    // a visitor is stopped first, with 303 for GET and 403 for POST, and only a player gets as far
    // as the 405. Paths are compared with case, so "/Login" is unknown.
    std::vector<RouteCase> cases = {
        {Method::Get, "/", 200, "", 200, ""},
        {Method::Head, "/", 200, "", 200, ""},
        {Method::Get, "/login", 200, "", 303, "/friends"},
        {Method::Get, "/signup", 200, "", 303, "/friends"},
        {Method::Get, "/logout", 405, "POST", 405, "POST"},
        {Method::Get, "/account", 303, sign_in, 200, ""},
        {Method::Get, "/friends", 303, sign_in, 200, ""},
        {Method::Get, "/notifications", 303, sign_in, 200, ""},
        {Method::Get, "/nowhere", 404, "", 404, ""},
        {Method::Get, "/Login", 404, "", 404, ""},
        {Method::Post, "/", 405, "GET, HEAD", 405, "GET, HEAD"},
        {Method::Post, "/account", 403, "", 405, "GET, HEAD"},
        {Method::Post, "/friends", 403, "", 405, "GET, HEAD"},
        {Method::Post, "/notifications", 403, "", 405, "GET, HEAD"},
        {Method::Post, "/nowhere", 404, "", 404, ""},
        {Method::Post, "/logout", 303, "/login?m=logged-out", 303, "/login?m=logged-out"},
    };
    // This site has no notifications: the forms lead back to the page, the script's calls are
    // answered "no push".
    for (std::string_view action : {"/notifications/test", "/notifications/forget", "/notifications/settings"}) {
        // Addresses that only take forms have no page: a player's GET is a 404, while a visitor is
        // sent to log in before that shows.
        cases.push_back({Method::Get, action, 303, sign_in, 404, ""});
        cases.push_back({Method::Post, action, 403, "", 303, "/notifications"});
    }
    for (std::string_view action : {"/notifications/subscribe", "/notifications/unsubscribe"}) {
        cases.push_back({Method::Get, action, 303, sign_in, 404, ""});
        cases.push_back({Method::Post, action, 403, "", 0, ""});
    }
    // Without a name the friends' changes go back to the page with their notice.
    for (std::string_view action : {"/friends/add", "/friends/accept", "/friends/remove", "/friends/block",
                                    "/friends/unblock"}) {
        cases.push_back({Method::Get, action, 303, sign_in, 404, ""});
        cases.push_back({Method::Post, action, 403, "", 303,
                         action == "/friends/add" ? "/friends?m=bad-name" : "/friends?m=unchanged"});
    }
    for (std::string_view action : {"/account/password", "/account/recovery", "/account/everywhere"}) {
        cases.push_back({Method::Get, action, 303, sign_in, 404, ""});
        cases.push_back({Method::Post, action, 403, "", 0, ""});  // the player's answer is the page's
    }
    for (bool player : {false, true}) {
        for (const auto& c : cases) {
            const std::uint16_t expected = player ? c.player : c.visitor;
            if (expected == 0) {
                continue;
            }
            // A fresh login for each case, because a case such as POST /logout ends the session
            // and would turn the player into a visitor for the rest of the table.
            Browser browser = player ? logged_in("Racer", "goodpassword") : Browser{};
            Response response;
            if (c.method == Method::Post) {
                // post() sends a form that passes the form checks, so the status comes from the
                // route itself.
                response = post(std::string(c.path), browser, {});
            } else {
                response = site_->handle(request(c.method, std::string(c.path), browser), kPeer);
            }
            const std::string label = fmt::format("{} {} as {}", c.method == Method::Post ? "POST" : "GET", c.path,
                                                  player ? "player" : "visitor");
            EXPECT_EQ(response.status(), expected) << label;
            const std::string_view extra = player ? c.player_location : c.visitor_location;
            if (expected == 303) {
                EXPECT_EQ(response.header("location"), extra) << label;
                EXPECT_TRUE(response.body().empty()) << label;
            } else if (expected == 405) {
                EXPECT_EQ(response.header("allow"), extra) << label;
                EXPECT_THAT(response.body(), HasSubstr("<h1>Not allowed</h1>")) << label;
            } else if (expected == 404) {
                EXPECT_THAT(response.body(), HasSubstr("<h1>Wrong turn</h1><p>There is no page here. Head back to the "
                                                     "main road.</p>"))
                    << label;
            } else if (expected == 403) {
                // This is not the "Form expired" page that shares the status 403. The form passed
                // its checks and was refused only because nobody is logged in.
                EXPECT_THAT(response.body(), HasSubstr("<h1>Signed out</h1><p>Log in again, then try once more.</p>"))
                    << label;
            } else {
                EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8") << label;
            }
        }
    }
}

// A browser may hold a session cookie the server no longer knows, so logging out clears it without
// asking whether there was a session.
TEST_F(SiteTest, LogoutWithoutSessionStillClearsTheCookie) {
    Browser browser;
    const Response response = post("/logout", browser, {});
    EXPECT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("location"), "/login?m=logged-out");
    EXPECT_THAT(set_cookies(response),
                ::testing::Contains("__Host-session=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0"));
}

// Looks into the store, since clearing the cookie alone would leave a session that a copy of the
// cookie could still use.
TEST_F(SiteTest, LogoutEndsTheSessionInTheStore) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    EXPECT_EQ(sessions_->len(), 1u);
    post("/logout", browser, {});
    EXPECT_EQ(sessions_->len(), 0u);
}

// The player is told "logged out" only once the session is gone from the files: a session the
// disk still holds would come back after a crash. The browser's cookie is cleared either way.
TEST_F(SiteTest, LogoutThatCannotBeSavedIsNotReportedDone) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // Both files are read before they are broken, to prove afterwards that the failed removal
    // changed neither.
    const std::string snapshot = testing_support::read_text_file(dir_ / "web-sessions.txt");
    const std::string journal = testing_support::read_text_file(dir_ / "web-sessions.journal");
    // Puts a directory where the journal was, so that writing to it fails, and keeps the real
    // journal under the name "web-sessions.journal-aside".
    break_token_files("web-sessions");
    ::testing::internal::CaptureStderr();
    const Response response = post("/logout", browser, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status(), 500);
    EXPECT_THAT(response.body(), HasSubstr("<h1>Not done</h1><p>Something went wrong. Try again later.</p>"));
    EXPECT_THAT(set_cookies(response),
                ::testing::Contains("__Host-session=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0"));
    EXPECT_THAT(err, HasSubstr("[web] login token store error: " + (dir_ / "web-sessions.journal").string() +
                               ": Is a directory (os error 21)\n"));
    EXPECT_EQ(testing_support::read_text_file(dir_ / "web-sessions.txt"), snapshot);
    EXPECT_EQ(testing_support::read_text_file(dir_ / "web-sessions.journal-aside"), journal);
    mend_token_files("web-sessions");
    // The sessions a store opened from the files holds: what a crash now would bring back.
    const auto on_disk = [&] {
        auto opened = MemoryLoginTokens::open(dir_ / "web-sessions.txt", wall_->unix_seconds());
        EXPECT_TRUE(opened) << opened.error();
        return opened ? (*opened)->len() : 0u;
    };
    // The removal did not reach the disk, so the files still hold the old session. This is why the
    // player was not told that the logout was done.
    EXPECT_EQ(on_disk(), 1u);
    // Once the disk takes writes again, the next change writes the removal out.
    Browser other;
    // This browser has no session, so there is nothing to remove from the store and the answer is
    // the usual redirect. The login after it is the change that makes the store write.
    EXPECT_EQ(post("/logout", other, {}).status(), 303);
    logged_in("Racer", "goodpassword");
    // In memory the old session is gone too; had it stayed, the new login would make this 2.
    EXPECT_EQ(sessions_->len(), 1u);
    EXPECT_EQ(on_disk(), 1u);  // the new session alone: the old one's removal was written
}

TEST_F(SiteTest, ActionLimitAllowsThirtyThenOneEveryTenSeconds) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // One token serves for all the changes below, because it is bound to the session and not used
    // up.
    const std::string token = csrf_of(get("/", browser).body());
    const auto change = [&] {
        Request r = request(Method::Post, "/friends/add", browser);
        r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        r.body = "name=x&csrf=" + token;
        return site_->handle(r, kPeer);
    };
    for (int i = 0; i < 30; ++i) {
        // Only the limit matters here. Whether the change itself succeeds is left open, so any
        // status but 429 will do.
        ASSERT_NE(change().status(), 429) << i;
    }
    ::testing::internal::CaptureStderr();
    const Response refused = change();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused.status(), 429);
    EXPECT_THAT(refused.body(), HasSubstr("<h1>Slow down</h1><p>That was a lot of changes in a short time. Wait a "
                                        "minute and try again.</p>"));
    EXPECT_THAT(err, HasSubstr("[web] security: 203.0.113.7 (user 1) is changing too fast\n"));
    clock_.advance(std::chrono::seconds(9));
    // After 9 seconds nothing has come back yet. This refused try must not restart the wait, or
    // the change one second later, 10 seconds after the limit was reached, would fail as well.
    EXPECT_EQ(change().status(), 429);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_NE(change().status(), 429);
    // Ten seconds give back one change and not the whole thirty, so the second try is refused
    // again.
    EXPECT_EQ(change().status(), 429);
    // Logging in or out is not a change the limit counts.
    EXPECT_EQ(post("/logout", browser, {}).status(), 303);
}

TEST_F(SiteTest, MessagePagesEscapeAndCarryTheLayout) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    Visit visit;
    visit.csrf_binding = "a:x";
    const Response page = site_->message_page(visit, 500, "<Title>", "a & b");
    EXPECT_EQ(page.status(), 500);
    // message_page escapes its title and text itself, so callers pass plain text; text escaped
    // beforehand would show its entities to the reader.
    EXPECT_THAT(page.body(), HasSubstr("<section class=\"card narrow\"><h1>&lt;Title&gt;</h1><p>a &amp; b</p><p><a "
                                     "class=\"button\" href=\"/\">Home</a></p></section>"));
    // The title is used a second time in the head of the page and has to be escaped there too.
    EXPECT_THAT(page.body(), HasSubstr("<title>&lt;Title&gt; · Cindral Valdrome Online</title>"));
}

TEST_F(SiteTest, NavigationMarksTheCurrentItemAndTheLogOutForm) {
    make_account("Racer", "goodpassword");
    Browser visitor;
    const Response login = get("/login", visitor);
    EXPECT_THAT(login.body(), HasSubstr("<a href=\"/login\" aria-current=\"page\">Log in</a><a href=\"/signup\">Sign "
                                      "up</a>"));
    Browser browser = logged_in("Racer", "goodpassword");
    const Response account = get("/account", browser);
    // Only the item of the page being shown has aria-current; the others stay plain links.
    EXPECT_THAT(account.body(), HasSubstr("<a href=\"/friends\">Friends</a><a href=\"/notifications\">Notifications</a>"
                                        "<a href=\"/account\" aria-current=\"page\">Account</a>"));
    // Logging out has to be a form, because GET /logout answers 405 and a plain link would not
    // work.
    EXPECT_THAT(account.body(), HasSubstr("<form class=\"inline\" method=\"post\" action=\"/logout\">"));
    EXPECT_THAT(account.body(), HasSubstr("class=\"link\">Log out <span class=\"who\">Racer</span></button>"));
}

}  // namespace
}  // namespace web
