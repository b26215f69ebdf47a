#include "recent_count.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Window {
    FakeClock clock;
    RecentCount count{1s, 60, std::make_shared<FakeClock>(clock)};
};

TEST(RecentCount, CountsWhatHappenedWithinTheWindow) {
    Window w;
    w.count.add();
    w.clock.advance(30s);
    w.count.add(4);
    EXPECT_EQ(w.count.total(), 5u);
    // The first event leaves the window once its bucket is a whole window old.
    w.clock.advance(30s);
    EXPECT_EQ(w.count.total(), 4u);
    w.clock.advance(29s);
    EXPECT_EQ(w.count.total(), 4u);
    w.clock.advance(1s);
    EXPECT_EQ(w.count.total(), 0u);
}

TEST(RecentCount, ALongSilenceClearsEveryBucket) {
    Window w;
    for (int second = 0; second < 60; ++second) {
        w.count.add(2);
        w.clock.advance(1s);
    }
    EXPECT_EQ(w.count.total(), 118u);  // the bucket of second 0 has just left
    w.clock.advance(1h);
    EXPECT_EQ(w.count.total(), 0u);
    // The ring is reused after the silence without old counts coming back.
    w.count.add();
    EXPECT_EQ(w.count.total(), 1u);
    w.clock.advance(59s);
    w.count.add();
    EXPECT_EQ(w.count.total(), 2u);
}

TEST(RecentCount, ReadingDoesNotLoseCountsOfTheBucketBeingFilled) {
    Window w;
    w.count.add(3);
    EXPECT_EQ(w.count.total(), 3u);
    w.clock.advance(500ms);
    w.count.add(3);
    EXPECT_EQ(w.count.total(), 6u);
    EXPECT_EQ(w.count.total(), 6u);
}

TEST(RecentCount, HourWindowIsMadeOfMinutes) {
    FakeClock clock;
    auto hour = last_hour_count(std::make_shared<FakeClock>(clock));
    EXPECT_EQ(hour->window(), std::chrono::duration_cast<Duration>(1h));
    hour->add();
    clock.advance(59min);
    hour->add();
    EXPECT_EQ(hour->total(), 2u);
    clock.advance(1min);
    EXPECT_EQ(hour->total(), 1u);
}

}  // namespace
