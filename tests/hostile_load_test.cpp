// Hostile load in short: the connection limits overrun on the redirector, lobby and QoS ports,
// then seven seconds of churn, half-sent headers, silent clients and floods, while a player goes
// through a whole visit. build/hostile_load runs the long form, with the idle time-outs.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/hostile_load.hpp"

using namespace testing_support;

namespace {

TEST(HostileLoad, LimitsHoldThePlayerIsServedAndNothingLeaks) {
    if (const auto limit = raise_open_file_limit(); limit < kHostileLoadOpenFiles) {
        GTEST_SKIP() << "the hard limit of open files is " << limit << ", the load needs " << kHostileLoadOpenFiles;
    }
    HostileLoadOptions options;
    options.server = IpAddress::v4({127, 0, 5, 30});
    options.player = IpAddress::v4({127, 0, 5, 31});
    for (std::uint8_t host = 1; host <= 100; ++host) {
        options.attackers.push_back(IpAddress::v4({127, 0, 105, host}));
    }
    // Longer than the QoS read time-out of 5 s, so that silent QoS clients must have been cut off.
    options.storm = std::chrono::milliseconds(7000);
    options.churn_threads = 6;
    options.settle = std::chrono::milliseconds(10000);
    const auto report = run_hostile_load(options);
    EXPECT_EQ(report.failures, 0) << summary(report) << "\n  " << fmt::format("{}", fmt::join(report.failed, "\n  "));
    ASSERT_EQ(report.listeners.size(), 3u) << summary(report);
    for (const auto& listener : report.listeners) {
        EXPECT_EQ(listener.held, 1024u) << listener.name;
        EXPECT_EQ(listener.held_from_one_address, 16u) << listener.name;
    }
    EXPECT_TRUE(report.player_served) << summary(report);
    EXPECT_EQ(report.after.descriptors, report.resting.descriptors) << summary(report);
    EXPECT_EQ(report.after.threads, report.resting.threads) << summary(report);
    // The peak is sampled while the held connections are being taken up and the churn comes and
    // goes, so it may miss the top by a few; the held counts above are exact.
    EXPECT_GE(report.peak.descriptors + 16, report.resting.descriptors + 3 * 1024) << summary(report);
    // How many the storm manages depends on the machine (a sanitizer build on two busy cores makes
    // far fewer); it only has to have been a storm.
    EXPECT_GT(report.connections, 200u) << summary(report);
    EXPECT_GT(report.packet_limit_closes, 0u) << summary(report);
}

}  // namespace
