#include "save_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SaveWatch, HoldWaitsForTheSaveInFlightAndThenLetsNoneBegin) {
    // Kept for the rest of the test program: a save is left waiting on it at the end.
    static SaveWatch* const kept = new SaveWatch;
    SaveWatch& watch = *kept;
    std::vector<std::pair<std::string, bool>> seen;
    watch.set_observer([&seen](const std::filesystem::path& path, Duration, bool succeeded) {
        seen.emplace_back(path.string(), succeeded);
    });
    watch.begin();
    auto held = std::async(std::launch::async, [&watch] { return watch.hold(10s); });
    // The hold cannot end while the save runs.
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
    watch.end("accounts.txt", 1ms, true);
    EXPECT_TRUE(held.get());
    EXPECT_EQ(watch.in_flight(), 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("accounts.txt"), true));

    // A save that would begin now waits (for ever; here until the test gives up on it).
    std::atomic<bool> began{false};
    std::thread late([&] {
        watch.begin();
        began = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(began.load());
    late.detach();  // stays blocked
}

TEST(SaveWatch, HoldGivesUpAfterItsTimeWhenASaveHangs) {
    SaveWatch watch;
    watch.begin();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.hold(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(watch.in_flight(), 1u);
    watch.end("friends.txt", 1ms, false);
}

}  // namespace
