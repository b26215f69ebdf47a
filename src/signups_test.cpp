/*
 * Drives the sign-up limit through a fake clock, so that a 24-hour window passes without waiting
 * and reservations made between advances share one instant. The tests infer the counts from
 * outside: they fill the allowance with kept or held slots, then check whether the next
 * reservation is granted or refused. A reservation made only inside an expectation is a temporary
 * and gives its place back when that statement ends. The last test uses several threads to check
 * the total under contention.
 */
#include "signups.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

class SignupLimitTest : public ::testing::Test {
protected:
    // Declared before the limit, whose initializer uses it. Advancing this clock moves the time
    // the limit sees.
    FakeClock clock;
    std::shared_ptr<SignupLimit> limit =
        SignupLimit::create(kSignupsPerAddress, kSignupsTotal, kSignupWindow, clock.boxed());
    const IpAddress a = ip("203.0.113.7");
    const IpAddress b = ip("2001:db8::2");

    // Reserves and keeps in one step, as a successful sign-up does; the place stays counted after
    // the local slot is destroyed. False means the limit refused.
    bool keep_one(const IpAddress& address) {
        auto slot = limit->reserve(address);
        if (!slot) {
            return false;
        }
        slot->keep();
        return true;
    }
};

TEST_F(SignupLimitTest, ThreePerAddressWithinTheWindow) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(keep_one(a)) << i;
        clock.advance(hours(1));
    }
    // The clock is at 3h and the places date from 0h, 1h and 2h, so all three still count.
    EXPECT_FALSE(limit->reserve(a));
    EXPECT_TRUE(keep_one(b));
}

TEST_F(SignupLimitTest, UnkeptSlotIsReleasedAtOnce) {
    // Ten attempts, well over the limit of three, pass because each slot dies at the end of its
    // own iteration.
    for (int i = 0; i < 10; ++i) {
        auto slot = limit->reserve(a);  // say the name was taken
        ASSERT_TRUE(slot) << i;
    }
    EXPECT_TRUE(keep_one(a));
    EXPECT_TRUE(keep_one(a));
    {
        auto held = limit->reserve(a);
        ASSERT_TRUE(held);
        EXPECT_FALSE(limit->reserve(a));  // counted while held
    }
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
}

TEST_F(SignupLimitTest, KeptReservationCountsUntilExactlyOneWindowLater) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(keep_one(a));
    }
    // One nanosecond short of the window all three still count; at exactly one window they leave
    // together, having been made at the same instant.
    clock.advance(kSignupWindow - nanoseconds(1));
    EXPECT_FALSE(limit->reserve(a));
    clock.advance(nanoseconds(1));
    EXPECT_TRUE(keep_one(a));
    EXPECT_TRUE(keep_one(a));
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
}

TEST_F(SignupLimitTest, WindowSlidesOneReservationAtATime) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(keep_one(a));  // at T, T+1h, T+2h
        clock.advance(hours(1));
    }
    // The loop left the clock at T+3h, so 21 more hours reach T+24h. The places at T+1h and T+2h
    // remain, which leaves room for one.
    clock.advance(kSignupWindow - hours(3));  // T+24h: the first has left the window
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
    clock.advance(hours(1));
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
}

TEST_F(SignupLimitTest, ThousandInTotalRefusesEveryAddress) {
    for (std::uint32_t i = 0; i < kSignupsTotal; ++i) {
        // A different address each time, so the per-address limit stays out of play.
        ASSERT_TRUE(keep_one(IpAddress::v4(0x0A000000 + i))) << i;
    }
    EXPECT_FALSE(limit->reserve(a));
    EXPECT_FALSE(limit->reserve(b));
    // This address holds one place of its three, so the refusal can only come from the total.
    EXPECT_FALSE(limit->reserve(IpAddress::v4(0x0A000000)));
    clock.advance(kSignupWindow);
    EXPECT_TRUE(keep_one(a));
}

TEST_F(SignupLimitTest, RefusalChangesNothing) {
    // With a total of 2, one place each for a and b fills it while a is still under its own limit
    // of 3.
    auto tight = SignupLimit::create(3, 2, kSignupWindow, clock.boxed());
    auto first = tight->reserve(a);
    auto second = tight->reserve(b);
    ASSERT_TRUE(first && second);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(tight->reserve(a));
    }
    first.reset();
    EXPECT_TRUE(tight->reserve(a));
}

TEST_F(SignupLimitTest, ReleasingOneOfTwoEqualInstantsRemovesExactlyOne) {
    // Per address: two at the same instant, one released, leaves room for exactly two more.
    {
        auto kept = limit->reserve(a);
        auto dropped = limit->reserve(a);
        ASSERT_TRUE(kept && dropped);
        // The clock has not moved, so the two entries cannot be told apart by instant; release
        // must take out one and leave the other.
        ASSERT_EQ(kept->at(), dropped->at());
        kept->keep();
    }
    EXPECT_TRUE(keep_one(a));
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));

    // In total: the same, seen through a total limit of 3.
    auto tight = SignupLimit::create(3, 3, kSignupWindow, clock.boxed());
    {
        auto kept = tight->reserve(a);
        auto dropped = tight->reserve(a);
        ASSERT_TRUE(kept && dropped);
        kept->keep();
    }
    auto c = ip("192.0.2.3");
    auto d = ip("192.0.2.4");
    auto e = ip("192.0.2.5");
    // Held in variables so that they still count when e is tried: one kept place plus these two
    // makes 3.
    auto from_c = tight->reserve(c);
    auto from_d = tight->reserve(d);
    EXPECT_TRUE(from_c && from_d);
    EXPECT_FALSE(tight->reserve(e));
}

TEST_F(SignupLimitTest, MovedSlotReleasesExactlyOnce) {
    std::vector<SignupSlot> slots;
    {
        auto slot = limit->reserve(a);
        ASSERT_TRUE(slot);
        slots.push_back(std::move(*slot));
    }  // the moved-from slot gives nothing back
    // The moved slot still holds one place, so two more reach the limit of three.
    EXPECT_TRUE(keep_one(a));
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
    slots.clear();  // the slot it moved to, unkept, does
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
}

TEST_F(SignupLimitTest, MoveAssignmentReleasesTheSlotItReplaces) {
    auto first = limit->reserve(a);
    auto second = limit->reserve(a);
    auto third = limit->reserve(a);
    ASSERT_TRUE(first && second && third);
    *first = std::move(*second);  // first's own reservation goes back
    // Two places are left, the third slot's and the one first took over from second. Had the
    // assignment not given back first's own, the next keep_one would be refused.
    third->keep();
    first->keep();
    EXPECT_TRUE(keep_one(a));
    EXPECT_FALSE(limit->reserve(a));
}

TEST_F(SignupLimitTest, SlotHeldPastTheWindowDoesNotUncountALaterReservation) {
    auto old = limit->reserve(a);
    ASSERT_TRUE(old);
    clock.advance(kSignupWindow);
    ASSERT_TRUE(keep_one(a));  // prunes the old reservation
    ASSERT_TRUE(keep_one(a));
    ASSERT_TRUE(keep_one(a));
    // Its instant is one window older than the three kept entries, so the release matches none of
    // them and the address stays full.
    old.reset();
    EXPECT_FALSE(limit->reserve(a));
}

TEST_F(SignupLimitTest, SlotMayBeDroppedOnAnotherThreadAndOutliveItsOwnerHandle) {
    auto slot = limit->reserve(a);
    ASSERT_TRUE(slot);
    limit.reset();  // the slot holds the limit
    // The slot is now the limit's last owner, so resetting it gives the place back and then
    // destroys the limit on this thread.
    std::thread([s = std::move(slot)]() mutable { s.reset(); }).join();
}

}  // namespace

namespace {

TEST(SignupLimitThreads, ConcurrentReservationsNeverExceedTheTotal) {
    FakeClock clock;
    auto limit =
        SignupLimit::create(kSignupsPerAddress, kSignupsTotal, kSignupWindow, clock.boxed());
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 500; ++i) {
                // i / 2 gives each address two attempts and t << 16 keeps the threads' addresses
                // apart, so no address reaches three and only the total can refuse.
                auto slot = limit->reserve(IpAddress::v4((t << 16) | (i / 2)));
                // Up to 333 of a thread's 500 attempts can be kept, 2664 over eight threads, so
                // demand goes well past the total of 1000.
                if (slot && i % 3 != 0) {  // every third attempt fails and gives its place back
                    slot->keep();
                    granted.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(granted.load(), static_cast<int>(kSignupsTotal));
    // No thread used this address, so the refusal shows that the total is full.
    EXPECT_FALSE(limit->reserve(IpAddress::v4(0xFFFFFFFF)));
}

}  // namespace
