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
#include "testing/test_certificates.hpp"

using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const IpAddress kProxy = IpAddress::v4({127, 0, 16, 100});
const IpAddress kProxyFrom = IpAddress::v4({127, 0, 16, 101});
const IpAddress kGameClient = IpAddress::v4({127, 0, 16, 102});

class AccountOwnership : public ::testing::Test {
protected:
    void start(std::uint8_t last, const std::vector<SeedAccount>& accounts, std::string_view friends) {
        address_ = IpAddress::v4({127, 0, 16, last});
        seed_accounts(dir_ / "accounts.txt", accounts);
        std::ofstream(dir_ / "friends.txt") << friends;
        ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                                     "key.pem", "--web-origin", "https://valdrome.test", "--web-redirect-port", "0"},
            dir_.path());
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

}  // namespace
