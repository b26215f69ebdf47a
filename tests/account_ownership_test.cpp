// A player's own account on the running server with the website and game clients through the
// TLS tunnel: deleting it from the account page takes it out of every file, ends its game
// log-ins and its friends' lists in the game and on the site, and frees its name.
// Loopback range: 127.0.16.* (servers on 127.0.16.1 to 127.0.16.9; the tunnel proxy on
// 127.0.16.100, its TLS side from 127.0.16.101, game clients from 127.0.16.102).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/lobby_client.hpp"
#include "support/command_run.hpp"
#include "support/lobby_server.hpp"
#include "support/process.hpp"
#include "support/token_store_files.hpp"
#include "support/tunnel_proxy.hpp"
#include "testing/push_browser.hpp"
#include "testing/test_certificates.hpp"

using namespace std::chrono_literals;
using namespace testing_support;
using testing_support::kBrowserAuth;
using testing_support::kBrowserPublic;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const IpAddress kProxy = IpAddress::v4({127, 0, 16, 100});
const IpAddress kProxyFrom = IpAddress::v4({127, 0, 16, 101});
const IpAddress kGameClient = IpAddress::v4({127, 0, 16, 102});

class AccountOwnership : public ::testing::Test {
protected:
    void start(std::uint8_t last, const std::vector<SeedAccount>& accounts, std::string_view friends,
               std::vector<std::string> more = {}) {
        address_ = IpAddress::v4({127, 0, 16, last});
        seed_accounts(dir_ / "accounts.txt", accounts);
        std::ofstream(dir_ / "friends.txt") << friends;
        ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
        std::vector<std::string> args{"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                                      "key.pem", "--web-origin", "https://valdrome.test", "--web-redirect-port", "0"};
        args.insert(args.end(), more.begin(), more.end());
        server_ = std::make_unique<ServerProcess>(args, dir_.path());
        ASSERT_TRUE(server_->wait_for_out("(HTTPS)\n", 20s)) << server_->out() << server_->err();
        proxy_ = std::make_unique<TunnelProxy>(SocketAddress{address_, 21841}, 10901, kProxy, kProxyFrom,
                                               game_client::TlsOptions{"valdrome.test", dir_ / "chain.pem"});
    }

    // A game connection through the tunnel, handshake done.
    std::optional<LobbyClient> game() {
        auto client = LobbyClient::connect(proxy_->address(), kGameClient);
        if (!client || !client->handshake()) {
            ADD_FAILURE() << "no lobby through the tunnel";
            return std::nullopt;
        }
        return std::move(*client);
    }

    // A player in the game, persona picked.
    std::optional<LobbyClient> in_lobby(std::string_view name, std::string_view password) {
        auto client = LobbyClient::connect(proxy_->address(), kGameClient);
        if (!client || !client->enter_lobby(name, password)) {
            ADD_FAILURE() << name << " did not get into the lobby";
            return std::nullopt;
        }
        return std::move(*client);
    }

    // The saved log-in token a password log-in hands out.
    std::string game_token(std::string_view name, std::string_view password) {
        auto client = game();
        const auto reply = client ? client->log_in(name, password) : std::nullopt;
        return reply ? field_of(*reply, "TOKEN").value_or("") : "";
    }

    // One account step of tests/web/site_checks.py, its printed outcome.
    nlohmann::json site(const std::string& step, const std::string& more) {
        const CommandRun run = run_command(fmt::format("python3 '{}/tests/web/site_checks.py' {} --address {} --ca '{}' {}",
                                                       VALDROME_SOURCE_DIR, step, address_,
                                                       (dir_ / "chain.pem").string(), more));
        auto outcome = nlohmann::json::parse(run.out, nullptr, false);
        if (!outcome.is_object()) {
            ADD_FAILURE() << step << ": " << run.out;
            return nlohmann::json::object();
        }
        return outcome;
    }

    // One step of tests/web/notifications_client.py, the browser's cookies kept in a file.
    nlohmann::json browser(const std::string& step, const std::string& more = "") {
        const CommandRun run = run_command(
            fmt::format("python3 '{}/tests/web/notifications_client.py' {} --address {} --ca '{}' --cookies '{}' {}",
                        VALDROME_SOURCE_DIR, step, address_, (dir_ / "chain.pem").string(),
                        (dir_ / "cookies.json").string(), more));
        auto outcome = nlohmann::json::parse(run.out, nullptr, false);
        if (!outcome.is_object()) {
            ADD_FAILURE() << step << ": " << run.out;
            return nlohmann::json::object();
        }
        return outcome;
    }

    std::string file(const std::string& name) const { return read_file(dir_ / name); }

    // Every line of every state file that names the user ID in a user field; the token stores
    // as their journal replayed over their snapshot, and their journals as they lie on disk.
    std::vector<std::string> lines_naming(std::uint32_t id) const {
        const std::string number = std::to_string(id);
        const std::regex token_line("(^|\\+ )[0-9a-f]{64} " + number + " ");
        const std::vector<std::tuple<std::string, std::string, std::regex>> sources = {
            {"accounts.txt", file("accounts.txt"), std::regex("^\\S+ " + number + " ")},
            {"login-tokens.txt", token_store_text(dir_ / "login-tokens.txt"), token_line},
            {"login-tokens.journal", file("login-tokens.journal"), token_line},
            {"web-sessions.txt", token_store_text(dir_ / "web-sessions.txt"), token_line},
            {"web-sessions.journal", file("web-sessions.journal"), token_line},
            {"friends.txt", file("friends.txt"), std::regex("^\\S+ (" + number + " \\d+|\\d+ " + number + ")$")},
            {"recovery-codes.txt", file("recovery-codes.txt"), std::regex("^" + number + " ")},
            {"bans.txt", file("bans.txt"), std::regex("^" + number + " ")},
        };
        std::vector<std::string> found;
        for (const auto& [name, text, pattern] : sources) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_search(line, pattern)) {
                    found.push_back(name + ": " + line);
                }
            }
        }
        return found;
    }

    TempDir dir_;
    IpAddress address_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TunnelProxy> proxy_;
};

TEST_F(AccountOwnership, ADeletedAccountIsGoneFromEveryFileEveryLogInAndEveryFriendsList) {
    // Ann (1) and Bo (2) are friends.
    start(1, {{"Own_Ann", "own-ann-secret"}, {"Own_Bo", "own-bo-secret"}}, "friend 1 2\n");
    const std::string token = game_token("Own_Ann", "own-ann-secret");
    ASSERT_FALSE(token.empty());
    auto ann = in_lobby("Own_Ann", "own-ann-secret");
    auto bo = in_lobby("Own_Bo", "own-bo-secret");
    ASSERT_TRUE(ann && bo);
    ASSERT_EQ(site("login", "--name Own_Ann --password own-ann-secret")["status"], 303);
    ASSERT_EQ(site("newcode", "--name Own_Ann --password own-ann-secret")["status"], 200);
    ASSERT_THAT(site("friends", "--name Own_Bo --password own-bo-secret").value("body", ""), HasSubstr("Own_Ann"));
    ASSERT_FALSE(lines_naming(1).empty());

    const auto deleted = site("delete", "--name Own_Ann --password own-ann-secret");
    EXPECT_EQ(deleted["status"], 200) << deleted;
    EXPECT_EQ(deleted["notice"], "Your account has been deleted.");
    EXPECT_TRUE(deleted["session"].is_null());
    EXPECT_TRUE(server_->wait_for_err(
        "[web] security: account deleted: Own_Ann (user ID 1) with 0 companions from 127.0.0.1\n"))
        << server_->err();
    EXPECT_TRUE(ann->expect_closed(5s));
    EXPECT_EQ(lines_naming(1), std::vector<std::string>{});
    EXPECT_THAT(file("user-ids.txt"), HasSubstr("deleted 1 "));

    // Bo's game is told at once, and Ann is gone from its list and from the site's.
    ASSERT_TRUE(bo->receive(Tag("+fup"), 5s)) << bo->end_reason();
    const auto list = bo->request(Tag("fget"), Fields().with("TAG", "F"));
    ASSERT_TRUE(list) << bo->end_reason();
    EXPECT_THAT(std::string(list->body_text()), Not(HasSubstr("Own_Ann")));
    EXPECT_THAT(site("friends", "--name Own_Bo --password own-bo-secret").value("body", ""), Not(HasSubstr("Own_Ann")));

    // Neither the saved game log-in nor the password logs in any more.
    auto by_token = game();
    ASSERT_TRUE(by_token);
    const auto token_reply = by_token->log_in_with_token(token);
    ASSERT_TRUE(token_reply);
    EXPECT_FALSE(token_reply->code.is_zero());
    EXPECT_EQ(site("login", "--name Own_Ann --password own-ann-secret")["notice"], "Wrong name or password.");

    // The name is free again, as a new user ID.
    ASSERT_FALSE(site("signup", "--name Own_Ann --password own-ann-again").value("code", "").empty());
    EXPECT_THAT(file("accounts.txt"), HasSubstr("Own_Ann 3 "));
}

TEST_F(AccountOwnership, TheDataDownloadHoldsTheListedFieldsAndNoSecret) {
    // Ann (1) is a friend of Bo (2), has asked Cy (3) and blocks Di (4).
    const std::string push_prefix = "http://127.0.16.2:9/push/";
    start(2,
          {{"Data_Ann", "data-ann-secret"}, {"Data_Bo", "data-bo-secret"}, {"Data_Cy", "data-cy-secret"},
           {"Data_Di", "data-di-secret"}},
          "friend 1 2\nrequest 1 3\nblock 1 4\n", {"--push-test-endpoint", push_prefix});
    const std::string token = game_token("Data_Ann", "data-ann-secret");
    ASSERT_FALSE(token.empty());
    const std::string code = site("newcode", "--name Data_Ann --password data-ann-secret").value("code", "");
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(browser("login", "--name Data_Ann --password data-ann-secret")["status"], 303);
    const std::string endpoint = push_prefix + "device-path-7f3a";
    ASSERT_EQ(browser("subscribe", fmt::format("--endpoint '{}' --p256dh {} --auth {}", endpoint, kBrowserPublic,
                                               kBrowserAuth))["status"],
              204);
    const auto cookies = nlohmann::json::parse(file("cookies.json"));
    const std::string session = cookies.value("__Host-session", "");
    ASSERT_EQ(session.size(), 64u);

    const auto download = browser("data");
    ASSERT_EQ(download["status"], 200) << download;
    EXPECT_EQ(download["disposition"], "attachment; filename=\"valdrome-Data_Ann.json\"");
    const std::string body = download.value("body", "");
    const auto data = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(data.is_object()) << body;
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) {
        keys.push_back(key);
    }
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("name", "companions", "friends", "requests_sent",
                                                      "requests_received", "blocked", "web_sessions",
                                                      "game_saved_log_ins", "recovery_code", "devices"));
    EXPECT_EQ(data["name"], "Data_Ann");
    EXPECT_EQ(data["friends"], nlohmann::json::array({"Data_Bo"}));
    EXPECT_EQ(data["requests_sent"], nlohmann::json::array({"Data_Cy"}));
    EXPECT_EQ(data["blocked"], nlohmann::json::array({"Data_Di"}));
    // The newcode step's session and the browser's, each with its expiry.
    EXPECT_EQ(data["web_sessions"]["count"], 2);
    ASSERT_EQ(data["web_sessions"]["expires"].size(), 2u);
    EXPECT_TRUE(std::regex_match(data["web_sessions"]["expires"][0].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << data;
    EXPECT_EQ(data["game_saved_log_ins"]["count"], 1);
    EXPECT_EQ(data["recovery_code"], true);
    EXPECT_EQ(data["devices"], nlohmann::json::parse(R"([{"push_service": "127.0.16.2"}])"));
    // The secrets' bytes, and the digests the files hold of them, appear nowhere.
    std::vector<std::string> secrets = {"data-ann-secret", session, token, code, "device-path-7f3a",
                                        std::string(kBrowserPublic), std::string(kBrowserAuth)};
    std::string code_plain = code;
    std::erase(code_plain, '-');
    secrets.push_back(code_plain);
    for (const char* name : {"accounts.txt", "recovery-codes.txt"}) {
        std::istringstream lines(file(name));
        for (std::string line; std::getline(lines, line);) {
            secrets.push_back(line.substr(line.rfind(' ') + 1));  // the hash or digest at the end
        }
    }
    for (const auto& secret : secrets) {
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
