#include "throttle.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The lockout, in seconds, that the n-th failure earns under a setting.
struct Step {
    std::uint32_t failure;
    std::int64_t lockout_seconds;
};

// Fails one key again and again and checks after each failure that the key is refused exactly
// until its lockout has passed, measured from that failure.
void check_schedule(ThrottleSettings settings, const std::vector<Step>& steps) {
    FakeClock clock;
    LoginThrottle throttle(settings, clock.boxed());
    std::uint32_t failures = 0;
    for (const Step& step : steps) {
        while (failures < step.failure) {
            throttle.record_failure({"k"});
            ++failures;
        }
        SCOPED_TRACE(fmt::format("failure {}", step.failure));
        if (step.lockout_seconds == 0) {
            EXPECT_TRUE(throttle.allowed({"k"}));
            continue;
        }
        EXPECT_FALSE(throttle.allowed({"k"}));
        clock.advance(seconds(step.lockout_seconds) - nanoseconds(1));
        EXPECT_FALSE(throttle.allowed({"k"}));
        clock.advance(nanoseconds(1));
        EXPECT_TRUE(throttle.allowed({"k"}));
    }
}

TEST(LoginThrottle, AddressScheduleDoublesFromTheFifthFailureUpTo900Seconds) {
    // clang-format off
    check_schedule(kAddressThrottle, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 2}, {7, 4},
                                      {8, 8}, {9, 16}, {10, 32}, {11, 64}, {12, 128}, {13, 256},
                                      {14, 512}, {15, 900}, {16, 900}, {40, 900}, {41, 900}});
    // clang-format on
}

TEST(LoginThrottle, AccountScheduleLocksFromTheThirtiethFailureFor60Seconds) {
    check_schedule(kAccountThrottle,
                   {{29, 0}, {30, 60}, {31, 120}, {32, 240}, {33, 480}, {34, 900}, {35, 900}});
}

TEST(LoginThrottle, EachFailureReplacesTheLockoutFromItsOwnInstant) {
    FakeClock clock;
    LoginThrottle throttle(kAddressThrottle, clock.boxed());
    for (int i = 0; i < 14; ++i) {
        throttle.record_failure({"k"});  // the 14th locks for 512 s
    }
    clock.advance(seconds(500));
    throttle.record_failure({"k"});  // the 15th, 500 s later, locks for 900 s from now
    clock.advance(seconds(899));
    EXPECT_FALSE(throttle.allowed({"k"}));
    clock.advance(seconds(1));
    EXPECT_TRUE(throttle.allowed({"k"}));
    // Not forgotten with time: the next failure locks again at once.
    clock.advance(std::chrono::hours(24 * 365));
    throttle.record_failure({"k"});
    EXPECT_FALSE(throttle.allowed({"k"}));
    EXPECT_EQ(throttle.failures("k"), 16u);
}

TEST(LoginThrottle, KeysAreCountedAndClearedOneByOne) {
    FakeClock clock;
    LoginThrottle throttle(kAddressThrottle, clock.boxed());
    for (int i = 0; i < 5; ++i) {
        throttle.record_failure({"a", "b"});
    }
    EXPECT_EQ(throttle.failures("a"), 5u);
    EXPECT_EQ(throttle.failures("b"), 5u);
    EXPECT_FALSE(throttle.allowed({"c", "a"}));
    EXPECT_TRUE(throttle.allowed({"c"}));
    EXPECT_TRUE(throttle.allowed({}));

    throttle.record_success({"a"});
    EXPECT_EQ(throttle.failures("a"), 0u);
    EXPECT_TRUE(throttle.allowed({"a"}));
    EXPECT_FALSE(throttle.allowed({"a", "b"}));
    EXPECT_EQ(throttle.len(), 1u);
}

TEST(LoginThrottle, FullTableEvictsTheKeyWhoseLastFailureIsOldest) {
    FakeClock clock;
    LoginThrottle throttle(kAddressThrottle, clock.boxed());
    // "victim" fails first, 20 times: locked for 900 s.
    for (int i = 0; i < 20; ++i) {
        throttle.record_failure({"victim"});
    }
    clock.advance(nanoseconds(1));
    // "first" is inserted before the others but fails again last, so it is not the oldest.
    throttle.record_failure({"first"});
    for (std::size_t i = 2; i < kAddressThrottle.capacity; ++i) {
        clock.advance(nanoseconds(1));
        throttle.record_failure({fmt::format("k{}", i)});
    }
    clock.advance(nanoseconds(1));
    throttle.record_failure({"first"});
    ASSERT_EQ(throttle.len(), kAddressThrottle.capacity);
    ASSERT_FALSE(throttle.allowed({"victim"}));

    throttle.record_failure({"newcomer"});
    EXPECT_EQ(throttle.len(), kAddressThrottle.capacity);
    EXPECT_EQ(throttle.failures("newcomer"), 1u);
    EXPECT_EQ(throttle.failures("first"), 2u);
    EXPECT_EQ(throttle.failures("k2"), 1u);
    // The evicted key starts again from zero.
    EXPECT_EQ(throttle.failures("victim"), 0u);
    EXPECT_TRUE(throttle.allowed({"victim"}));
    throttle.record_failure({"victim"});  // evicts k2 now
    EXPECT_TRUE(throttle.allowed({"victim"}));
    EXPECT_EQ(throttle.failures("k2"), 0u);
}

TEST(LoginThrottle, EvictionGoesByTheLatestFailureOfEachKey) {
    FakeClock clock;
    LoginThrottle throttle({seconds(1), seconds(900), 2, 5}, clock.boxed());
    throttle.record_failure({"a", "b"});
    clock.advance(seconds(1));
    throttle.record_failure({"b"});
    throttle.record_failure({"c"});  // a is the oldest
    EXPECT_EQ(throttle.failures("a"), 0u);
    EXPECT_EQ(throttle.failures("b"), 2u);
    EXPECT_EQ(throttle.failures("c"), 1u);
}

TEST(LoginThrottle, LockoutDoublesAtMostTwentyTimesAndSaturates) {
    FakeClock clock;
    const LoginThrottle uncapped({seconds(1), Duration::max(), 10, 3}, clock.boxed());
    EXPECT_EQ(uncapped.lockout_after(2), Duration::zero());
    EXPECT_EQ(uncapped.lockout_after(3), seconds(1));
    EXPECT_EQ(uncapped.lockout_after(23), seconds(1 << 20));
    EXPECT_EQ(uncapped.lockout_after(1000), seconds(1 << 20));

    LoginThrottle huge({Duration::max() / 3, Duration::max(), 10, 1}, clock.boxed());
    EXPECT_EQ(huge.lockout_after(5), Duration::max());
    // A lockout past the end of time is refused forever, not wrapped into the past.
    huge.record_failure({"k"});
    huge.record_failure({"k"});
    clock.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(huge.allowed({"k"}));
}

}  // namespace
