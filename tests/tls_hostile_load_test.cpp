// Hostile load on the TLS side in short: the tunnel, website and redirect listeners overrun,
// then eighteen seconds of stalled and trickled handshakes, half request heads and trickled heads
// on all three ports, while one player plays a game through the tunnel and another signs up and
// logs in on the website. build/hostile_load --tls runs the long form.
// Loopback range: 127.0.120.* (server 127.0.120.1, game player 127.0.120.2, website player
// 127.0.120.3) and 127.0.121.* (the hostile clients).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/tls_hostile_load.hpp"

using namespace testing_support;

namespace {

TEST(TlsHostileLoad, LimitsHoldSlowClientsAreCutOffBothPlayersAreServedAndNothingLeaks) {
    if (const auto limit = raise_open_file_limit(); limit < kHostileLoadOpenFiles) {
        GTEST_SKIP() << "the hard limit of open files is " << limit << ", the load needs " << kHostileLoadOpenFiles;
    }
    TlsHostileLoadOptions options;
    options.server = IpAddress::v4({127, 0, 120, 1});
    options.game_player = IpAddress::v4({127, 0, 120, 2});
    options.web_player = IpAddress::v4({127, 0, 120, 3});
    for (std::uint8_t host = 1; host <= 120; ++host) {
        options.attackers.push_back(IpAddress::v4({127, 0, 121, host}));
    }
    // Longer than the handshake time-out of 10 s and the grace, so that stalled and trickled
    // handshakes must have been cut off.
    options.storm = std::chrono::milliseconds(18000);
    options.grace = std::chrono::milliseconds(6000);
    options.tunnel_population = 240;
    options.churn_threads = 2;
    options.settle = std::chrono::milliseconds(15000);
    const auto report = run_tls_hostile_load(options);
    EXPECT_EQ(report.failures, 0) << summary(report) << "\n  " << fmt::format("{}", fmt::join(report.failed, "\n  "));
    ASSERT_EQ(report.listeners.size(), 3u) << summary(report);
    EXPECT_EQ(report.listeners[0].held, 1024u) << summary(report);
    EXPECT_EQ(report.listeners[1].held, 512u) << summary(report);
    EXPECT_EQ(report.listeners[2].held, 512u) << summary(report);
    for (const auto& listener : report.listeners) {
        EXPECT_EQ(listener.held_from_one_address, 16u) << listener.name;
    }
    EXPECT_TRUE(report.game_player_served) << summary(report);
    EXPECT_TRUE(report.web_player_served) << summary(report);
    EXPECT_EQ(report.after.descriptors, report.resting.descriptors) << summary(report);
    EXPECT_EQ(report.after.threads, report.resting.threads) << summary(report);
    // Sampled every 20 ms while the tunnel's 1024 are held for a few seconds; a few may be missed.
    EXPECT_GE(report.peak.descriptors + 16, report.resting.descriptors + 1024) << summary(report);
    for (const auto& swarm : report.swarms) {
        EXPECT_GT(swarm.opened, 0u) << swarm.name;
    }
    EXPECT_GT(report.handshake_lines, 0u) << summary(report);
}

}  // namespace
