/*
 * Checks the mailbox rules first on one thread, then with posters racing the receiver. Packets
 * carry a single number as their body, so a test can name which ones arrived and in what order.
 * The threaded tests rely on totals instead: what post accepted has to equal what take returned,
 * and the pending count has to end at 0.
 */
#include "lobby/mailboxes.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const UserId kUser{7};

Packet numbered(std::uint8_t number) { return Packet{Tag("+mgm"), kZeroCode, {number}}; }

std::vector<std::uint8_t> numbers_of(const std::vector<Packet>& packets) {
    std::vector<std::uint8_t> numbers;
    for (const Packet& packet : packets) {
        // at() throws on an empty body, so a packet not made by numbered fails the test instead of
        // reading out of bounds.
        numbers.push_back(packet.body.at(0));
    }
    return numbers;
}

bool readable(int fd) {
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout of 0 makes poll report the present state and return at once.
    return ::poll(&watched, 1, 0) == 1;
}

TEST(Mailboxes, WakeDescriptorIsReadableExactlyWhilePacketsWait) {
    Mailboxes mailboxes;
    Mailbox mailbox = mailboxes.open(kUser);
    const int wake = mailbox.wake_fd();
    ASSERT_GE(wake, 0);
    EXPECT_FALSE(readable(wake));
    ASSERT_TRUE(mailboxes.post(kUser, numbered(1)));
    ASSERT_TRUE(mailboxes.post(kUser, numbered(2)));
    EXPECT_TRUE(readable(wake));
    // A single take returns both packets and clears the signal, although two posts were made.
    EXPECT_EQ(numbers_of(mailbox.take()), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(readable(wake));
    EXPECT_TRUE(mailbox.take().empty());

    // A refused post leaves it quiet.
    for (int i = 0; i < 64; ++i) {
        // Filling and emptying the mailbox twice shows that take gives all 64 places back; without
        // that, the first post of the second round would be refused.
        ASSERT_TRUE(mailboxes.post(kUser, numbered(static_cast<std::uint8_t>(i))));
    }
    EXPECT_EQ(mailbox.take().size(), 64u);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(mailboxes.post(kUser, numbered(static_cast<std::uint8_t>(i))));
    }
    EXPECT_FALSE(mailboxes.post(kUser, numbered(64)));
    EXPECT_EQ(mailbox.take().size(), 64u);
    EXPECT_FALSE(readable(wake));

    // Each mailbox has its own; a moved-from one has none and the new owner keeps it.
    Mailbox other = mailboxes.open(UserId{8});
    // Both mailboxes are open at the same time, so their descriptors must have different numbers.
    EXPECT_NE(other.wake_fd(), wake);
    Mailbox moved = std::move(mailbox);
    EXPECT_EQ(mailbox.wake_fd(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.wake_fd(), wake);
}

// A post racing a take never leaves the descriptor readable with nothing to take, which would
// make the receiving connection spin.
TEST(Mailboxes, WakeDescriptorNeverStaysReadableWhenEmpty) {
    Mailboxes mailboxes;
    Mailbox mailbox = mailboxes.open(kUser);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        // The numbers wrap at 256 and many posts may be refused; this test looks only at the
        // descriptor and the counts.
        for (int i = 0; i < 20000; ++i) {
            (void)mailboxes.post(kUser, numbered(static_cast<std::uint8_t>(i)));
        }
        done.store(true);
    });
    std::size_t taken = 0;
    while (!done.load()) {
        taken += mailbox.take().size();
    }
    poster.join();
    // Picks up what was posted after the loop's last take. With the poster joined, nothing can
    // arrive after this one.
    taken += mailbox.take().size();
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(mailbox.pending(), 0u);
    EXPECT_FALSE(readable(mailbox.wake_fd()));
}

TEST(Mailboxes, SixtyFourPendingThenRefusedUntilTaken) {
    Mailboxes mailboxes;
    Mailbox mailbox = mailboxes.open(kUser);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(mailboxes.post(kUser, numbered(static_cast<std::uint8_t>(i)))) << i;
    }
    EXPECT_FALSE(mailboxes.post(kUser, numbered(64)));
    EXPECT_EQ(mailbox.pending(), 64u);

    std::vector<Packet> taken = mailbox.take();
    ASSERT_EQ(taken.size(), 64u);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].body.at(0), i);  // in the order of posting
    }
    EXPECT_EQ(mailbox.pending(), 0u);
    EXPECT_TRUE(mailbox.take().empty());
    EXPECT_TRUE(mailboxes.post(kUser, numbered(65)));
    // Only 65 arrives: the refused packet 64 was dropped, not held back for later.
    EXPECT_EQ(numbers_of(mailbox.take()), std::vector<std::uint8_t>{65});
}

TEST(Mailboxes, PostWithoutMailboxIsRefused) {
    Mailboxes mailboxes;
    EXPECT_FALSE(mailboxes.post(kUser, numbered(1)));
    Mailbox other = mailboxes.open(UserId{8});
    // Another user's open mailbox makes no difference, and the check below shows that the packet
    // did not land there.
    EXPECT_FALSE(mailboxes.post(kUser, numbered(1)));
    EXPECT_TRUE(other.take().empty());
}

TEST(Mailboxes, SerialNumbersAreUnique) {
    Mailboxes mailboxes;
    Mailbox first = mailboxes.open(kUser);
    Mailbox second = mailboxes.open(UserId{8});
    // Opening again for the same user also gives a new serial, which is what tells the two
    // mailboxes of kUser apart.
    Mailbox third = mailboxes.open(kUser);
    EXPECT_NE(first.serial(), second.serial());
    EXPECT_NE(second.serial(), third.serial());
    EXPECT_NE(first.serial(), third.serial());
    EXPECT_EQ(third.user(), kUser);
}

TEST(Mailboxes, NewerMailboxTakesOverAndOldCloseLeavesIt) {
    Mailboxes mailboxes;
    Mailbox older = mailboxes.open(kUser);
    // Posted before the second open, so it goes to the older mailbox; packet 2 goes to the newer
    // one.
    ASSERT_TRUE(mailboxes.post(kUser, numbered(1)));
    Mailbox newer = mailboxes.open(kUser);
    ASSERT_TRUE(mailboxes.post(kUser, numbered(2)));

    EXPECT_EQ(numbers_of(older.take()), std::vector<std::uint8_t>{1});  // keeps what it had
    // The slot now has the newer serial, so this removes nothing and packet 3 still gets through.
    mailboxes.close(older);
    ASSERT_TRUE(mailboxes.post(kUser, numbered(3)));
    EXPECT_EQ(numbers_of(newer.take()), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_TRUE(older.take().empty());

    mailboxes.close(newer);
    EXPECT_FALSE(mailboxes.post(kUser, numbered(4)));
}

TEST(Mailboxes, OnlyTheLatestMailboxOfAUserIsCurrent) {
    Mailboxes mailboxes;
    Mailbox older = mailboxes.open(kUser);
    EXPECT_TRUE(mailboxes.is_current(older));
    Mailbox newer = mailboxes.open(kUser);
    EXPECT_FALSE(mailboxes.is_current(older));
    EXPECT_TRUE(mailboxes.is_current(newer));
    mailboxes.close(newer);
    // Closing the newer mailbox does not hand the slot back to the older one: the user has no slot
    // left.
    EXPECT_FALSE(mailboxes.is_current(newer));
}

TEST(Mailboxes, MovedFromMailboxCannotCloseTheSlot) {
    Mailboxes mailboxes;
    Mailbox opened = mailboxes.open(kUser);
    Mailbox held = std::move(opened);
    // The moved-from mailbox still names the user but has serial 0, so the slot is found and left
    // alone.
    mailboxes.close(opened);  // what a careless caller might do
    EXPECT_TRUE(mailboxes.post(kUser, numbered(1)));
    EXPECT_EQ(numbers_of(held.take()), std::vector<std::uint8_t>{1});
}

TEST(Mailboxes, PostToADroppedMailboxIsRefused) {
    Mailboxes mailboxes;
    {
        // Destroyed at the end of this block without a close, so its slot is still in the map when
        // the post below is made.
        Mailbox gone = mailboxes.open(kUser);
    }
    EXPECT_FALSE(mailboxes.post(kUser, numbered(1)));
    // The refused post gave its place back: a new mailbox starts empty and takes all 64.
    Mailbox fresh = mailboxes.open(kUser);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(mailboxes.post(kUser, numbered(1)));
    }
}

// 8 threads make 800 attempts and nothing is taken meanwhile, so exactly 64 may succeed. If
// checking and raising the count were not one step under the map's mutex, several threads could
// see 63 and all get in.
TEST(Mailboxes, ConcurrentPostsToAStalledMailboxAcceptExactlySixtyFour) {
    Mailboxes mailboxes;
    Mailbox mailbox = mailboxes.open(kUser);
    std::atomic<std::size_t> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t) {
        posters.emplace_back([&] {
            // The threads spin here until all have been started, so that their posts overlap as
            // much as possible.
            while (!go.load()) {
            }
            for (int i = 0; i < 100; ++i) {
                if (mailboxes.post(kUser, numbered(0))) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(accepted.load(), kMailboxCapacity);
    EXPECT_EQ(mailbox.take().size(), kMailboxCapacity);
}

// 16000 posts race with 200 takes while a third party watches the count. How many posts are
// accepted depends on timing, so the test checks the limit and the balance, not a fixed number.
TEST(Mailboxes, ConcurrentPostsAndTakesNeverOverfill) {
    Mailboxes mailboxes;
    Mailbox mailbox = mailboxes.open(kUser);
    constexpr int kThreads = 8;
    constexpr int kPostsEach = 2000;
    std::atomic<std::size_t> accepted{0};
    std::atomic<bool> posting{true};
    std::atomic<std::size_t> most_seen{0};
    std::size_t taken = 0;

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kPostsEach; ++i) {
                if (mailboxes.post(kUser, numbered(0))) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    std::thread watcher([&] {
        while (posting.load()) {
            const std::size_t now = mailbox.pending();
            std::size_t seen = most_seen.load();
            // Keeps the highest count seen. A failed exchange reloads `seen`, so the loop tries
            // again only while `now` is still larger.
            while (now > seen && !most_seen.compare_exchange_weak(seen, now)) {
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        const std::vector<Packet> got = mailbox.take();
        EXPECT_LE(got.size(), kMailboxCapacity);
        taken += got.size();
        std::this_thread::yield();
    }
    for (auto& poster : posters) {
        poster.join();
    }
    posting.store(false);
    watcher.join();
    // All posters have finished, so this take gets everything left over from the 200 rounds.
    const std::vector<Packet> rest = mailbox.take();
    EXPECT_LE(rest.size(), kMailboxCapacity);
    taken += rest.size();

    // Each accepted packet was taken once: a lost one would make `taken` smaller, a doubled one
    // larger.
    EXPECT_EQ(taken, accepted.load());
    EXPECT_LE(most_seen.load(), kMailboxCapacity);
    EXPECT_EQ(mailbox.pending(), 0u);
}

}  // namespace
