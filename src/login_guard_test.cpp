#include "login_guard.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kThirtyDays{2592000};

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

class LoginGuardTest : public ::testing::Test {
protected:
    FakeClock clock;
    LoginGuard guard{kAddressThrottle, kAccountThrottle, clock.boxed()};
    const IpAddress home = ip("203.0.113.7");

    // One failure each from 30 other addresses: enough to lock the account, while none of
    // those addresses reaches its own threshold.
    void lock_account_from_elsewhere(std::string_view name) {
        for (std::uint32_t i = 1; i <= 30; ++i) {
            guard.failed(name, IpAddress::v4(0xC6336400 + i));  // 198.51.100.i
        }
    }
};

TEST(LoginGuardKeys, HaveTheirFixedFormsWithTheNameFolded) {
    const auto v4 = LoginGuard::keys("RaCer_9", ip("203.0.113.7"));
    EXPECT_EQ(v4.account, "acct:racer_9");
    EXPECT_EQ(v4.pair, "pair:203.0.113.7:acct:racer_9");
    EXPECT_EQ(v4.address, "addr:203.0.113.7");
    const auto v6 = LoginGuard::keys("racer", ip("2001:0db8:0:0:0:0:0:1"));
    EXPECT_EQ(v6.pair, "pair:2001:db8::1:acct:racer");
    EXPECT_EQ(v6.address, "addr:2001:db8::1");
}

TEST_F(LoginGuardTest, FifthWrongPasswordLocksPairAndAddressForOneSecond) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(guard.allowed("racer", home)) << "attempt " << i + 1;
        guard.failed("racer", home);
    }
    EXPECT_FALSE(guard.allowed("racer", home));
    // The address key is locked too, for every other name and for attempts without a name.
    EXPECT_FALSE(guard.allowed("other", home));
    EXPECT_FALSE(guard.address_allowed(home));
    // The account is not: another address may try it.
    EXPECT_TRUE(guard.allowed("racer", ip("192.0.2.1")));

    clock.advance(seconds(1) - nanoseconds(1));
    EXPECT_FALSE(guard.allowed("racer", home));
    clock.advance(nanoseconds(1));
    EXPECT_TRUE(guard.allowed("racer", home));
}

TEST_F(LoginGuardTest, NamesInOtherCapitalsCountAsOneAccount) {
    const char* spellings[] = {"racer", "RACER", "Racer", "rAcEr", "racer"};
    for (const char* name : spellings) {
        guard.failed(name, home);
    }
    EXPECT_FALSE(guard.allowed("Racer", home));
}

TEST_F(LoginGuardTest, SuccessClearsPairAndAccountButNotTheAddress) {
    for (int i = 0; i < 5; ++i) {
        guard.failed("racer", home);
    }
    clock.advance(seconds(1));
    ASSERT_TRUE(guard.allowed("racer", home));
    guard.succeeded("racer", home);

    guard.failed("racer", home);
    // The address count stood at 5 and is now 6: locked again at once, for 2 s.
    EXPECT_FALSE(guard.allowed("racer", home));
    EXPECT_FALSE(guard.address_allowed(home));
    clock.advance(seconds(2));
    EXPECT_TRUE(guard.allowed("racer", home));
    // The account count started again from zero: it stands at 1, so 28 more failures from
    // elsewhere leave it below 30 (uncleared, it would have reached 34 and be locked).
    for (std::uint32_t i = 1; i <= 28; ++i) {
        guard.failed("racer", IpAddress::v4(0xC6336400 + i));
    }
    EXPECT_TRUE(guard.allowed("racer", ip("192.0.2.1")));
    guard.failed("racer", ip("192.0.2.2"));
    EXPECT_FALSE(guard.allowed("racer", ip("192.0.2.1")));
}

TEST_F(LoginGuardTest, AccountLockedFromThirtyAddressesStillLetsTheOwnerInFromAKnownAddress) {
    guard.succeeded("racer", home);
    clock.advance(std::chrono::hours(24));
    lock_account_from_elsewhere("racer");

    EXPECT_TRUE(guard.allowed("racer", home));
    EXPECT_TRUE(guard.allowed("RACER", home));
    EXPECT_FALSE(guard.allowed("racer", ip("192.0.2.1")));
    // Other accounts are untouched.
    EXPECT_TRUE(guard.allowed("someone", ip("192.0.2.1")));

    clock.advance(seconds(60) - nanoseconds(1));
    EXPECT_FALSE(guard.allowed("racer", ip("192.0.2.1")));
    clock.advance(nanoseconds(1));
    EXPECT_TRUE(guard.allowed("racer", ip("192.0.2.1")));
}

TEST_F(LoginGuardTest, KnownPairExemptionLastsLessThanThirtyDays) {
    guard.succeeded("racer", home);
    clock.advance(kThirtyDays - seconds(30));
    lock_account_from_elsewhere("racer");  // locked for 60 s from here
    EXPECT_TRUE(guard.allowed("racer", home));
    clock.advance(seconds(30) - nanoseconds(1));
    EXPECT_TRUE(guard.allowed("racer", home));
    clock.advance(nanoseconds(1));
    EXPECT_FALSE(guard.allowed("racer", home));
    // A new success renews it.
    guard.succeeded("racer", home);
    lock_account_from_elsewhere("racer");
    clock.advance(kThirtyDays - nanoseconds(1));
    lock_account_from_elsewhere("racer");
    EXPECT_TRUE(guard.allowed("racer", home));
}

TEST_F(LoginGuardTest, KnownPairDoesNotLiftThePairOrAddressLockout) {
    guard.succeeded("racer", home);
    for (int i = 0; i < 5; ++i) {
        guard.failed("racer", home);
    }
    EXPECT_FALSE(guard.allowed("racer", home));
}

TEST_F(LoginGuardTest, AddressFailuresLockNameLoginsFromThatAddress) {
    for (int i = 0; i < 4; ++i) {
        guard.address_failed(home);
    }
    EXPECT_TRUE(guard.address_allowed(home));
    EXPECT_TRUE(guard.allowed("racer", home));
    guard.address_failed(home);
    EXPECT_FALSE(guard.address_allowed(home));
    EXPECT_FALSE(guard.allowed("racer", home));
    EXPECT_TRUE(guard.address_allowed(ip("192.0.2.1")));
}

TEST_F(LoginGuardTest, FullKnownPairsDropExpiredEntriesFirstThenTheOldest) {
    const IpAddress elsewhere = ip("192.0.2.1");
    for (std::size_t i = 0; i < LoginGuard::kKnownPairCapacity; ++i) {
        guard.succeeded(fmt::format("user{}", i), home);
        clock.advance(nanoseconds(1));
    }
    ASSERT_EQ(guard.known_pairs(), LoginGuard::kKnownPairCapacity);
    // Refreshing a pair that is already known makes no room at another's expense.
    guard.succeeded("user0", home);
    EXPECT_EQ(guard.known_pairs(), LoginGuard::kKnownPairCapacity);

    // None has expired: the one with the oldest success (now user1) goes.
    guard.succeeded("racer", elsewhere);
    EXPECT_EQ(guard.known_pairs(), LoginGuard::kKnownPairCapacity);
    lock_account_from_elsewhere("user0");
    lock_account_from_elsewhere("user1");
    lock_account_from_elsewhere("user2");
    EXPECT_TRUE(guard.allowed("user0", home));
    EXPECT_FALSE(guard.allowed("user1", home));
    EXPECT_TRUE(guard.allowed("user2", home));

    // Thirty days on, everything but racer's pair has expired and is dropped at once.
    clock.advance(kThirtyDays - seconds(1));
    guard.succeeded("racer", elsewhere);
    ASSERT_EQ(guard.known_pairs(), LoginGuard::kKnownPairCapacity);
    clock.advance(seconds(1));
    guard.succeeded("late", home);
    EXPECT_EQ(guard.known_pairs(), 2u);
}

TEST(LoginGuardLoggableName, ShowsOnlyNamesOfAccounts) {
    const auto exists = [](std::string_view name) { return name == "RACER" || name == "Racer"; };
    EXPECT_EQ(LoginGuard::loggable_name("RACER", exists), "RACER");
    EXPECT_EQ(LoginGuard::loggable_name("hunter2", exists), "(no such account)");
    EXPECT_EQ(LoginGuard::loggable_name("", exists), "(no such account)");
}

}  // namespace
