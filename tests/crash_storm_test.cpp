// The crash storm in short: the server killed at random moments while clients change its state,
// then started again on the same files, a few dozen times. Every change a client saw confirmed
// must be there after each restart. build/crash_storm runs the long form.
// Loopback: servers on 127.0.5.11 to 127.0.5.18; lobby clients from 127.0.105.*, the web
// storm's players from 127.0.108.1 to 127.0.108.8, 127.0.108.17 to 127.0.108.24 and
// 127.0.108.33 to 127.0.108.40; the admin storm's servers on 127.0.5.50 and 127.0.5.51, its
// players from 127.0.110.1 to 127.0.110.8 and 127.0.110.17 to 127.0.110.24.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/crash_storm.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

CrashStormOptions short_storm(std::uint8_t server_host, int trials) {
    CrashStormOptions options;
    options.trials = trials;
    options.server = IpAddress::v4({127, 0, 5, server_host});
    for (std::uint8_t host = 1; host <= 16; ++host) {
        options.clients.push_back(IpAddress::v4({127, 0, 105, static_cast<std::uint8_t>(server_host * 16 + host)}));
    }
    options.threads = 4;
    options.storm_min = std::chrono::milliseconds(30);
    options.storm_max = std::chrono::milliseconds(150);
    options.wait_for_progress = true;
    options.seed = 20240611 + server_host;
    return options;
}

std::string failures_of(const CrashStormReport& report) {
    return fmt::format("{}\n  {}", summary(report), fmt::join(report.failed, "\n  "));
}

TEST(CrashStorm, ConfirmedLobbyChangesSurviveEveryKill) {
    const auto report = run_lobby_crash_storm(short_storm(11, 20));
    EXPECT_EQ(report.trials, 20) << failures_of(report);
    EXPECT_EQ(report.failures, 0) << failures_of(report);
    // The storm did change every store.
    EXPECT_GT(report.accounts, 0u) << summary(report);
    EXPECT_GT(report.logins, 0u) << summary(report);
    EXPECT_GT(report.friend_changes, 0u) << summary(report);
}

TEST(CrashStorm, AccountsMadeByAddAccountSurviveItsKill) {
    const auto report = run_add_account_crash_storm(short_storm(12, 10));
    EXPECT_EQ(report.trials, 10) << failures_of(report);
    EXPECT_EQ(report.failures, 0) << failures_of(report);
    EXPECT_GT(report.accounts + report.cut_off, 0u) << summary(report);
}

// The checks are not empty words: a confirmed change taken out of a file between the kill and
// the restart is reported.
TEST(CrashStorm, AChangeLostFromAFileIsReported) {
    // The last friend line may come from a change that a kill cut off, which may rightly be
    // missing; so the damage is done after each of several kills, and one of them is bound to
    // take a confirmed line.
    auto options = short_storm(13, 5);
    options.after_kill = [](const std::filesystem::path& dir, int trial) {
        if (trial < 2) {
            return;
        }
        std::string text = read_file(dir / "friends.txt");
        if (text.empty()) {
            text = read_file(dir / "accounts.txt");
            std::ofstream(dir / "accounts.txt", std::ios::trunc) << text.substr(0, text.find('\n') + 1);
            return;
        }
        text.pop_back();
        std::ofstream(dir / "friends.txt", std::ios::trunc) << text.substr(0, text.rfind('\n') + 1);
    };
    const auto report = run_lobby_crash_storm(options);
    EXPECT_GT(report.failures, 0) << summary(report);
}

// Every confirmed token is checked, not only a user's newest: an older one that the store still
// had to hold, taken out of the file, is reported.
TEST(CrashStorm, AnOlderTokenLostFromTheFileIsReported) {
    // Storms long and many enough for some user to come to hold two tokens, even on a busy
    // machine where logins are slow; the damage is done once, at the first chance.
    auto options = short_storm(14, 30);
    options.storm_min = std::chrono::milliseconds(200);
    options.storm_max = std::chrono::milliseconds(500);
    bool damaged = false;
    options.after_kill = [&](const std::filesystem::path& dir, int trial) {
        if (damaged || trial < 2) {
            return;
        }
        // The earliest-expiring token of the user who holds the most, two at least, taken out of
        // the snapshot or the journal, wherever it is.
        const auto tokens = read_token_files(read_file(dir / "login-tokens.txt"), read_file(dir / "login-tokens.journal"));
        if (!tokens) {
            return;
        }
        std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::string>>> by_user;  // user: (expiry, digest)
        for (const auto& [digest, token] : *tokens) {
            by_user[token.user].emplace_back(token.expiry, digest);
        }
        auto most = std::ranges::max_element(by_user, {}, [](const auto& entry) { return entry.second.size(); });
        if (most == by_user.end() || most->second.size() < 2) {
            return;
        }
        const std::string victim = std::ranges::min(most->second).second;
        for (const auto& [file, prefix] : {std::pair{"login-tokens.txt", ""}, std::pair{"login-tokens.journal", "+ "}}) {
            std::string text = read_file(dir / file);
            const auto at = text.find(prefix + victim);
            if (at != std::string::npos) {
                text.erase(at, text.find('\n', at) + 1 - at);
                std::ofstream(dir / file, std::ios::trunc) << text;
            }
        }
        damaged = true;
    };
    const auto report = run_lobby_crash_storm(options);
    ASSERT_TRUE(damaged) << "no user held two tokens: " << summary(report);
    EXPECT_GT(report.failures, 0) << summary(report);
    EXPECT_NE(failures_of(report).find("the tokens of "), std::string::npos) << failures_of(report);
}

// A companion whose link names another player is reported.
TEST(CrashStorm, ABrokenCompanionLinkIsReported) {
    auto options = short_storm(15, 15);
    options.storm_min = std::chrono::milliseconds(300);  // long enough for companion logins
    options.storm_max = std::chrono::milliseconds(600);
    bool damaged = false;
    options.after_kill = [&](const std::filesystem::path& dir, int) {
        std::string text = read_file(dir / "accounts.txt");
        const auto at = text.find(" companion=");
        if (damaged || at == std::string::npos) {
            return;
        }
        char& player = text[text.find('\n', at) - 1];
        player = player == '8' ? '2' : static_cast<char>(player + 1);
        std::ofstream(dir / "accounts.txt", std::ios::trunc) << text;
        damaged = true;
    };
    const auto report = run_lobby_crash_storm(options);
    ASSERT_TRUE(damaged) << "no companion was made: " << summary(report);
    EXPECT_NE(failures_of(report).find("is not linked to"), std::string::npos) << failures_of(report);
}

// The web storm's players from 127.0.108.{16 * (server_host - 16) + 1...}.
CrashStormOptions short_web_storm(std::uint8_t server_host, int trials) {
    auto options = short_storm(server_host, trials);
    options.clients.clear();
    for (std::uint8_t host = 1; host <= 8; ++host) {
        options.clients.push_back(IpAddress::v4({127, 0, 108, static_cast<std::uint8_t>((server_host - 16) * 16 + host)}));
    }
    // Making one player takes two Argon2id hashes and three TLS handshakes: on two busy cores
    // that is most of a second, and a shorter life would end every trial before anyone is made.
    options.storm_min = std::chrono::milliseconds(400);
    options.storm_max = std::chrono::milliseconds(1500);
    return options;
}

TEST(CrashStorm, ConfirmedWebSessionsCodesAndSubscriptionsSurviveEveryKill) {
    const auto report = run_web_crash_storm(short_web_storm(16, 12));
    EXPECT_EQ(report.trials, 12) << failures_of(report);
    EXPECT_EQ(report.failures, 0) << failures_of(report);
    EXPECT_GT(report.session_changes, 0u) << web_summary(report);
    EXPECT_GT(report.recovery_codes, 0u) << web_summary(report);
    EXPECT_GT(report.push_changes, 0u) << web_summary(report);
}

// A confirmed session or recovery code taken out of its file is reported. The damage is done
// after the sign-ups, which are all confirmed, so that no cut-off change can explain it.
TEST(CrashStorm, AWebSessionOrCodeLostFromAFileIsReported) {
    auto options = short_web_storm(17, 3);
    options.after_kill = [](const std::filesystem::path& dir, int trial) {
        if (trial != 0) {
            return;
        }
        // The sign-ups' sessions are in the journal, unless it has been folded into the snapshot.
        const bool journaled = !read_file(dir / "web-sessions.journal").empty();
        for (const char* file : {journaled ? "web-sessions.journal" : "web-sessions.txt", "recovery-codes.txt"}) {
            std::string text = read_file(dir / file);
            text.pop_back();
            std::ofstream(dir / file, std::ios::trunc) << text.substr(0, text.rfind('\n') + 1);
        }
    };
    const auto report = run_web_crash_storm(options);
    EXPECT_NE(failures_of(report).find("the session file holds 0 sessions not made and lacks 1"), std::string::npos)
        << failures_of(report);
    EXPECT_NE(failures_of(report).find("the recovery-code file holds no code where a code was confirmed"),
              std::string::npos)
        << failures_of(report);
}

// A confirmed push subscription taken out of its file is reported, and so is one the server
// refused put into it. As above the damage is done after the sign-ups: each player then has one
// confirmed browser, and the same browser's keys were refused on the https endpoint that no
// policy allows.
TEST(CrashStorm, ALostOrARefusedPushSubscriptionIsReported) {
    auto options = short_web_storm(18, 2);
    options.after_kill = [](const std::filesystem::path& dir, int trial) {
        if (trial != 0) {
            return;
        }
        std::string text = read_file(dir / "push-subscriptions.txt");
        const std::string first = text.substr(0, text.find('\n') + 1);
        std::string refused = first;
        refused.replace(refused.find("http://"), 7, "https://");
        text.pop_back();
        text = first + refused + text.substr(first.size(), text.rfind('\n') + 1 - first.size());
        std::ofstream(dir / "push-subscriptions.txt", std::ios::trunc) << text;
    };
    const auto report = run_web_crash_storm(options);
    EXPECT_NE(failures_of(report).find("the push-subscription file holds 1 subscriptions not confirmed and lacks 0"),
              std::string::npos)
        << failures_of(report);
    EXPECT_NE(failures_of(report).find("the push-subscription file holds 0 subscriptions not confirmed and lacks 1"),
              std::string::npos)
        << failures_of(report);
}

// The admin storm's servers on 127.0.5.{50 + k}, players from 127.0.110.{16 k + 1...}.
CrashStormOptions short_admin_storm(std::uint8_t k, int trials) {
    auto options = short_storm(static_cast<std::uint8_t>(50 + k), trials);
    options.clients.clear();
    for (std::uint8_t host = 1; host <= 8; ++host) {
        options.clients.push_back(IpAddress::v4({127, 0, 110, static_cast<std::uint8_t>(k * 16 + host)}));
    }
    // Making one player takes two Argon2id hashes and three TLS handshakes: on two busy cores
    // that is most of a second, and a shorter life would end every trial before anyone is made.
    options.storm_min = std::chrono::milliseconds(400);
    options.storm_max = std::chrono::milliseconds(1500);
    return options;
}

std::string admin_failures_of(const CrashStormReport& report) {
    return fmt::format("{}\n  {}", admin_summary(report), fmt::join(report.failed, "\n  "));
}

TEST(CrashStorm, ConfirmedBansAndDeletionsHoldAfterEveryKill) {
    const auto report = run_admin_crash_storm(short_admin_storm(0, 10));
    EXPECT_EQ(report.trials, 10) << admin_failures_of(report);
    EXPECT_EQ(report.failures, 0) << admin_failures_of(report);
    EXPECT_GT(report.bans, 0u) << admin_summary(report);
    EXPECT_GT(report.deletions, 0u) << admin_summary(report);
    EXPECT_GT(report.ban_logins_refused, 0u) << admin_summary(report);
}

// A confirmed ban lost from bans.txt, and a confirmed deletion lost from the ledger, are
// reported. The damage is done once both files hold something.
TEST(CrashStorm, ALostBanOrDeletionIsReported) {
    auto options = short_admin_storm(1, 12);
    bool damaged = false;
    options.after_kill = [&](const std::filesystem::path& dir, int) {
        const std::string ledger = read_file(dir / "user-ids.txt");
        if (damaged || read_file(dir / "bans.txt").empty() || ledger.find("\ndeleted ") == std::string::npos) {
            return;
        }
        std::ofstream(dir / "bans.txt", std::ios::trunc);
        std::ofstream(dir / "user-ids.txt", std::ios::trunc) << ledger.substr(0, ledger.find('\n') + 1);
        damaged = true;
    };
    const auto report = run_admin_crash_storm(options);
    ASSERT_TRUE(damaged) << "no ban and deletion to lose: " << admin_summary(report);
    EXPECT_NE(admin_failures_of(report).find(" is not in bans.txt"), std::string::npos) << admin_failures_of(report);
    EXPECT_NE(admin_failures_of(report).find(" is not in user-ids.txt as deleted"), std::string::npos)
        << admin_failures_of(report);
}

}  // namespace
