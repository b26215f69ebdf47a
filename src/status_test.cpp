/*
 * Pins the exact JSON and line texts of ServerStatus, with lambdas as counts and a clock moved by
 * hand.
 */
#include "status.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ServerStatus, JsonCarriesTheCountsTheVersionAndTheUptime) {
    FakeClock clock;
    std::size_t players = 3;
    ServerStatus status([&players] { return players; }, [] { return std::size_t{1}; },
                        std::make_shared<FakeClock>(clock), "0.1.0 (abc)");
    // The status holds a copy of this clock, so copies must share their time; 42.5 s shows as 42
    // whole seconds.
    clock.advance(42500ms);
    EXPECT_EQ(status.json(), R"j({"players_online":3,"games_open":1,"version":"0.1.0 (abc)","uptime_seconds":42})j");
    // Captured by reference, so the next call must show 0, not a remembered 3.
    players = 0;
    EXPECT_EQ(status.line(), "0 players online · 1 games open");
}

TEST(ServerStatus, AVersionCannotBreakTheJson) {
    FakeClock clock;
    ServerStatus status([] { return std::size_t{0}; }, [] { return std::size_t{0}; },
                        std::make_shared<FakeClock>(clock), "a\"b\\c\n");
    // In the raw literal the escapes stand as typed: the newline must come out as six characters.
    EXPECT_EQ(status.json(), R"({"players_online":0,"games_open":0,"version":"a\"b\\c\u000a","uptime_seconds":0})");
}

TEST(ServerStatus, WithoutAVersionItIsTheProgramsOwn) {
    FakeClock clock;
    ServerStatus status([] { return std::size_t{0}; }, [] { return std::size_t{0}; },
                        std::make_shared<FakeClock>(clock));
    EXPECT_FALSE(status.version().empty());
    EXPECT_TRUE(status.version().starts_with("0.")) << status.version();
}

}  // namespace
