/*
 * Checks that fake time stands still until a test moves it, and that the real clocks give
 * plausible readings.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(FakeClock, CopiesAndBoxesShareOneTime) {
    FakeClock clock;
    std::unique_ptr<Clock> boxed = clock.boxed();
    const FakeClock copy = clock;
    const Instant start = boxed->now();
    clock.advance(20s);
    EXPECT_EQ(boxed->now() - start, 20s);
    // Exact equality works on two separate calls because fake time does not run between them.
    EXPECT_EQ(copy.now(), clock.now());
}

TEST(FakeWallClock, SetAndAdvance) {
    FakeWallClock wall(1000);
    EXPECT_EQ(wall.unix_seconds(), 1000u);
    wall.advance(5);
    EXPECT_EQ(wall.unix_seconds(), 1005u);
    wall.set(0);
    EXPECT_EQ(wall.unix_seconds(), 0u);
}

TEST(SystemClocks, MonotonicAndCalendarTime) {
    SystemClock clock;
    const Instant a = clock.now();
    // Two quick readings may fall on the same tick, so equal values must pass too.
    EXPECT_LE(a, clock.now());
    // Some time after this code was written, and before the year 2200.
    const std::uint64_t now = SystemWallClock().unix_seconds();
    EXPECT_GT(now, 1'700'000'000u);
    EXPECT_LT(now, 7'258'118'400u);
}

}  // namespace
