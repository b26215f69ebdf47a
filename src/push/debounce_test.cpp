#include "push/debounce.hpp"

#include <gtest/gtest.h>

namespace push {
namespace {

using namespace std::chrono_literals;

constexpr UserId kAnn{1};
constexpr UserId kBob{2};

class Debounce : public ::testing::Test {
protected:
    SignInDebounce debounce;
    Instant t0 = Instant{} + 24h;
};

TEST_F(Debounce, AFirstSignInNotifies) { EXPECT_TRUE(debounce.signed_in(kAnn, t0)); }

TEST_F(Debounce, AQuickReconnectIsSilentAndALaterOneNotifiesAgain) {
    EXPECT_TRUE(debounce.signed_in(kAnn, t0));
    debounce.signed_off(kAnn, t0 + 10s);
    EXPECT_FALSE(debounce.signed_in(kAnn, t0 + 2min));
    debounce.signed_off(kAnn, t0 + 2min + 1s);
    // 6 minutes after the notification and more than 5 after the last sign-off.
    EXPECT_TRUE(debounce.signed_in(kAnn, t0 + 7min + 2s));
}

TEST_F(Debounce, AReconnectWithinTheWindowOfTheSignOffStaysSilentEvenLongAfterTheNotification) {
    EXPECT_TRUE(debounce.signed_in(kAnn, t0));
    debounce.signed_off(kAnn, t0 + 1h);
    EXPECT_FALSE(debounce.signed_in(kAnn, t0 + 1h + 299s));
    debounce.signed_off(kAnn, t0 + 1h + 300s);
    EXPECT_TRUE(debounce.signed_in(kAnn, t0 + 1h + 600s));  // exactly the window since the sign-off
}

TEST_F(Debounce, ASecondSessionIsSilentAndTheEntryGoesAWindowAfterBothEnd) {
    EXPECT_TRUE(debounce.signed_in(kAnn, t0));
    EXPECT_FALSE(debounce.signed_in(kAnn, t0 + 10min));
    debounce.signed_off(kAnn, t0 + 11min);
    EXPECT_EQ(debounce.len(), 1u);
    EXPECT_FALSE(debounce.signed_in(kAnn, t0 + 20min));  // one session is still signed in
    debounce.signed_off(kAnn, t0 + 21min);
    debounce.signed_off(kAnn, t0 + 22min);
    EXPECT_EQ(debounce.len(), 1u);
    debounce.signed_off(kBob, t0 + 22min + 299s);  // any sign-off prunes
    EXPECT_EQ(debounce.len(), 1u);
    debounce.signed_off(kBob, t0 + 22min + 300s);
    EXPECT_EQ(debounce.len(), 0u);
    EXPECT_TRUE(debounce.signed_in(kAnn, t0 + 30min));
}

TEST_F(Debounce, SignOffsWithoutSessionsDoNotGoBelowZero) {
    debounce.signed_off(kAnn, t0);  // no entry: nothing recorded
    EXPECT_EQ(debounce.len(), 0u);
    EXPECT_TRUE(debounce.signed_in(kAnn, t0));
    debounce.signed_off(kAnn, t0 + 1s);
    debounce.signed_off(kAnn, t0 + 2s);
    debounce.signed_off(kAnn, t0 + 3s);
    EXPECT_FALSE(debounce.signed_in(kAnn, t0 + 4s));
    // Had the count gone below zero, this second session would look like the first.
    EXPECT_FALSE(debounce.signed_in(kAnn, t0 + 20min));
}

TEST_F(Debounce, UsersAreCountedApart) {
    EXPECT_TRUE(debounce.signed_in(kAnn, t0));
    EXPECT_TRUE(debounce.signed_in(kBob, t0 + 1s));
    EXPECT_EQ(debounce.len(), 2u);
}

}  // namespace
}  // namespace push
