// The friends page of the running website over real HTTPS, with players who are also in the game
// as scripted clients through the TLS tunnel: every notice reached through the real routes, an
// entry in each section, a request made on the website arriving at the other player's game
// connection, a presence set in the game shown on the page, and a block made on the website
// hiding the blocker's presence from the blocked player in the game.
// Loopback range: 127.0.12.* (servers on 127.0.12.1 to 127.0.12.9; tunnel proxies on
// 127.0.12.100, their TLS side from 127.0.12.101, game clients from 127.0.12.102).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "accounts.hpp"
#include "client/lobby_client.hpp"
#include "support/process.hpp"
#include "support/tunnel_proxy.hpp"
#include "testing/test_certificates.hpp"
#include "testing/tls_client.hpp"

using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const IpAddress kProxy = IpAddress::v4({127, 0, 12, 100});
const IpAddress kProxyFrom = IpAddress::v4({127, 0, 12, 101});
const IpAddress kGameClient = IpAddress::v4({127, 0, 12, 102});

// Accounts are seeded at the cheapest hash: the pages are under test, not Argon2id.
constexpr Argon2Cost kCheapCost{8, 1, 1};

struct WebAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; the last of each
    std::vector<std::string> cookies;            // every set-cookie
    std::string body;

    std::string location() const {
        auto found = headers.find("location");
        return found == headers.end() ? "" : found->second;
    }
};

std::string form_escaped(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// One browser over HTTPS: one connection a request, the site's cookies kept.
class WebPlayer {
public:
    explicit WebPlayer(IpAddress site) : site_(SocketAddress{site, 443}) {}

    WebAnswer request(std::string_view method, std::string_view path, std::string_view body = {}) {
        std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: valdrome.test\r\nConnection: close\r\n", method, path);
        if (!cookies_.empty()) {
            std::string header;
            for (const auto& [name, value] : cookies_) {
                header += fmt::format("{}{}={}", header.empty() ? "" : "; ", name, value);
            }
            head += fmt::format("Cookie: {}\r\n", header);
        }
        if (method == "POST") {
            head += fmt::format("Origin: https://valdrome.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: {}\r\n",
                                body.size());
        }
        head += "\r\n";
        TlsClientOptions options;
        options.server_name = "valdrome.test";
        auto tls = TlsTestClient::connect(site_, options, 20s);
        WebAnswer answer;
        if (!tls->handshaken() || !tls->write(head + std::string(body))) {
            ADD_FAILURE() << "no HTTPS to the site: " << tls->error();
            return answer;
        }
        parse(tls->read_to_end(), answer);
        for (const auto& cookie : answer.cookies) {
            const auto equals = cookie.find('=');
            const std::string value = cookie.substr(equals + 1, cookie.find(';') - equals - 1);
            if (value.empty()) {
                cookies_.erase(cookie.substr(0, equals));
            } else {
                cookies_[cookie.substr(0, equals)] = value;
            }
        }
        return answer;
    }

    WebAnswer get(std::string_view path) { return request("GET", path); }

    // The CSRF token of the page.
    std::string csrf(std::string_view from) {
        const WebAnswer page = get(from);
        static const std::regex token("name=\"csrf\" value=\"([0-9a-f]{64})\"");
        std::smatch match;
        return std::regex_search(page.body, match, token) ? match[1].str() : "";
    }

    // A form posted from the page it is on, with that page's CSRF token.
    WebAnswer post(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string_view from) {
        std::string body = "csrf=" + csrf(from);
        for (const auto& [name, value] : fields) {
            body += fmt::format("&{}={}", name, form_escaped(value));
        }
        return request("POST", path, body);
    }

    bool log_in(std::string_view name, std::string_view password) {
        const WebAnswer answer = post("/login", {{"name", std::string(name)}, {"password", std::string(password)}},
                                      "/login");
        return answer.status == 303 && answer.location() == "/friends";
    }

    // A change on the friends page: where it sends the browser.
    std::string act(std::string_view path, std::string_view name) {
        const WebAnswer answer = post(path, {{"name", std::string(name)}}, "/friends");
        EXPECT_EQ(answer.status, 303) << path << " " << name << ": " << answer.body;
        return answer.location();
    }

private:
    static void parse(const std::string& raw, WebAnswer& answer) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) {
            ADD_FAILURE() << "no answer: " << raw;
            return;
        }
        std::istringstream head(raw.substr(0, end));
        std::string line;
        std::getline(head, line);
        answer.status = std::atoi(line.substr(9, 3).c_str());
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const auto colon = line.find(": ");
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            const std::string value = line.substr(colon + 2);
            if (name == "set-cookie") {
                answer.cookies.push_back(value);
            }
            answer.headers[name] = value;
        }
        answer.body = raw.substr(end + 4);
    }

    SocketAddress site_;
    std::map<std::string, std::string> cookies_;
};

// The notice of a page as "good: text" or "bad: text"; "-" without one.
std::string notice_of(const std::string& html) {
    static const std::regex pattern(R"re(<p class="notice (good|bad)" role="status">([^<]*)</p>)re");
    std::smatch match;
    return std::regex_search(html, match, pattern) ? match[1].str() + ": " + match[2].str() : "-";
}

// The entries of one section as "name" or "name (status)", in order; nothing when it is absent.
std::vector<std::string> section_of(const std::string& html, std::string_view heading) {
    const auto at = html.find(fmt::format("<h2>{}</h2>", heading));
    if (at == std::string::npos) {
        return {};
    }
    const std::string card = html.substr(at, html.find("</section>", at) - at);
    static const std::regex entry(R"re(<span class="name">([^<]*)</span>(<span class="status[^"]*">([^<]*)</span>)?)re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(card.begin(), card.end(), entry); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[3].matched ? fmt::format("{} ({})", (*it)[1].str(), (*it)[3].str()) : (*it)[1].str());
    }
    return out;
}

using Items = std::vector<std::pair<std::string, std::string>>;

Items items_of(const Packet& packet) {
    Items items;
    if (auto fields = fields_of(packet)) {
        for (const auto& item : fields->items()) {
            items.emplace_back(item.key, item.value);
        }
    }
    return items;
}

const Items kRefresh{{"FLUP", "1"}, {"PRES", ""}};
Items presence(std::string_view entries) { return Items{{"FLUP", "0"}, {"PRES", std::string(entries)}}; }

class FriendsProgramTest : public ::testing::Test {
protected:
    // Seeds the accounts (user IDs from 1 in order) and the friends file, then starts the server
    // with the website on 127.0.12.{last}.
    void start(std::uint8_t last, const std::vector<std::pair<std::string, std::string>>& accounts,
               std::string_view friends = {}) {
        address_ = IpAddress::v4({127, 0, 12, last});
        auto store = MemoryAccounts::open(dir_ / "accounts.txt", std::make_unique<OsEntropy>(), kCheapCost);
        ASSERT_TRUE(store.has_value()) << store.error();
        for (const auto& [name, password] : accounts) {
            ASSERT_TRUE((*store)->create(*AccountName::parse(name), password).has_value()) << name;
        }
        if (!friends.empty()) {
            std::ofstream(dir_ / "friends.txt") << friends;
        }
        ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                                     "key.pem", "--web-origin", "https://valdrome.test", "--web-redirect-port", "0"},
            dir_.path());
        ASSERT_TRUE(server_->wait_for_out("(HTTPS)\n", 20s)) << server_->out() << server_->err();
    }

    WebPlayer web(std::string_view name, std::string_view password) {
        WebPlayer player(address_);
        EXPECT_TRUE(player.log_in(name, password)) << name;
        return player;
    }

    // A player in the game through the tunnel, persona picked.
    std::optional<LobbyClient> game(std::string_view name, std::string_view password) {
        if (!proxy_) {
            proxy_ = std::make_unique<TunnelProxy>(SocketAddress{address_, 21841}, 10901, kProxy, kProxyFrom,
                                                   game_client::TlsOptions{"valdrome.test", dir_.path() / "chain.pem"});
        }
        auto client = LobbyClient::connect(proxy_->address(), kGameClient);
        if (!client) {
            ADD_FAILURE() << "no lobby through the tunnel: " << client.error().text;
            return std::nullopt;
        }
        if (!client->enter_lobby(name, password)) {
            ADD_FAILURE() << name << " did not get into the lobby: " << client->end_reason();
            return std::nullopt;
        }
        return std::move(*client);
    }

    // The next "+fup" that is not a list refresh, passing over refreshes.
    static std::optional<Packet> next_presence(LobbyClient& client) {
        for (;;) {
            auto push = client.receive(Tag("+fup"), 10s);
            if (!push || items_of(*push) != kRefresh) {
                return push;
            }
        }
    }

    // The "fget" list, with the "+fup" pushes that came before its reply.
    static std::pair<std::string, std::vector<Items>> fget(LobbyClient& client) {
        const std::size_t before = client.received().size();
        const auto reply = client.request(Tag("fget"), Fields().with("TAG", "F"));
        std::vector<Items> pushes;
        if (!reply) {
            ADD_FAILURE() << "no fget reply: " << client.end_reason();
            return {};
        }
        for (std::size_t i = before; i + 1 < client.received().size(); ++i) {
            if (client.received()[i].tag == Tag("+fup")) {
                pushes.push_back(items_of(client.received()[i]));
            }
        }
        const auto fields = fields_of(*reply);
        return {fields && fields->get("F") ? std::string(*fields->get("F")) : "", pushes};
    }

    TempDir dir_;
    IpAddress address_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TunnelProxy> proxy_;
};

TEST_F(FriendsProgramTest, EveryNoticeAndEverySectionThroughTheRealRoutes) {
    std::vector<std::pair<std::string, std::string>> accounts = {
        {"WebAnn", "ann-web-pass1"}, {"WebBo", "bo-web-pass1"},   {"WebCy", "cy-web-pass1"},
        {"WebDee", "dee-web-pass1"}, {"WebEve", "eve-web-pass1"}, {"WebFull", "full-web-pass1"}};
    std::string friends;
    for (int i = 0; i < 100; ++i) {
        accounts.emplace_back(fmt::format("Filler{:03}", i), "filler-pass1");
        friends += fmt::format("request 6 {}\n", 7 + i);  // WebFull has asked 100 players
    }
    start(1, accounts, friends);

    // A new player is welcomed.
    WebPlayer newcomer(address_);
    const WebAnswer signed_up = newcomer.post(
        "/signup", {{"name", "WebNew"}, {"password", "new-web-pass1"}, {"confirm", "new-web-pass1"}}, "/signup");
    ASSERT_EQ(signed_up.status, 200) << signed_up.body;
    EXPECT_THAT(signed_up.body, HasSubstr("href=\"/friends?m=welcome\""));
    const WebAnswer welcome = newcomer.get("/friends?m=welcome");
    EXPECT_EQ(welcome.status, 200);
    EXPECT_EQ(notice_of(welcome.body),
              "good: Welcome to Valdrome City! Add your friends by their in-game names.");
    EXPECT_THAT(welcome.body, HasSubstr("<p class=\"empty\">No friends yet."));

    WebPlayer ann = web("WebAnn", "ann-web-pass1");
    WebPlayer bo = web("webbo", "bo-web-pass1");
    WebPlayer cy = web("WebCy", "cy-web-pass1");
    WebPlayer eve = web("WebEve", "eve-web-pass1");
    WebPlayer full = web("WebFull", "full-web-pass1");
    struct Step {
        WebPlayer* who;
        std::string path;
        std::string name;
        std::string location;
        std::string notice;
    };
    const Step steps[] = {
        {&ann, "/friends/add", "NoSuchRacer", "/friends?m=requested",
         "good: If a racer by that name exists, they now have your friend request."},
        {&ann, "/friends/add", "webbo", "/friends?m=requested",
         "good: If a racer by that name exists, they now have your friend request."},
        {&bo, "/friends/add", "WEBANN", "/friends?m=friends&n=WebAnn", "good: You and WebAnn are friends now."},
        {&cy, "/friends/add", "WebAnn", "/friends?m=requested",
         "good: If a racer by that name exists, they now have your friend request."},
        {&ann, "/friends/accept", "WebCy", "/friends?m=accepted&n=WebCy", "good: You and WebCy are friends now."},
        {&ann, "/friends/accept", "WebCy", "/friends?m=unchanged", "bad: Nothing changed."},
        {&ann, "/friends/block", "WebCy", "/friends?m=blocked&n=WebCy",
         "good: WebCy is blocked and can&#39;t send you requests."},
        {&ann, "/friends/add", "WebDee", "/friends?m=requested",
         "good: If a racer by that name exists, they now have your friend request."},
        {&eve, "/friends/add", "WebAnn", "/friends?m=requested",
         "good: If a racer by that name exists, they now have your friend request."},
        {&ann, "/friends/add", "webann", "/friends?m=yourself", "bad: You can&#39;t add yourself."},
        {&ann, "/friends/add", "x_", "/friends?m=bad-name", "bad: Names are 3 to 16 letters, digits, _ or -."},
        {&ann, "/friends/add", "Web\xC3\xA4nn", "/friends?m=bad-name",
         "bad: Names are 3 to 16 letters, digits, _ or -."},
        {&full, "/friends/add", "WebAnn", "/friends?m=full", "bad: Your friends list is full."},
        // Ann's list is not full but WebFull's is: told as if the request had gone.
        {&ann, "/friends/add", "WebFull", "/friends?m=requested",
         "good: If a racer by that name exists, they now have your friend request."},
    };
    for (const auto& step : steps) {
        const std::string location = step.who->act(step.path, step.name);
        EXPECT_EQ(location, step.location) << step.path << " " << step.name;
        EXPECT_EQ(notice_of(step.who->get(location).body), step.notice) << location;
    }

    // One entry in each section, friends with their status.
    const std::string page = ann.get("/friends").body;
    EXPECT_THAT(page, HasSubstr("<h1>Friends <span class=\"count\">0 online</span></h1>"));
    EXPECT_EQ(section_of(page, "Requests for you"), (std::vector<std::string>{"WebEve"}));
    EXPECT_EQ(section_of(page, "Your friends"), (std::vector<std::string>{"WebBo (Offline)"}));
    EXPECT_EQ(section_of(page, "Waiting for an answer"), (std::vector<std::string>{"WebDee"}));
    EXPECT_EQ(section_of(page, "Blocked"), (std::vector<std::string>{"WebCy"}));
    EXPECT_THAT(page, Not(HasSubstr("WebFull")));
    EXPECT_THAT(page, Not(HasSubstr("NoSuchRacer")));

    // Unblocking and removing: the player is no longer listed, so the notice does not name them.
    EXPECT_EQ(ann.act("/friends/unblock", "WebCy"), "/friends?m=unblocked&n=WebCy");
    EXPECT_EQ(notice_of(ann.get("/friends?m=unblocked&n=WebCy").body), "good: that player is unblocked.");
    EXPECT_EQ(ann.act("/friends/remove", "WebBo"), "/friends?m=removed&n=WebBo");
    EXPECT_EQ(notice_of(ann.get("/friends?m=removed&n=WebBo").body), "good: that player is off your list.");
    EXPECT_EQ(ann.act("/friends/remove", "WebBo"), "/friends?m=unchanged");
    EXPECT_EQ(ann.act("/friends/block", "WebNew"), "/friends?m=unchanged");  // not related

    // The store cannot write: the change is told as an error, logged, and not made.
    const std::string file_before = read_file(dir_ / "friends.txt");
    std::filesystem::create_directory(dir_ / "friends.tmp");
    EXPECT_EQ(ann.act("/friends/accept", "WebEve"), "/friends?m=error");
    EXPECT_EQ(notice_of(ann.get("/friends?m=error").body), "bad: Something went wrong. Try again later.");
    EXPECT_TRUE(server_->wait_for_err("[web] friends store error: ")) << server_->err();
    EXPECT_EQ(read_file(dir_ / "friends.txt"), file_before);
    EXPECT_EQ(section_of(ann.get("/friends").body, "Requests for you"), (std::vector<std::string>{"WebEve"}));
    std::filesystem::remove(dir_ / "friends.tmp");
    EXPECT_EQ(ann.act("/friends/accept", "WebEve"), "/friends?m=accepted&n=WebEve");

    // Unknown names lock the address out of adding from the tenth failure on (counted exactly
    // in the unit tests on a fake clock; here the lock-outs grow until one is met, however slow
    // the machine). One failure on the address came from Ann's unknown name above.
    WebPlayer dee = web("WebDee", "dee-web-pass1");
    int answered = 0;
    std::string location;
    for (; answered < 25; ++answered) {
        location = dee.act("/friends/add", fmt::format("Nobody{}", answered));
        if (location != "/friends?m=requested") {
            break;
        }
    }
    EXPECT_EQ(location, "/friends?m=slow-down");
    EXPECT_GE(answered, 9) << "locked out before the tenth failure";
    EXPECT_EQ(notice_of(dee.get("/friends?m=slow-down").body),
              "bad: Too many requests to unknown names. Wait a few minutes.");

    // 31 changes in a burst by the newcomer, who made none before: the 31st is the first refused (a slow machine may earn one more
    // change every ten seconds, so a later first refusal is allowed for).
    const std::string token = newcomer.csrf("/friends");
    int first_refused = -1;
    for (int i = 0; i < 45 && first_refused < 0; ++i) {
        const WebAnswer answer = newcomer.request("POST", "/friends/block", "name=Filler000&csrf=" + token);
        if (answer.status == 429) {
            first_refused = i;
        } else {
            EXPECT_EQ(answer.status, 303) << i;
        }
    }
    EXPECT_GE(first_refused, 30);
    EXPECT_THAT(server_->err(), HasSubstr("is changing too fast\n"));
}

TEST_F(FriendsProgramTest, ARequestFromTheWebsiteReachesTheGameAndAPresenceInTheGameShowsOnline) {
    start(2, {{"Site_Ann", "ann-site-pass1"}, {"Game_Bo", "bo-game-pass1"}});
    auto bo_game = game("Game_Bo", "bo-game-pass1");
    ASSERT_TRUE(bo_game);
    WebPlayer ann = web("Site_Ann", "ann-site-pass1");

    // The request arrives in Bo's game as one from another console would: a list refresh, then
    // the list shows Ann as asking.
    EXPECT_EQ(ann.act("/friends/add", "game_bo"), "/friends?m=requested");
    const auto pushed = bo_game->receive(Tag("+fup"), 10s);
    ASSERT_TRUE(pushed) << bo_game->end_reason();
    EXPECT_EQ(items_of(*pushed), kRefresh);
    EXPECT_EQ(fget(*bo_game).first, "Site_Ann,1");
    EXPECT_EQ(section_of(ann.get("/friends").body, "Waiting for an answer"), (std::vector<std::string>{"Game_Bo"}));

    // Bo accepts in the game; Ann's page shows a friend, offline until Bo sets a presence.
    const auto accepted = bo_game->request(Tag("fflu"), Fields().with("TAG", "F").with("ACPT", "Site_Ann"));
    ASSERT_TRUE(accepted && accepted->code.is_zero()) << bo_game->end_reason();
    std::string page = ann.get("/friends").body;
    EXPECT_EQ(section_of(page, "Your friends"), (std::vector<std::string>{"Game_Bo (Offline)"}));
    EXPECT_THAT(page, HasSubstr("<span class=\"count\">0 online</span>"));
    const auto set = bo_game->request(Tag("fupr"), Fields().with("PRES", "1"));
    ASSERT_TRUE(set && set->code.is_zero());
    page = ann.get("/friends").body;
    EXPECT_EQ(section_of(page, "Your friends"), (std::vector<std::string>{"Game_Bo (Online now)"}));
    EXPECT_THAT(page, HasSubstr("<span class=\"count\">1 online</span>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"status online\">Online now</span>"));

    // Bo leaves the game: offline again once the server has seen the connection end.
    bo_game->close();
    bool offline = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!offline && std::chrono::steady_clock::now() < deadline) {
        offline = section_of(ann.get("/friends").body, "Your friends") ==
                  std::vector<std::string>{"Game_Bo (Offline)"};
        if (!offline) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(offline);
}

TEST_F(FriendsProgramTest, ABlockFromTheWebsiteHidesTheBlockersPresenceInTheGame) {
    // Ann is friends with Bo and with Cy before the server starts.
    start(3, {{"Ann_Block", "ann-block-pass1"}, {"Bo_Block", "bo-block-pass1"}, {"Cy_Block", "cy-block-pass1"}},
          "friend 1 2\nfriend 1 3\n");
    auto ann_game = game("Ann_Block", "ann-block-pass1");
    auto bo_game = game("Bo_Block", "bo-block-pass1");
    auto cy_game = game("Cy_Block", "cy-block-pass1");
    ASSERT_TRUE(ann_game && bo_game && cy_game);

    // Before the block Bo hears Ann's presence.
    ASSERT_TRUE(ann_game->request(Tag("fupr"), Fields().with("PRES", "1")));
    auto heard = next_presence(*bo_game);
    ASSERT_TRUE(heard) << bo_game->end_reason();
    EXPECT_EQ(items_of(*heard), presence("Ann_Block,1"));
    heard = next_presence(*cy_game);
    ASSERT_TRUE(heard) << cy_game->end_reason();
    EXPECT_EQ(items_of(*heard), presence("Ann_Block,1"));

    // Ann blocks Bo on the website; Bo's game is told its list changed.
    WebPlayer ann = web("Ann_Block", "ann-block-pass1");
    EXPECT_EQ(ann.act("/friends/block", "Bo_Block"), "/friends?m=blocked&n=Bo_Block");
    const auto refresh = bo_game->receive(Tag("+fup"), 10s);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(items_of(*refresh), kRefresh);

    // Ann's next presence reaches Cy, and not Bo: by the time Bo's list comes back, which is
    // after the announcement was posted, no presence of Ann has arrived, and Ann is not listed.
    ASSERT_TRUE(ann_game->request(Tag("fupr"), Fields().with("PRES", "3").with("JOIN", "1")));
    heard = next_presence(*cy_game);
    ASSERT_TRUE(heard) << cy_game->end_reason();
    EXPECT_EQ(items_of(*heard), presence("Ann_Block,11"));
    const auto [bo_list, bo_pushes] = fget(*bo_game);
    EXPECT_EQ(bo_list, "");
    for (const auto& push : bo_pushes) {
        EXPECT_EQ(push, kRefresh) << "Bo heard from Ann after the block";
    }
    // Bo's own page no longer lists Ann either; Ann's shows Bo as blocked.
    WebPlayer bo = web("Bo_Block", "bo-block-pass1");
    const std::string bo_page = bo.get("/friends").body;
    EXPECT_THAT(bo_page, Not(HasSubstr("Ann_Block")));
    EXPECT_EQ(section_of(ann.get("/friends").body, "Blocked"), (std::vector<std::string>{"Bo_Block"}));
    // Ann's presence counts for Cy, who is still a friend.
    const std::string cy_page = web("Cy_Block", "cy-block-pass1").get("/friends").body;
    EXPECT_EQ(section_of(cy_page, "Your friends"), (std::vector<std::string>{"Ann_Block (Online now)"}));
}

}  // namespace
