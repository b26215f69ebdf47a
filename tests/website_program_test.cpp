// The website over real HTTPS: the built server with a certificate made by openssl, checked by
// Python's http.client with a context that trusts only that certificate (tests/web/) and by
// curl; and the website and a scripted game client on one account.
// Loopback range: 127.0.10.* (each test its own server address, 127.0.10.1 to 127.0.10.20;
// tunnel proxies on 127.0.10.100, their TLS side from 127.0.10.101, game clients from
// 127.0.10.102, C++ browsers from 127.0.10.103).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include <fmt/format.h>

#include "login_tokens.hpp"
#include "client/lobby_client.hpp"
#include "support/command_run.hpp"
#include "support/process.hpp"
#include "support/server_watch.hpp"
#include "support/token_store_files.hpp"
#include "support/tunnel_proxy.hpp"
#include "support/web_client.hpp"
#include "testing/test_certificates.hpp"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const IpAddress kProxy = IpAddress::v4({127, 0, 10, 100});
const IpAddress kProxyFrom = IpAddress::v4({127, 0, 10, 101});
const IpAddress kGameClient = IpAddress::v4({127, 0, 10, 102});

// Fixture that gives each test its own temporary directory, server address and server process. A
// test either calls start or sets address_ and makes the certificate itself; checks, curl and
// state then read address_ and dir_, so they belong after that step. The tests judge the server
// from outside: by HTTP answers, by its standard output and error, and by the files it leaves in
// dir_.
class WebsiteTest : public ::testing::Test {
protected:
    // Brings up the whole website on 127.0.10.last and returns once it is listening. It returns
    // void because the ASSERT macros need that, and a failing one leaves this function only. Each
    // test passes a different last octet, so two tests never compete for ports 443, 80 and 21841
    // on one address.
    void start(std::uint8_t last, const std::vector<std::string>& extra = {}) {
        address_ = IpAddress::v4({127, 0, 10, last});
        // Made before the server starts, because its arguments name these files. The certificate
        // is issued for valdrome.test, the name used by curl and by the game client's TLS options,
        // and chain.pem doubles as the trust anchor for the clients.
        ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
        // The certificate paths are relative and rely on the directory handed to ServerProcess
        // below, while the ACME directory is given as a full path.
        std::vector<std::string> args = {"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem",
                                         "--tls-key", "key.pem", "--web-origin", "https://valdrome.test",
                                         "--acme-webroot", (dir_ / "acme").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ServerProcess>(args, dir_.path());
        // Requests sent before the listeners are up would be refused, so this waits for the
        // start-up line of the redirect listener. A server started without that listener never
        // prints the line, and so cannot be started through this function.
        ASSERT_TRUE(server_->wait_for_out("website redirect listening")) << server_->out() << server_->err();
    }

    // One check of tests/web/site_checks.py against this server.
    CommandRun checks(const std::string& check, const std::string& more = "") {
        // The command goes through a shell, which is why the paths stand in single quotes. The
        // text in more is appended as it is, so callers pass complete options such as "--name X
        // --password Y" and quote whatever the shell would interpret. Some checks give their
        // verdict as the exit status, others print fields that the tests read with json_field.
        return run_command(fmt::format("python3 '{}/tests/web/site_checks.py' {} --address {} --ca '{}' --acme '{}' {}",
                                       VALDROME_SOURCE_DIR, check, address_, (dir_ / "chain.pem").string(),
                                       (dir_ / "acme").string(), more));
    }

    CommandRun curl(const std::string& arguments) {
        // Both --resolve options map valdrome.test to this test's address, so no DNS is involved
        // while the Host header and the certificate check still use the real name. With -sS curl
        // prints errors but no progress bar, and the time limit keeps a hung server from blocking
        // the test. A connection or TLS failure shows as a status other than 0, whereas an HTTP
        // error such as 403 still gives 0.
        return run_command(fmt::format("curl -sS --max-time 20 --cacert '{}' --resolve valdrome.test:443:{} "
                                       "--resolve valdrome.test:80:{} {}",
                                       (dir_ / "chain.pem").string(), address_, address_, arguments));
    }

    std::string state(const std::string& name) const { return read_file(dir_ / name); }

    // Declared before server_, so it is destroyed after it: the directory outlives the process
    // object that works in it.
    TempDir dir_;
    IpAddress address_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(WebsiteTest, StartUpNamesTheWebsiteAndItsStores) {
    start(1);
    const std::string out = server_->out();
    // The temporary directory starts empty, so the count must be 0.
    EXPECT_THAT(out, HasSubstr("0 web sessions loaded from web-sessions.txt\n"));
    EXPECT_THAT(out, HasSubstr("website https://valdrome.test listening tcp/127.0.10.1:443 (HTTPS)\n"));
    EXPECT_THAT(out, HasSubstr(fmt::format("website redirect listening tcp/127.0.10.1:80 (HTTP to HTTPS, ACME "
                                           "challenges from {})\n",
                                           (dir_ / "acme").string())));
    // The sessions line comes before the listeners.
    EXPECT_LT(out.find("web sessions loaded"), out.find("TLS tunnel listening"));
}

TEST_F(WebsiteTest, EveryRouteForAVisitorAndAPlayer) {
    start(2);
    // The script's exit status carries the result. Its output matters only as the message of a
    // failed expectation.
    const CommandRun run = checks("routes");
    EXPECT_EQ(run.status, 0) << run.out << server_->err();
    // The request lines name service, connection, address, method, path and status.
    EXPECT_TRUE(std::regex_search(server_->out(), std::regex(R"(\[web \d+\] 127\.0\.0\.1 GET /account 200\n)")) ||
                std::regex_search(server_->out(), std::regex(R"(\[web \d+\] [0-9.]+ GET /account 200\n)")))
        << server_->out();
}

TEST_F(WebsiteTest, KeepAliveEndsAtTheHundredthAndPipelinedRequestsAreAnsweredInOrder) {
    start(3);
    const CommandRun run = checks("keep-alive");
    EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(WebsiteTest, BadRequestsOnBothPortsCarryTheSecurityHeaders) {
    start(4);
    const CommandRun run = checks("bad-requests");
    EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(WebsiteTest, RedirectPortAndAcmeChallenges) {
    start(5);
    const CommandRun run = checks("redirect");
    EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(WebsiteTest, RedirectPortZeroStartsNoRedirectListener) {
    // Set up by hand instead of with start, which would wait for a redirect line that this
    // configuration must not print. The wait below looks for the end of the HTTPS line instead.
    address_ = IpAddress::v4({127, 0, 10, 6});
    ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
    ServerProcess server({"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem", "--tls-key", "key.pem",
                          "--web-origin", "https://valdrome.test:443", "--web-redirect-port", "0"},
                         dir_.path());
    ASSERT_TRUE(server.wait_for_out("(HTTPS)\n")) << server.out() << server.err();
    // The default port is left out of the origin, as browsers leave it out of Host and Origin.
    EXPECT_THAT(server.out(), HasSubstr("website https://valdrome.test listening tcp/127.0.10.6:443 (HTTPS)\n"));
    EXPECT_THAT(server.out(), Not(HasSubstr("website redirect listening")));
    // The body is thrown away and -w prints the status code alone, so the whole output is exactly
    // "200".
    const CommandRun page = curl("-o /dev/null -w '%{http_code}' https://valdrome.test/login");
    EXPECT_EQ(page.out, "200");
    EXPECT_NE(curl("-o /dev/null http://valdrome.test/").status, 0);  // nothing listens on 80
}

TEST_F(WebsiteTest, CurlSeesTheHeadersAndCookiesOfAPage) {
    start(7);
    // With -i the status line and headers come before the body in the output. The expectations
    // include the closing \r\n, so a header with anything appended to its value fails.
    const CommandRun login = curl("-i https://valdrome.test/login");
    ASSERT_EQ(login.status, 0) << login.out;
    EXPECT_THAT(login.out, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(login.out, HasSubstr("content-type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(login.out, HasSubstr("cache-control: no-store\r\n"));
    EXPECT_THAT(login.out, HasSubstr("strict-transport-security: max-age=63072000; includeSubDomains\r\n"));
    EXPECT_THAT(login.out, HasSubstr("x-frame-options: DENY\r\n"));
    // 64 hex digits are 32 bytes. Browsers accept a cookie with the __Host- prefix only when it is
    // Secure, has Path=/ and names no Domain, so dropping or changing one of these attributes
    // would lose the cookie. The pattern also fixes their order.
    EXPECT_TRUE(std::regex_search(login.out, std::regex("set-cookie: __Host-anon=[0-9a-f]{64}; Path=/; Secure; "
                                                        "HttpOnly; SameSite=Strict\r\n")))
        << login.out;
    // With -I curl sends HEAD and prints only the headers. Unlike the log-in page, which is
    // no-store, the icon may be kept by shared caches for 86400 seconds, one day.
    const CommandRun head = curl("-I https://valdrome.test/icon-512.png");
    EXPECT_THAT(head.out, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head.out, HasSubstr("cache-control: public, max-age=86400\r\n"));
    // The query string must survive the move to HTTPS. The quotes keep the shell from treating the
    // question mark as a wildcard.
    const CommandRun redirect = curl("-i 'http://valdrome.test/friends?m=x'");
    EXPECT_THAT(redirect.out, HasSubstr("HTTP/1.1 301 Moved Permanently\r\n"));
    EXPECT_THAT(redirect.out, HasSubstr("location: https://valdrome.test/friends?m=x\r\n"));
    // A form posted from another site is refused with the form page.
    const CommandRun cross = curl("-i -H 'Origin: https://evil.test' --data 'name=a&password=b' https://valdrome.test/login");
    EXPECT_THAT(cross.out, HasSubstr("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(cross.out, HasSubstr("<h1>Form expired</h1>"));
    EXPECT_THAT(server_->err(), HasSubstr("[web] security: POST /login from 127.0.0.1 refused: cross-origin\n"));
    // Only TLS 1.3 is spoken.
    EXPECT_NE(curl("--tls-max 1.2 -o /dev/null https://valdrome.test/").status, 0);
}

TEST_F(WebsiteTest, SessionFileHoldsDigestsOnly) {
    start(8);
    const CommandRun signup = checks("signup", "--name FileRacer --password filepassword");
    // Either answer counts as a successful sign-up here: 200 for a page shown at once, 303 for a
    // redirect.
    ASSERT_EQ(json_field(signup.out, "status") == "200" || json_field(signup.out, "status") == "303", true)
        << signup.out;
    const CommandRun login = checks("login", "--name FileRacer --password filepassword");
    ASSERT_EQ(json_field(login.out, "status"), "303") << login.out;
    // The two new sessions are in the journal (the snapshot is written once it has grown).
    const std::string sessions = state("web-sessions.journal");
    // One journal line is a plus sign, the digest in 64 hex digits, the user ID and a number. The
    // ID is 1 because FileRacer is the first account in an empty store.
    const std::regex line("\\+ [0-9a-f]{64} 1 [0-9]+\n");
    std::size_t lines = 0;
    // Walks the journal one line at a time, each pass moving start just past the newline it found.
    // A last line without its newline stops the test, so a half-written entry is not accepted. One
    // sign-up and one log-in leave two lines: start goes from 0 to the second line, then to the
    // end of the text, and lines ends at 2.
    for (std::size_t start = 0; start < sessions.size(); ++lines) {
        const std::size_t end = sessions.find('\n', start);
        ASSERT_NE(end, std::string::npos) << sessions;
        EXPECT_TRUE(std::regex_match(sessions.substr(start, end + 1 - start), line)) << sessions;
        start = end + 1;
    }
    EXPECT_EQ(lines, 2u);
    // The file holds the digest of the session cookie's token, never the token.
    const std::string cookie = json_field(login.out, "session");
    // The cookie is parsed back into a token so that the test can compute the digest itself and
    // look for it in the journal, which shows that the stored digest really belongs to this
    // session.
    const auto token = LoginToken::from_hex(cookie);
    ASSERT_TRUE(token.has_value()) << login.out;
    EXPECT_THAT(sessions, HasSubstr(hex(token->hash().bytes) + " 1 "));
    EXPECT_THAT(sessions, Not(HasSubstr(cookie)));
    EXPECT_THAT(server_->out() + server_->err(), Not(HasSubstr(cookie)));
    EXPECT_THAT(server_->out() + server_->err(), Not(HasSubstr("filepassword")));
    struct stat info{};
    ASSERT_EQ(::stat((dir_ / "web-sessions.journal").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The server keeps at most eight web sessions a player: the ninth log-in logs the oldest
// browser out, and the files (the journal replayed over the snapshot) hold eight for the player.
TEST_F(WebsiteTest, TheNinthLogInLogsTheFirstBrowserOut) {
    WebClient::global_init();
    // The account is added with the server's own command before the server starts, and the
    // password reaches that command on standard input. The file is accounts.txt in the temporary
    // directory, the name the server uses when no other is given.
    const CommandRun added = run_command(fmt::format("printf '%s\\n' 'nine-password' | '{}' add-account Ninefold "
                                                     "--accounts '{}'",
                                                     VALDROME_SERVER_BINARY, (dir_ / "accounts.txt").string()));
    ASSERT_EQ(added.status, 0) << added.out;
    start(17);
    const IpAddress from = IpAddress::v4({127, 0, 10, 103});
    // Plays one browser logging in: the GET yields the anonymous cookie and the csrf value in the
    // page, and the POST must send both back. Each call uses a new WebClient, so each log-in
    // starts without the cookies of the one before. If no session cookie comes back the result is
    // an empty string, which the loop below rejects.
    const auto log_in = [&] {
        WebClient client(address_, from, dir_ / "chain.pem");
        const auto page = client.request("/login", "", std::nullopt);
        const auto anon = page.cookie("__Host-anon").value_or("");
        const auto answer = client.request("/login", "__Host-anon=" + anon,
                                           "name=Ninefold&password=nine-password&csrf=" + csrf_of(page.body));
        EXPECT_EQ(answer.status, 303) << answer.body;
        return answer.cookie("__Host-session").value_or("");
    };
    // Asks for a page that needs a session. Any status other than 200 counts as logged out.
    const auto logged_in = [&](const std::string& token) {
        WebClient client(address_, from, dir_ / "chain.pem");
        return client.request("/account", "__Host-session=" + token, std::nullopt).status == 200;
    };
    std::vector<std::string> tokens;
    // The tokens are kept in log-in order, so tokens[0] is the oldest session and tokens[8] the
    // ninth, the one that pushes the oldest out.
    for (int i = 0; i < 9; ++i) {
        tokens.push_back(log_in());
        ASSERT_FALSE(tokens.back().empty()) << i;
    }
    EXPECT_FALSE(logged_in(tokens[0]));
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        EXPECT_TRUE(logged_in(tokens[i])) << i;
    }
    const std::string sessions = token_store_text(dir_ / "web-sessions.txt");
    // Each session takes one line, so nine log-ins less the one dropped must leave eight newlines.
    // The two digest checks after it pin which one went: tokens[0] is gone and tokens[1], the next
    // oldest, is still there.
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 8) << sessions;
    EXPECT_THAT(sessions, Not(HasSubstr(session_digest(tokens[0]))));
    EXPECT_THAT(sessions, HasSubstr(session_digest(tokens[1])));
}

// A guesser hammering the log-in form from one address makes one line of each kind in the
// minute, not one a try: the server's journal is not filled by a few addresses.
TEST_F(WebsiteTest, ALogInFloodWritesOneLineOfEachKindAMinute) {
    WebClient::global_init();
    const CommandRun added = run_command(fmt::format("printf '%s\\n' 'flood-password' | '{}' add-account Flooded "
                                                     "--accounts '{}'",
                                                     VALDROME_SERVER_BINARY, (dir_ / "accounts.txt").string()));
    ASSERT_EQ(added.status, 0) << added.out;
    start(16);
    const IpAddress from = IpAddress::v4({127, 0, 10, 103});
    WebClient client(address_, from, dir_ / "chain.pem");
    const auto page = client.request("/login", "", std::nullopt);
    const std::string cookies = "__Host-anon=" + page.cookie("__Host-anon").value_or("");
    // One page's cookie and csrf value serve all 60 tries, so each try is a complete form and is
    // refused for its password or by the throttle, not as an expired form.
    const std::string form = "name=Flooded&password=wrong-password&csrf=" + csrf_of(page.body);
    for (int i = 0; i < 60; ++i) {
        // Only the arrival of an answer is checked, because the answer may change once the
        // throttle sets in partway through the loop.
        ASSERT_TRUE(client.request("/login", cookies, form).answered) << i;
    }
    // The log is read from another process, so the answers can arrive before its lines do. Waiting
    // for the throttle line, which comes after the first failure, makes the counts below
    // meaningful.
    ASSERT_TRUE(server_->wait_for_err("[web] security: login refused, throttled: Flooded from 127.0.10.103\n"))
        << server_->err();
    const std::string err = server_->err();
    EXPECT_EQ(occurrences(err, "[web] security: login failed: Flooded from 127.0.10.103\n"), 1u) << err;
    EXPECT_EQ(occurrences(err, "[web] security: login refused, throttled: Flooded from 127.0.10.103\n"), 1u) << err;
    // One failed line and one throttled line make two, so a total of 2 also rules out a security
    // line of a third kind.
    EXPECT_EQ(occurrences(err, "[web] security: "), 2u) << err;
}

TEST_F(WebsiteTest, StoresMustNotShareAFileOrATemporaryPath) {
    address_ = IpAddress::v4({127, 0, 10, 9});
    ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
    // This server is expected to refuse to start, so it is run to its end and judged by its exit
    // status and complete output. Replacing the extension turns both s.web and s.push into s.tmp,
    // and two stores writing through one temporary path could overwrite each other's data.
    const Outcome outcome = run_server({"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem",
                                        "--tls-key", "key.pem", "--web-origin", "https://valdrome.test",
                                        "--web-sessions", "s.web", "--push-subscriptions", "s.push"},
                                       std::nullopt, dir_.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "valdrome-server: the web sessions file s.web and the push subscriptions file s.push "
                           "would both be written through s.tmp: give each store a file of its own\n");
    // Nothing on standard output means that the refusal came before any start-up line, such as
    // those for loaded stores or listeners.
    EXPECT_EQ(outcome.out, "");
    // Only the friends file is named here. It collides with accounts.txt, the accounts file used
    // when no option names one, so the check must cover default names as well as given ones.
    const Outcome same = run_server({"serve", "--bind", address_.to_string(), "--friends", "accounts.txt"},
                                    std::nullopt, dir_.path());
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "valdrome-server: the accounts file accounts.txt and the friends file accounts.txt are the "
                        "same file: give each store a file of its own\n");
}

TEST_F(WebsiteTest, ACodeSomeoneElseMadeStopsWorkingWhenTheOwnerChangesThePassword) {
    start(15);
    const CommandRun signup = checks("signup", "--name Mend_Hal --password hal-web-pass1");
    ASSERT_EQ(json_field(signup.out, "status"), "200") << signup.out;
    // Someone who had the password makes a code of their own...
    const CommandRun theirs = checks("newcode", "--name Mend_Hal --password hal-web-pass1");
    ASSERT_EQ(json_field(theirs.out, "code").size(), 24u) << theirs.out;
    // ...and the owner, finding out, changes the password: the page shows the code that replaces it.
    const CommandRun change = checks("change", "--name Mend_Hal --password hal-web-pass1 --new hal-new-pass2");
    ASSERT_EQ(json_field(change.out, "status"), "200") << change.out;
    EXPECT_THAT(json_field(change.out, "notice"), HasSubstr("Your old recovery code no longer works.")) << change.out;
    const std::string mine = json_field(change.out, "code");
    ASSERT_EQ(mine.size(), 24u) << change.out;
    EXPECT_NE(mine, json_field(theirs.out, "code"));
    const CommandRun taken = checks("reset", fmt::format("--name Mend_Hal --code {} --new hal-took-pass3",
                                                         json_field(theirs.out, "code")));
    // The other person's code is tried before the owner's. A successful reset issues a new code,
    // so in the opposite order this refusal would not show that the password change had ended the
    // code.
    EXPECT_EQ(json_field(taken.out, "status"), "401") << taken.out;
    EXPECT_EQ(json_field(taken.out, "notice"), "Wrong name or recovery code.");
    const CommandRun reset = checks("reset", fmt::format("--name Mend_Hal --code {} --new hal-own-pass4", mine));
    EXPECT_EQ(json_field(reset.out, "status"), "200") << reset.out;
    // Neither the log nor the file holds the code.
    std::string bare = mine;
    std::erase(bare, '-');
    EXPECT_THAT(server_->out() + server_->err(), Not(HasSubstr(bare)));
    EXPECT_THAT(state("recovery-codes.txt"), Not(HasSubstr(bare)));
}

// The website and the game on one account.
class AcrossTheHalvesTest : public WebsiteTest {
protected:
    // Opens a new game connection through the tunnel and returns it after the handshake but before
    // any log-in, so the caller chooses sign-up, password or token. When a step fails it records a
    // test failure and returns nothing.
    std::optional<LobbyClient> game_client() {
        // The proxy is created on first use because it needs the address and certificate that
        // start sets up. Later calls in the same test share it, so its count covers every game
        // connection of that test.
        if (!proxy_) {
            proxy_ = std::make_unique<TunnelProxy>(SocketAddress{address_, 21841}, 10901, kProxy, kProxyFrom,
                                                   game_client::TlsOptions{"valdrome.test", dir_ / "chain.pem"});
        }
        auto client = LobbyClient::connect(proxy_->address(), kGameClient);
        if (!client) {
            ADD_FAILURE() << "no lobby through the tunnel: " << client.error().text;
            return std::nullopt;
        }
        if (!client->handshake()) {
            ADD_FAILURE() << "handshake: " << client->end_reason();
            return std::nullopt;
        }
        return std::move(*client);
    }

    // The game's login: the token it saves when the password was right, nothing when refused.
    std::optional<std::string> game_login(std::string_view name, std::string_view password) {
        // Each log-in gets its own connection. A connection that cannot be made also yields
        // nothing, but game_client has then already recorded a failure, so a test that expects a
        // refusal does not pass because of it.
        auto client = game_client();
        if (!client) {
            return std::nullopt;
        }
        const auto auth = client->log_in(name, password);
        if (!auth || !auth->code.is_zero()) {
            return std::nullopt;
        }
        return field_of(*auth, "TOKEN");
    }

    bool game_token_login(std::string_view token) {
        auto client = game_client();
        if (!client) {
            return false;
        }
        const auto auth = client->log_in_with_token(token);
        return auth && auth->code.is_zero();
    }

    // As a member of the derived class it is destroyed before server_ and dir_, so the proxy goes
    // away while the server it connects to still exists.
    std::unique_ptr<TunnelProxy> proxy_;
};

TEST_F(AcrossTheHalvesTest, WebsiteAccountPlaysInTheGameAndItsPasswordChangeEndsTheGamesLogIns) {
    start(10);
    const CommandRun signup = checks("signup", "--name Web_Cy --password cy-web-pass1");
    ASSERT_THAT(json_field(signup.out, "status"), ::testing::AnyOf("200", "303")) << signup.out;
    EXPECT_THAT(server_->err(), HasSubstr("[web] account Web_Cy (user 1) created from 127.0.0.1\n"));

    // The lower-case spelling is deliberate: the account was created as Web_Cy, and the game must
    // find it whatever the case of the letters.
    const auto token = game_login("web_cy", "cy-web-pass1");
    ASSERT_TRUE(token.has_value()) << "the website's account does not log in from the game";
    ASSERT_TRUE(game_token_login(*token));
    // This token is not used until the password has changed. Its refusal afterwards can therefore
    // be put down to the change and not to an earlier use of the token.
    const auto second_token = game_login("Web_Cy", "cy-web-pass1");
    ASSERT_TRUE(second_token.has_value());

    const CommandRun change = checks("change", "--name Web_Cy --password cy-web-pass1 --new cy-new-pass2");
    EXPECT_EQ(json_field(change.out, "status"), "200") << change.out;  // the new recovery code's page
    EXPECT_EQ(json_field(change.out, "code").size(), 24u) << change.out;
    EXPECT_THAT(server_->err(), HasSubstr("[web] security: password changed: Web_Cy from 127.0.0.1\n"));

    EXPECT_FALSE(game_token_login(*second_token)) << "a saved log-in survived the password change";
    EXPECT_FALSE(game_login("Web_Cy", "cy-web-pass1").has_value());
    EXPECT_TRUE(game_login("Web_Cy", "cy-new-pass2").has_value());
    // Six game connections were made by this point, three before the password change and three
    // after it, and the proxy must have carried at least five of them.
    EXPECT_TRUE(proxy_->tunnelled() >= 5);
}

TEST_F(AcrossTheHalvesTest, GamesAccountLogsInOnTheWebsite) {
    start(11);
    auto client = game_client();
    ASSERT_TRUE(client);
    const auto created = client->sign_up("Game_Dee", "dee-game-pass1");
    ASSERT_TRUE(created && created->code.is_zero()) << client->end_reason();
    const CommandRun login = checks("login", "--name Game_Dee --password dee-game-pass1");
    EXPECT_EQ(json_field(login.out, "status"), "303") << login.out;
    EXPECT_EQ(json_field(login.out, "location"), "/friends") << login.out;
    // The password differs from the right one only in its last character, so the 401 shows that
    // the whole password is compared.
    const CommandRun wrong = checks("login", "--name Game_Dee --password dee-game-pass2");
    EXPECT_EQ(json_field(wrong.out, "status"), "401") << wrong.out;
    EXPECT_THAT(server_->err(), HasSubstr("[web] security: login failed: Game_Dee from 127.0.0.1\n"));
}

TEST_F(AcrossTheHalvesTest, FullDiskOnPasswordChangeKeepsTheOldPasswordEverywhere) {
    start(12);
    const CommandRun signup = checks("signup", "--name Disk_Eve --password eve-web-pass1");
    ASSERT_THAT(json_field(signup.out, "status"), ::testing::AnyOf("200", "303")) << signup.out;
    // A directory at the temporary path makes opening a file there for writing fail, which
    // imitates a full disk without filling one. It is created after the sign-up, because the
    // sign-up has to save the accounts file too.
    std::filesystem::create_directory(dir_ / "accounts.tmp");
    const CommandRun change = checks("change", "--name Disk_Eve --password eve-web-pass1 --new eve-new-pass2");
    EXPECT_EQ(json_field(change.out, "status"), "500") << change.out;
    EXPECT_EQ(json_field(change.out, "notice"), "Something went wrong. Try again later.") << change.out;
    // The game is asked after the failed save to show that the running server also kept the old
    // password. A change made in memory before the write failed would let the new password in
    // here.
    EXPECT_TRUE(game_login("Disk_Eve", "eve-web-pass1").has_value());
    EXPECT_FALSE(game_login("Disk_Eve", "eve-new-pass2").has_value());
}

TEST_F(AcrossTheHalvesTest, ResetWithTheRecoveryCodeEndsTheGamesLogInsAndIssuesANewCode) {
    start(13);
    EXPECT_THAT(server_->out(), HasSubstr("0 recovery codes loaded from recovery-codes.txt\n"));
    const CommandRun signup = checks("signup", "--name Reset_Fay --password fay-web-pass1");
    ASSERT_EQ(json_field(signup.out, "status"), "200") << signup.out;
    const std::string code = json_field(signup.out, "code");
    ASSERT_EQ(code.size(), 24u) << signup.out;
    // The token has to be taken before the reset, since the test is about whether a log-in saved
    // earlier still works afterwards.
    const auto token = game_login("Reset_Fay", "fay-web-pass1");
    ASSERT_TRUE(token.has_value());

    const CommandRun reset = checks("reset", fmt::format("--name Reset_Fay --code {} --new fay-new-pass2", code));
    ASSERT_EQ(json_field(reset.out, "status"), "200") << reset.out;
    const std::string next = json_field(reset.out, "code");
    EXPECT_EQ(next.size(), 24u);
    EXPECT_NE(next, code);
    EXPECT_THAT(json_field(reset.out, "notice"), HasSubstr("Your old recovery code no longer works."));
    EXPECT_THAT(server_->err(),
                HasSubstr("[web] security: password reset with a recovery code: Reset_Fay from 127.0.0.1\n"));

    EXPECT_FALSE(game_token_login(*token)) << "the game's saved log-in survived the reset";
    EXPECT_FALSE(game_login("Reset_Fay", "fay-web-pass1").has_value());
    EXPECT_TRUE(game_login("Reset_Fay", "fay-new-pass2").has_value());

    // The old code no longer matches; the new one does.
    const CommandRun again = checks("reset", fmt::format("--name Reset_Fay --code {} --new fay-other-pass3", code));
    EXPECT_EQ(json_field(again.out, "status"), "401") << again.out;
    EXPECT_EQ(json_field(again.out, "notice"), "Wrong name or recovery code.");
    const CommandRun with_next = checks("reset", fmt::format("--name Reset_Fay --code {} --new fay-last-pass4", next));
    EXPECT_EQ(json_field(with_next.out, "status"), "200") << with_next.out;

    // The file holds one line for the user: the ID and a digest, never a code.
    const std::string file = state("recovery-codes.txt");
    // The pattern must match the whole file, so a second line would fail it. Three codes have been
    // issued to user 1 by now, at sign-up and at two resets, and each must have replaced the line
    // before it.
    EXPECT_TRUE(std::regex_match(file, std::regex("1 [0-9a-f]{64}\n"))) << file;
    for (const std::string& shown : {code, next, json_field(with_next.out, "code")}) {
        std::string bare;
        for (char c : shown) {
            if (c != '-') {
                bare += c;
            }
        }
        EXPECT_THAT(file, Not(HasSubstr(bare)));
        EXPECT_THAT(server_->out() + server_->err(), Not(HasSubstr(bare)));
    }
}

TEST_F(AcrossTheHalvesTest, FullDiskOnANewRecoveryCodeKeepsTheOldCode) {
    start(14);
    const CommandRun signup = checks("signup", "--name Code_Gus --password gus-web-pass1");
    const std::string code = json_field(signup.out, "code");
    ASSERT_EQ(code.size(), 24u) << signup.out;
    // Blocks the write of the recovery codes in the same way as the accounts test does, again only
    // after the sign-up has stored the first code.
    std::filesystem::create_directory(dir_ / "recovery-codes.tmp");
    const CommandRun made = checks("newcode", "--name Code_Gus --password gus-web-pass1");
    EXPECT_EQ(json_field(made.out, "status"), "500") << made.out;
    EXPECT_EQ(json_field(made.out, "notice"), "Something went wrong. Try again later.");
    // The obstacle is removed before the reset because a successful reset stores a new code and
    // needs the same temporary path. The old code working here shows that the failed request did
    // not replace it in memory either.
    std::filesystem::remove(dir_ / "recovery-codes.tmp");
    const CommandRun reset = checks("reset", fmt::format("--name Code_Gus --code {} --new gus-new-pass2", code));
    EXPECT_EQ(json_field(reset.out, "status"), "200") << reset.out;
}

}  // namespace
