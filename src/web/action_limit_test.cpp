#include "web/action_limit.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

using std::chrono::seconds;

const Instant kStart = Instant{} + std::chrono::hours(1);

TEST(ActionLimit, RefreshEarnsWholeIntervals) {
    struct Case {
        Bucket bucket;
        Duration later;
        std::uint32_t tokens;
        Duration stamp_after;  // since kStart
    };
    const Case cases[] = {
        {{kStart, 30}, seconds(95), 30, seconds(95)},   // a full bucket stays full, stamped now
        {{kStart, 0}, seconds(9), 0, seconds(0)},       // nothing earned: unchanged
        {{kStart, 0}, seconds(10), 1, seconds(10)},
        {{kStart, 0}, seconds(25), 2, seconds(20)},     // the part interval is kept for later
        {{kStart, 25}, seconds(49), 29, seconds(40)},
        {{kStart, 25}, seconds(55), 30, seconds(55)},   // full: stamped now
        {{kStart, 0}, seconds(100000), 30, seconds(100000)},
    };
    for (const auto& c : cases) {
        const Bucket out = ActionLimit::refreshed(c.bucket, kStart + c.later);
        EXPECT_EQ(out.tokens, c.tokens);
        EXPECT_EQ(out.stamp, kStart + c.stamp_after);
    }
}

TEST(ActionLimit, ThirtyInABurstThenOneEveryTenSeconds) {
    ActionLimit limit;
    const UserId user{5};
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(limit.take(user, kStart)) << i;
    }
    EXPECT_FALSE(limit.take(user, kStart));
    EXPECT_TRUE(limit.take(UserId{6}, kStart));  // others have their own bucket
    EXPECT_FALSE(limit.take(user, kStart + seconds(9)));
    EXPECT_TRUE(limit.take(user, kStart + seconds(10)));
    EXPECT_FALSE(limit.take(user, kStart + seconds(10)));
    EXPECT_TRUE(limit.take(user, kStart + seconds(20)));
}

TEST(ActionLimit, PrunesFullBucketsOnlyWhenTheMapIsFull) {
    ActionLimit limit;
    for (std::uint32_t i = 1; i <= ActionLimit::kPruneAt; ++i) {
        ASSERT_TRUE(limit.take(UserId{i}, kStart));
    }
    // User 1 spends everything: its bucket is not full and must survive the pruning.
    for (int i = 0; i < 29; ++i) {
        ASSERT_TRUE(limit.take(UserId{1}, kStart));
    }
    EXPECT_EQ(limit.users(), ActionLimit::kPruneAt);
    // Ten seconds on, the buckets that had one token taken are full again: all go but user 1's.
    EXPECT_TRUE(limit.take(UserId{100000}, kStart + seconds(10)));
    EXPECT_EQ(limit.users(), 2u);
    EXPECT_TRUE(limit.take(UserId{1}, kStart + seconds(10)));
    EXPECT_FALSE(limit.take(UserId{1}, kStart + seconds(10)));
}

}  // namespace
}  // namespace web
