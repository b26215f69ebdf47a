// The crash storm in short: the server killed at random moments while clients change its state,
// then started again on the same files, a few dozen times. Every change a client saw confirmed
// must be there after each restart. build/crash_storm runs the long form.

#include <gtest/gtest.h>

#include <fstream>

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
    auto options = short_storm(13, 4);
    options.after_kill = [](const std::filesystem::path& dir, int trial) {
        if (trial != 2) {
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

}  // namespace
