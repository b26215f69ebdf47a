// Web Push end to end: the built server with its website, a player who subscribes a browser on
// the notifications page with keys the test made, friends who sign in from a scripted game
// client through the TLS tunnel, and a local push service (plain HTTP on loopback, reached
// through --push-test-endpoint) that records what arrives and answers as told. What arrives is
// checked with Python's `cryptography` (tests/support/webpush_check.py): the VAPID signature
// against the key the page hands out, and the body decrypted with the browser's private key.
// Loopback range: 127.0.13.* (servers 127.0.13.1 to 127.0.13.20; tunnel proxies on
// 127.0.13.100, their TLS side from 127.0.13.101, game clients from 127.0.13.102; the push
// service on 127.0.13.200; the private-address listener on 127.0.13.201).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "client/lobby_client.hpp"
#include "support/command_run.hpp"
#include "support/process.hpp"
#include "support/tunnel_proxy.hpp"
#include "testing/local_push_service.hpp"
#include "testing/test_certificates.hpp"
#include "testing/text_file.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const IpAddress kProxy = IpAddress::v4({127, 0, 13, 100});
const IpAddress kProxyFrom = IpAddress::v4({127, 0, 13, 101});
const IpAddress kGameClient = IpAddress::v4({127, 0, 13, 102});
constexpr std::string_view kPushServiceAddress = "127.0.13.200";
constexpr std::string_view kPrivateListener = "127.0.13.201";
constexpr std::string_view kOrigin = "https://valdrome.test";
// What the push service may take to see a friend's sign-in: the worker encrypts, signs and posts.
constexpr auto kWithinOneSecond = 1000ms;
// A generous bound on everything else the server must get done.
constexpr auto kWait = 20s;

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Polls an observed state until it holds, at most `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string support(std::string_view file) { return fmt::format("{}/tests/{}", VALDROME_SOURCE_DIR, file); }

// A browser's keys, made by the independent implementation.
struct BrowserKeys {
    std::string private_key, public_key, auth;
};

BrowserKeys make_browser_keys() {
    const CommandRun run = run_command(fmt::format("python3 '{}' browser-keys", support("support/webpush_check.py")));
    EXPECT_EQ(run.status, 0) << run.out;
    std::istringstream lines(run.out);
    BrowserKeys keys;
    std::getline(lines, keys.private_key);
    std::getline(lines, keys.public_key);
    std::getline(lines, keys.auth);
    return keys;
}

std::string header_of(const ReceivedRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? "(absent)" : found->second;
}

std::string friend_online_payload(std::uint32_t user, std::string_view name) {
    return fmt::format(
        "{{\"title\":\"{} is playing Cindral Valdrome\",\"body\":\"{} just signed in online. Take Valdrome City by "
        "storm together!\",\"url\":\"/friends\",\"tag\":\"online-{}\"}}",
        name, name, user);
}

constexpr std::string_view kTestPayload =
    "{\"title\":\"Notifications are on\",\"body\":\"You will hear here when a friend starts playing Cindral "
    "Valdrome.\",\"url\":\"/notifications\",\"tag\":\"test\"}";

struct Player {
    std::string name;
    std::string password;
};

class PushProgramTest : public ::testing::Test {
protected:
    // Accounts numbered 1, 2, ... in the order given; `friends` as pairs of those numbers.
    void prepare(const std::vector<Player>& players, const std::vector<std::pair<int, int>>& friends) {
        for (const Player& player : players) {
            const Outcome made = run_server({"add-account", player.name}, player.password + "\n", dir_.path());
            ASSERT_EQ(made.status, 0) << made.err;
        }
        std::string relations;
        for (const auto& [a, b] : friends) {
            relations += fmt::format("friend {} {}\n", std::min(a, b), std::max(a, b));
        }
        write_text_file(dir_ / "friends.txt", relations);
        // Private, as the server writes it: start-up warns about a state file others can read.
        std::filesystem::permissions(dir_ / "friends.txt", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        players_ = players;
        ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
    }

    std::vector<std::string> serve_args(std::uint8_t last, bool test_endpoint) {
        address_ = IpAddress::v4({127, 0, 13, last});
        std::vector<std::string> args = {"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem",
                                         "--tls-key", "key.pem", "--web-origin", std::string(kOrigin),
                                         "--web-redirect-port", "0"};
        if (test_endpoint) {
            args.insert(args.end(), {"--push-test-endpoint", push_.prefix()});
        }
        return args;
    }

    void start(std::uint8_t last, bool test_endpoint = true) {
        server_ = std::make_unique<ServerProcess>(serve_args(last, test_endpoint), dir_.path());
        ASSERT_TRUE(server_->wait_for_out("(HTTPS)\n")) << server_->out() << server_->err();
    }

    // One step of tests/web/notifications_client.py as the player's browser (cookies kept per player).
    std::string web(const Player& player, const std::string& command) {
        const CommandRun run = run_command(fmt::format(
            "python3 '{}' {} --address {} --ca '{}' --cookies '{}'", support("web/notifications_client.py"), command,
            address_, (dir_ / "chain.pem").string(), (dir_ / (player.name + ".cookies")).string()));
        EXPECT_EQ(run.status, 0) << run.out;
        return run.out;
    }
    void web_login(const Player& player) {
        const std::string answer =
            web(player, fmt::format("login --name {} --password '{}'", player.name, player.password));
        ASSERT_EQ(json_field(answer, "status"), "303") << answer << server_->err();
    }
    std::string subscribe(const Player& player, const std::string& endpoint, const BrowserKeys& keys) {
        return web(player, fmt::format("subscribe --endpoint='{}' --p256dh={} --auth={}", endpoint, keys.public_key,
                                       keys.auth));
    }
    std::string press(const Player& player, const std::string& action) { return web(player, "press " + action); }

    // A game client in the lobby as the player, through the tunnel; nothing when a step failed.
    std::optional<LobbyClient> sign_in(const Player& player) {
        if (!proxy_) {
            proxy_ = std::make_unique<TunnelProxy>(SocketAddress{address_, 21841}, 10901, kProxy, kProxyFrom,
                                                   game_client::TlsOptions{"valdrome.test", dir_.path() / "chain.pem"});
        }
        auto client = LobbyClient::connect(proxy_->address(), kGameClient);
        if (!client) {
            ADD_FAILURE() << "no lobby through the tunnel: " << client.error().text;
            return std::nullopt;
        }
        if (!client->enter_lobby(player.name, player.password)) {
            ADD_FAILURE() << player.name << " did not get into the lobby: " << client->end_reason();
            return std::nullopt;
        }
        return std::move(*client);
    }

    std::string subscriptions_file() const { return read_file(dir_ / "push-subscriptions.txt"); }
    std::string sub_line(int user, const std::string& endpoint, const BrowserKeys& keys) const {
        return fmt::format("sub {} {} {} {}\n", user, endpoint, keys.public_key, keys.auth);
    }

    // The body decrypted by the independent implementation, or its complaint.
    std::string decrypt(const ReceivedRequest& request, const BrowserKeys& keys) {
        const auto body_path = dir_ / "body.bin";
        write_text_file(body_path, request.body);
        const CommandRun run = run_command(fmt::format("python3 '{}' decrypt {} {} < '{}'",
                                                       support("support/webpush_check.py"), keys.private_key,
                                                       keys.auth, body_path.string()));
        return run.status == 0 ? run.out : "(not decrypted: " + run.out + ")";
    }

    std::size_t lines_with(std::string_view text) const { return count_of(server_->out(), text); }

    TempDir dir_;
    LocalPushService push_{std::string(kPushServiceAddress)};
    std::vector<Player> players_;
    IpAddress address_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TunnelProxy> proxy_;
};

TEST_F(PushProgramTest, AFriendSigningInReachesTheBrowserSubscribedOnThePage) {
    const Player ann{"Ann_Push", "ann-web-pass1"};
    const Player ben{"Ben_Push", "ben-game-pass1"};
    prepare({ann, ben}, {{1, 2}});
    start(1);
    const BrowserKeys keys = make_browser_keys();

    web_login(ann);
    const std::string before = web(ann, "page");
    EXPECT_EQ(json_field(before, "status"), "200") << before;
    const std::string page_key = json_field(before, "key");
    EXPECT_EQ(page_key.size(), 87u) << before;
    EXPECT_EQ(json_field(before, "devices"), "No devices registered.");
    EXPECT_EQ(json_field(before, "switch"), "On");

    const std::string endpoint = push_.prefix() + "ann-phone";
    const std::string subscribed = subscribe(ann, endpoint, keys);
    ASSERT_EQ(json_field(subscribed, "status"), "204") << subscribed << server_->err();
    EXPECT_THAT(server_->err(), HasSubstr(fmt::format("[web] user 1 subscribed via {}\n", kPushServiceAddress)));
    EXPECT_EQ(subscriptions_file(), sub_line(1, endpoint, keys));
    EXPECT_EQ(json_field(web(ann, "page"), "devices"), "1 device registered.");

    auto game = sign_in(ben);
    ASSERT_TRUE(game);
    ASSERT_TRUE(push_.wait_for_requests(1, kWithinOneSecond)) << server_->out() << server_->err();
    const ReceivedRequest post = push_.requests().at(0);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/push/ann-phone");
    EXPECT_EQ(header_of(post, "ttl"), "900");
    EXPECT_EQ(header_of(post, "content-encoding"), "aes128gcm");
    EXPECT_EQ(header_of(post, "content-type"), "application/octet-stream");
    EXPECT_EQ(header_of(post, "content-length"), std::to_string(post.body.size()));
    EXPECT_EQ(header_of(post, "urgency"), "normal");
    EXPECT_EQ(header_of(post, "topic"), "online-2");
    EXPECT_EQ(header_of(post, "user-agent"), "valdrome-server");

    // The token is signed by the key the page gave the browser, for this push service.
    const std::string authorization = header_of(post, "authorization");
    EXPECT_THAT(authorization, ::testing::EndsWith(", k=" + page_key));
    const CommandRun verified = run_command(
        fmt::format("python3 '{}' verify-vapid '{}'", support("support/webpush_check.py"), authorization));
    ASSERT_EQ(verified.status, 0) << verified.out;
    const std::regex claims(R"re(\{"aud":"http://127\.0\.13\.200:(\d+)","exp":(\d+),"sub":"https://valdrome\.test"\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(verified.out, match, claims)) << verified.out;
    EXPECT_EQ(match[1].str(), std::to_string(push_.port()));
    const long long expiry = std::stoll(match[2].str());
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_GE(expiry, now + 43200 - 120);
    EXPECT_LE(expiry, now + 43200 + 5);

    EXPECT_EQ(decrypt(post, keys), friend_online_payload(2, "Ben_Push"));
    ASSERT_TRUE(server_->wait_for_out(fmt::format("[push] user 1: delivered via {}\n", kPushServiceAddress)));
    EXPECT_EQ(lines_with("[push] user 2 signed in: notifying 1 friends\n"), 1u) << server_->out();

    // The test button: one test reaches the browser, a second one at once is refused.
    const std::string sent = press(ann, "test");
    EXPECT_EQ(json_field(sent, "location"), "/notifications?m=test-sent") << sent;
    EXPECT_EQ(json_field(sent, "notice"), "Test notification sent. It should arrive within a few seconds.");
    ASSERT_TRUE(push_.wait_for_requests(2, kWait));
    const ReceivedRequest test = push_.requests().at(1);
    EXPECT_EQ(decrypt(test, keys), kTestPayload);
    EXPECT_EQ(header_of(test, "ttl"), "60");
    EXPECT_EQ(header_of(test, "topic"), "test");
    const std::string soon = press(ann, "test");
    EXPECT_EQ(json_field(soon, "location"), "/notifications?m=test-soon") << soon;
    EXPECT_EQ(json_field(soon, "notice"), "One test at a time. Wait half a minute.");
    // A player with no browser is told to register one first.
    web_login(ben);
    const std::string none = press(ben, "test");
    EXPECT_EQ(json_field(none, "location"), "/notifications?m=test-none") << none;
    EXPECT_EQ(json_field(none, "notice"), "No device is registered yet. Turn notifications on for this device first.");
    // The sign-in made one POST and the accepted test one more: the worker keeps their order.
    EXPECT_TRUE(eventually([&] { return lines_with("[push] user 1: delivered via") == 2; }));
    EXPECT_EQ(push_.request_count(), 2u);
    // No whole endpoint reaches the log.
    EXPECT_THAT(server_->out() + server_->err(), Not(HasSubstr("ann-phone")));
}

TEST_F(PushProgramTest, WhatThePushServiceAnswersDecidesWhetherTheSubscriptionStays) {
    const Player ann{"Ann_Status", "ann-web-pass2"};
    prepare({ann, {"Cal_Status", "cal-game-pass"}, {"Dee_Status", "dee-game-pass"}, {"Eve_Status", "eve-game-pass"},
             {"Fay_Status", "fay-game-pass"}},
            {{1, 2}, {1, 3}, {1, 4}, {1, 5}});
    start(2);
    const BrowserKeys keys = make_browser_keys();
    web_login(ann);
    std::string endpoint = push_.prefix() + "ann-1";
    ASSERT_EQ(json_field(subscribe(ann, endpoint, keys), "status"), "204");

    struct Case {
        int status;
        std::string line;
        bool kept;
    };
    const std::string host(kPushServiceAddress);
    const Case cases[] = {
        {429, fmt::format("[push] user 1: not delivered via {}: status 429\n", host), true},
        {500, fmt::format("[push] user 1: not delivered via {}: status 500\n", host), true},
        {410, fmt::format("[push] user 1: subscription at {} gone, removed\n", host), false},
        {404, fmt::format("[push] user 1: subscription at {} gone, removed\n", host), false},
    };
    std::size_t requests = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        push_.answer(c.status);
        const std::size_t lines_before = lines_with(c.line);
        auto game = sign_in(players_.at(i + 1));
        ASSERT_TRUE(game);
        ASSERT_TRUE(push_.wait_for_requests(++requests, kWait)) << c.status;
        EXPECT_EQ(push_.requests().back().target, endpoint.substr(endpoint.find("/push/"))) << c.status;
        ASSERT_TRUE(eventually([&] { return lines_with(c.line) == lines_before + 1; })) << c.status << server_->out();
        if (c.kept) {
            EXPECT_EQ(subscriptions_file(), sub_line(1, endpoint, keys)) << c.status;
            continue;
        }
        EXPECT_TRUE(eventually([&] { return subscriptions_file().empty(); })) << c.status << subscriptions_file();
        EXPECT_EQ(json_field(web(ann, "page"), "devices"), "No devices registered.");
        // The browser subscribes again for the next case.
        endpoint = push_.prefix() + fmt::format("ann-{}", i + 2);
        ASSERT_EQ(json_field(subscribe(ann, endpoint, keys), "status"), "204");
    }
}

TEST_F(PushProgramTest, AQuickReconnectIsSilentAndTwoSessionsAnnounceOnce) {
    const Player ann{"Ann_Debounce", "ann-web-pass3"};
    const Player ben{"Ben_Debounce", "ben-game-pass3"};
    const Player cal{"Cal_Debounce", "cal-game-pass3"};
    const Player dee{"Dee_Debounce", "dee-game-pass3"};
    prepare({ann, ben, cal, dee}, {{1, 2}, {1, 3}, {1, 4}});
    start(3);
    const BrowserKeys keys = make_browser_keys();
    web_login(ann);
    ASSERT_EQ(json_field(subscribe(ann, push_.prefix() + "ann", keys), "status"), "204");

    {
        auto first = sign_in(ben);
        ASSERT_TRUE(first);
        ASSERT_TRUE(push_.wait_for_requests(1, kWait));
        first->close();
        ASSERT_TRUE(server_->wait_for_out(": closed by peer\n", kWait)) << server_->out();
    }
    auto again = sign_in(ben);  // back within the five minutes
    ASSERT_TRUE(again);
    auto cal_first = sign_in(cal);
    ASSERT_TRUE(cal_first);
    ASSERT_TRUE(push_.wait_for_requests(2, kWait));
    auto cal_second = sign_in(cal);  // a second session while the first is on
    ASSERT_TRUE(cal_second);
    auto dee_game = sign_in(dee);
    ASSERT_TRUE(dee_game);
    ASSERT_TRUE(push_.wait_for_requests(3, kWait));

    // Jobs are posted in the order they were queued: Ben's reconnect and Cal's second session
    // queued nothing between the announcements.
    const auto requests = push_.requests();
    std::vector<std::string> topics;
    for (const auto& request : requests) {
        topics.push_back(header_of(request, "topic"));
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"online-2", "online-3", "online-4"}));
    EXPECT_EQ(decrypt(requests.at(1), keys), friend_online_payload(3, "Cal_Debounce"));
    EXPECT_TRUE(eventually([&] { return lines_with("[push] user 1: delivered via") == 3; })) << server_->out();
    for (int user : {2, 3, 4}) {
        EXPECT_EQ(lines_with(fmt::format("[push] user {} signed in: notifying 1 friends\n", user)), 1u) << user;
    }
}

TEST_F(PushProgramTest, FriendsWithNotificationsOffOrWithoutABrowserGetNothing) {
    const Player ann{"Ann_Off", "ann-web-pass4"};
    const Player ben{"Ben_Off", "ben-web-pass4"};
    const Player cal{"Cal_Off", "cal-game-pass4"};
    const Player dee{"Dee_Off", "dee-game-pass4"};
    prepare({ann, ben, cal, dee}, {{1, 3}, {2, 3}, {1, 4}, {2, 4}});
    start(4);
    const BrowserKeys keys = make_browser_keys();
    web_login(ann);
    web_login(ben);
    ASSERT_EQ(json_field(subscribe(ann, push_.prefix() + "ann", keys), "status"), "204");
    const std::string off = web(ann, "press settings --enabled off");
    EXPECT_EQ(json_field(off, "location"), "/notifications?m=off") << off;
    EXPECT_EQ(json_field(off, "notice"), "Notifications are off. Your devices stay registered.");
    EXPECT_EQ(json_field(web(ann, "page"), "switch"), "Off");
    EXPECT_EQ(subscriptions_file(), "off 1\n" + sub_line(1, push_.prefix() + "ann", keys));

    auto cal_game = sign_in(cal);  // Ann has notifications off, Ben no browser
    ASSERT_TRUE(cal_game);
    const std::string on = web(ann, "press settings --enabled on");
    EXPECT_EQ(json_field(on, "notice"), "Notifications are on.") << on;
    auto dee_game = sign_in(dee);  // now Ann is told
    ASSERT_TRUE(dee_game);
    ASSERT_TRUE(push_.wait_for_requests(1, kWait));
    EXPECT_EQ(header_of(push_.requests().at(0), "topic"), "online-4");
    EXPECT_EQ(lines_with("[push] user 3 signed in"), 0u) << server_->out();
    EXPECT_EQ(lines_with("[push] user 4 signed in: notifying 1 friends\n"), 1u) << server_->out();

    // Removing every device, then the browser's own unsubscription of a device already gone.
    const std::string forgotten = press(ann, "forget");
    EXPECT_EQ(json_field(forgotten, "notice"), "All devices removed.") << forgotten;
    EXPECT_EQ(subscriptions_file(), "");
    const std::string unsubscribed = web(ann, fmt::format("unsubscribe --endpoint '{}ann'", push_.prefix()));
    EXPECT_EQ(json_field(unsubscribed, "status"), "204") << unsubscribed;
}

TEST_F(PushProgramTest, StartUpLinesAndTheKeyKeptAcrossARestart) {
    const Player ann{"Ann_Start", "ann-web-pass5"};
    prepare({ann}, {});
    start(5);
    const std::string out = server_->out();
    EXPECT_THAT(out, HasSubstr("0 push subscriptions loaded from push-subscriptions.txt\nVAPID key created in "
                               "vapid-key.txt\n0 web sessions loaded from web-sessions.txt\n"));
    EXPECT_LT(out.find("friend relations loaded"), out.find("push subscriptions loaded"));
    EXPECT_EQ(server_->err(), fmt::format("valdrome-server: warning: push messages may also go to {} (testing only)\n",
                                          push_.prefix()));
    const std::string key_file = read_file(dir_ / "vapid-key.txt");
    EXPECT_TRUE(std::regex_match(key_file, std::regex("[A-Za-z0-9_-]{43}\n"))) << key_file;
    struct stat info{};
    ASSERT_EQ(::stat((dir_ / "vapid-key.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    web_login(ann);
    const std::string key = json_field(web(ann, "page"), "key");
    const BrowserKeys keys = make_browser_keys();
    ASSERT_EQ(json_field(subscribe(ann, push_.prefix() + "ann", keys), "status"), "204");
    server_->kill_now();
    server_->wait();

    start(5, false);
    EXPECT_THAT(server_->out(), HasSubstr("1 push subscriptions loaded from push-subscriptions.txt\nVAPID key loaded "
                                          "from vapid-key.txt\n"));
    EXPECT_EQ(server_->err(), "");  // no test endpoint, no warning
    EXPECT_EQ(read_file(dir_ / "vapid-key.txt"), key_file);
    // The browser's session outlived the restart; the page hands it the same key.
    EXPECT_EQ(json_field(web(ann, "page"), "key"), key);
    server_->kill_now();
    server_->wait();

    // A key file that does not load stops the start and is left as it was.
    write_text_file(dir_ / "vapid-key.txt", key_file.substr(0, 43) + "=\n");
    const Outcome refused = run_server(serve_args(5, false), std::nullopt, dir_.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("valdrome-server: vapid-key.txt: not base64url\n"));
    EXPECT_EQ(read_file(dir_ / "vapid-key.txt"), key_file.substr(0, 43) + "=\n");
}

// A TCP listener that only counts who connects: the kernel completes connections into its
// backlog, and they are taken out without waiting.
class CountingListener {
public:
    CountingListener(std::string_view address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        const std::string text(address);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ok_ = fd_ >= 0 && ::inet_pton(AF_INET, text.c_str(), &bound.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 && ::listen(fd_, 16) == 0;
    }
    ~CountingListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }
    // Connections waiting now.
    int take_connections() {
        int count = 0;
        for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) {
            ::close(fd);
        }
        return count;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

bool connect_once(std::string_view address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    const std::string text(address);
    const bool connected = fd >= 0 && ::inet_pton(AF_INET, text.c_str(), &to.sin_addr) == 1 &&
                           ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

TEST_F(PushProgramTest, WithoutTheTestEndpointAHostOnAPrivateAddressIsNeverContacted) {
    // Only this server sees a hosts file that puts a push service's host on loopback: it runs in
    // a mount namespace of its own, which takes the rights of root.
    if (run_command("unshare -m true").status != 0) {
        GTEST_SKIP() << "no mount namespace here: " << run_command("unshare -m true").out;
    }
    const Player ann{"Ann_Private", "ann-web-pass6"};
    const Player ben{"Ben_Private", "ben-game-pass6"};
    prepare({ann, ben}, {{1, 2}});
    const std::string host = "updates.push.services.mozilla.com";
    const BrowserKeys keys = make_browser_keys();
    const std::string endpoint = fmt::format("https://{}/wpush/v2/ann", host);
    write_text_file(dir_ / "push-subscriptions.txt", sub_line(1, endpoint, keys));
    write_text_file(dir_ / "hosts", fmt::format("127.0.0.1 localhost\n{} {}\n", kPrivateListener, host));

    CountingListener listener(kPrivateListener, 443);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(connect_once(kPrivateListener, 443));
    ASSERT_TRUE(eventually([&] { return listener.take_connections() == 1; }));  // it would be seen

    std::vector<std::string> args = {"-m", "sh", "-c", "mount --bind hosts /etc/hosts && exec \"$0\" \"$@\"",
                                     server_binary()};
    for (auto& arg : serve_args(6, false)) {
        args.push_back(arg);
    }
    // ServerProcess runs the server binary; here the binary runs under unshare, started by a shell.
    std::string command = "unshare";
    for (const auto& arg : args) {
        command += " '" + arg + "'";
    }
    command.insert(0, "exec ");
    const auto out_path = dir_ / "server.out";
    const auto err_path = dir_ / "server.err";
    // Only system calls between fork and exec: other threads of this process may hold locks.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(dir_.path().c_str()) != 0) {
            ::_exit(127);
        }
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(eventually([&] { return read_file(out_path).find("(HTTPS)\n") != std::string::npos; }))
        << read_file(out_path) << read_file(err_path);
    EXPECT_THAT(read_file(out_path), HasSubstr("1 push subscriptions loaded from push-subscriptions.txt\n"));

    auto game = sign_in(ben);
    ASSERT_TRUE(game);
    const std::string line = fmt::format("[push] user 1: not delivered via {}: no public address for {}\n", host, host);
    ASSERT_TRUE(eventually([&] { return read_file(out_path).find("[push] user 1: not delivered via") != std::string::npos; }))
        << read_file(out_path);
    EXPECT_THAT(read_file(out_path), HasSubstr(line));
    EXPECT_EQ(listener.take_connections(), 0);
    EXPECT_EQ(push_.connections(), 0u);
    // A refused address is no verdict on the subscription: it stays.
    EXPECT_EQ(read_file(dir_ / "push-subscriptions.txt"), sub_line(1, endpoint, keys));
    // The page refuses such a browser outright: the host is not the push service's own.
    const std::string login =
        web(ann, fmt::format("login --name {} --password '{}'", ann.name, ann.password));
    ASSERT_EQ(json_field(login, "status"), "303") << login;
    const std::string refused = subscribe(ann, fmt::format("https://{}:8443/x", kPrivateListener), keys);
    EXPECT_EQ(json_field(refused, "status"), "422") << refused;
    EXPECT_EQ(listener.take_connections(), 0);
}

}  // namespace
