/*
 * Runs MemoryFriends against real files, each fixture test in a temporary directory of its own. A
 * test usually opens a file of relation lines, or starts with no file, then calls operations and
 * compares the standings in memory and the exact text on disk. Write failures are mostly forced by
 * putting a directory where the store's temporary file goes; taking it away lets the same store
 * carry on. The limit tests give user 1 exactly 100 links and work at that edge.
 */
#include "friends.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "private_file.hpp"
#include "testing/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

UserId id(std::uint32_t value) { return UserId{value}; }

// A file that cannot be opened reads as an empty string, so tests that care whether the file is
// there ask fs::exists as well.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode keeps CR and NUL bytes as given. The stream closes on return, so the text is in the
// file before a store opens it.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Holds the directory and file path for one test. The path is only a name at first: no file exists
// until a helper or the store writes one.
class FriendsTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's inside the string itself, so the directory's name is read back from
    // the pattern afterwards. A fatal failure here keeps the test body from running.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "friends-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / "friends.txt";
    }
    // The read-only directory test leaves mode 0500 behind. Without write permission restored, the
    // entries could not be deleted by an ordinary user.
    void TearDown() override {
        ::chmod(dir.c_str(), 0700);
        fs::remove_all(dir);
    }

    // Uses EXPECT because gtest's fatal assertions need a function returning void; on failure the
    // caller gets a null pointer. Every call rewrites the same file, so a store opened earlier in
    // the test no longer matches what is on disk.
    std::shared_ptr<MemoryFriends> open_with(std::string_view text) {
        write_file(path, text);
        auto store = MemoryFriends::open(path);
        EXPECT_TRUE(store) << store.error();
        return store ? *store : nullptr;
    }
    // Writes nothing first, so at the start of a test this takes the missing-file path of open().
    std::shared_ptr<MemoryFriends> open_empty() {
        auto store = MemoryFriends::open(path);
        EXPECT_TRUE(store) << store.error();
        return store ? *store : nullptr;
    }
    // Makes every later write of the store fail, even for root: the temporary file it writes
    // through cannot be opened while a directory stands in its place.
    void break_writes() { fs::create_directory(temporary_path(path)); }
    // Works because fs::remove also deletes an empty directory, and the store puts nothing inside
    // this one.
    void mend_writes() { fs::remove(temporary_path(path)); }

    fs::path dir;
    fs::path path;
};

// ---- Loading --------------------------------------------------------------------------------

TEST_F(FriendsTest, MissingFileIsAnEmptyStoreAndIsNotWritten) {
    auto store = open_empty();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 0u);
    EXPECT_TRUE(store->list(id(1)).empty());
    EXPECT_FALSE(fs::exists(path));

    // Comparing an expected with a plain value is true only if it holds that value, so a failed
    // request is caught here too.
    ASSERT_EQ(store->request(id(1), id(2)), RequestOutcome::Sent);
    EXPECT_EQ(read_file(path), "request 1 2\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask leaves just the permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST_F(FriendsTest, BadLinesStopLoadingWithTheirMessage) {
    struct Case {
        // A std::string with its own length, since one case has a NUL in the middle that would end
        // a C string early.
        std::string text;
        std::string message;
    };
    // The cases also fix the order of the checks within a line: shape, then IDs, then
    // self-relation, then kind, then duplicates. So "bad 1 1" is reported as a self-relation, not
    // as an unknown kind. IDs are compared as numbers, which makes "5 +5" the same user, and
    // 2147483648 is one past the largest accepted ID. "friend 7 3" repeats "friend 3 7", whereas
    // "request 7 3" is a different relation from "request 3 7".
    const Case cases[] = {
        {"friend 1 2\n\nblock 3 4\n", "line 2: expected kind and two user IDs"},
        {"request 1 2 \n", "line 1: expected kind and two user IDs"},
        {"friend  1 2\n", "line 1: expected kind and two user IDs"},
        {"friend 1\n", "line 1: expected kind and two user IDs"},
        {"friend 1 2 3\n", "line 1: expected kind and two user IDs"},
        {"friend\t1\t2\n", "line 1: expected kind and two user IDs"},
        {"friend 0 2\n", "line 1: bad user ID"},
        {"friend 2 0\n", "line 1: bad user ID"},
        {"friend -1 2\n", "line 1: bad user ID"},
        {"friend 1 2147483648\n", "line 1: bad user ID"},
        {"friend 1 99999999999999999999\n", "line 1: bad user ID"},
        {"friend x 2\n", "line 1: bad user ID"},
        {"friend + 2\n", "line 1: bad user ID"},
        {"friend 1 ++2\n", "line 1: bad user ID"},
        {"friend 1 2x\n", "line 1: bad user ID"},
        {"block 1 2\nbad 0 1\n", "line 2: bad user ID"},  // IDs are checked before the kind
        {"block 5 5\n", "line 1: a user related to themselves"},
        {"request 5 +5\n", "line 1: a user related to themselves"},
        {"bad 1 1\n", "line 1: a user related to themselves"},
        {"block 1 2\nrequest 3 4\nfriend 5 6\nFriend 7 8\n", "line 4: unknown kind \"Friend\""},
        {" 1 2\n", "line 1: unknown kind \"\""},
        {"fr\"iend\\ 1 2\n", "line 1: unknown kind \"fr\\\"iend\\\\\""},
        {"a\tb 1 2\n", "line 1: unknown kind \"a\\tb\""},
        {"x\r 1 2\r\n", "line 1: unknown kind \"x\\r\""},
        {"n\0\x1b\x7f 1 2\n"s, "line 1: unknown kind \"n\\0\\u{1b}\\u{7f}\""},
        {"\xc2\x85\xc3\xa9 1 2\n", "line 1: unknown kind \"\\u{85}\xc3\xa9\""},
        {"friend 3 7\nfriend 7 3\n", "line 2: duplicate relation"},
        {"request 3 7\nrequest 7 3\nrequest 3 7\n", "line 3: duplicate relation"},
        {"block 3 7\nblock 3 +7\n", "line 2: duplicate relation"},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        auto store = MemoryFriends::open(path);
        ASSERT_FALSE(store) << c.text;
        // The loader puts the path in front of the line message, so the full text is compared.
        EXPECT_EQ(store.error(), path.string() + ": " + c.message) << c.text;
    }
}

TEST_F(FriendsTest, ReadsWhatItWritesAndPutsItInOrder) {
    // Out of order, a friend line with the higher ID first, a "+" and leading zeros, CRLF and
    // no final line end: all read, and the next save writes the canonical form.
    auto store =
        open_with("block 9 1\r\nrequest 4 2\nfriend 7 3\nfriend +1 002\nrequest 2 4\nblock 1 9");
    ASSERT_TRUE(store);
    // Six lines give six relations: requests and blocks have a direction, so 2 to 4 and 4 to 2 are
    // both kept.
    EXPECT_EQ(store->len(), 6u);
    EXPECT_TRUE(store->standing(id(3), id(7)).friends);
    EXPECT_TRUE(store->standing(id(7), id(3)).friends);
    // Opening does not rewrite the file. It takes a real change, here a seventh relation, to bring
    // out the canonical form.
    ASSERT_EQ(store->request(id(5), id(6)), RequestOutcome::Sent);
    EXPECT_EQ(read_file(path),
              "friend 1 2\n"
              "friend 3 7\n"
              "request 2 4\n"
              "request 4 2\n"
              "request 5 6\n"
              "block 1 9\n"
              "block 9 1\n");
    // Reading the saved text back shows that the writer's output is accepted by the parser with
    // nothing lost.
    auto again = MemoryFriends::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->len(), 7u);
}

TEST_F(FriendsTest, OversizedFileIsRefusedWithItsSize) {
    write_file(path, "");
    // Grows the empty file to 67108865 bytes, one more than allowed, without building that much
    // text in the test.
    fs::resize_file(path, kLargeStateFileLimit + 1);
    auto store = MemoryFriends::open(path);
    ASSERT_FALSE(store);
    // The number in the message is the limit, not the size of this file.
    EXPECT_EQ(store.error(), path.string() + " is larger than 67108864 bytes");
}

TEST_F(FriendsTest, UnreadableFileIsAFileError) {
    // A directory in the file's place gives an error that is not "missing", so it must not be
    // taken for an empty store.
    fs::create_directory(path);
    auto store = MemoryFriends::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), path.string() + ": Is a directory (os error 21)");
}

// ---- Operations -----------------------------------------------------------------------------

TEST_F(FriendsTest, AskingEachOtherMakesOneFriendLineWithTheLowerIdFirst) {
    auto store = open_empty();
    // The user with the higher ID asks first, so the friend line has to swap the pair, while the
    // request line keeps the asker first.
    const UserId ann = id(50), bob = id(20);
    EXPECT_EQ(store->request(ann, bob), RequestOutcome::Sent);
    EXPECT_EQ(read_file(path), "request 50 20\n");
    EXPECT_TRUE(store->standing(bob, ann).request_received);
    EXPECT_TRUE(store->standing(ann, bob).request_sent);

    EXPECT_EQ(store->request(bob, ann), RequestOutcome::NowFriends);
    // The answer uses up the request: one friend line replaces it instead of joining it.
    EXPECT_EQ(read_file(path), "friend 20 50\n");
    // The other flags stay false, so the comparison also proves that no request flag is left over
    // on either side.
    const Standing friends{.friends = true};
    EXPECT_EQ(store->standing(ann, bob), friends);
    EXPECT_EQ(store->standing(bob, ann), friends);
    EXPECT_EQ(store->request(ann, bob), RequestOutcome::Unchanged);
}

TEST_F(FriendsTest, ChangesThatChangeNothingWriteNothing) {
    auto store = open_empty();
    ASSERT_EQ(store->request(id(1), id(2)), RequestOutcome::Sent);
    ASSERT_TRUE(store->block(id(3), id(1)));
    const std::string before = read_file(path);
    break_writes();  // any write now would fail with Internal
    EXPECT_EQ(store->request(id(1), id(2)), RequestOutcome::Unchanged);
    // User 1 is the asker here, and only the asked user can accept.
    EXPECT_EQ(store->accept(id(1), id(2)), false);
    EXPECT_EQ(store->remove(id(1), id(4)), false);
    // The block belongs to user 3, so user 1 has none to lift.
    EXPECT_EQ(store->unblock(id(1), id(3)), false);
    // Blocking again succeeds as a no-op; the set comes out equal and nothing is written.
    EXPECT_TRUE(store->block(id(3), id(1)));
    // Accepting oneself is a plain false, unlike request and block, which return SameUser.
    EXPECT_EQ(store->accept(id(5), id(5)), false);
    EXPECT_EQ(read_file(path), before);
}

TEST_F(FriendsTest, TheirBlockWithholdsMyRequestUntilTheyUnblock) {
    auto store = open_empty();
    const UserId a = id(1), b = id(2);
    ASSERT_TRUE(store->block(b, a));
    EXPECT_EQ(store->request(a, b), RequestOutcome::Withheld);
    // The request is stored although the blocker is not to hear of it, which is what lets it
    // surface later.
    EXPECT_EQ(read_file(path), "request 1 2\nblock 2 1\n");
    // The blocker's view leaves out the waiting request, and the list below must agree with it.
    EXPECT_EQ(store->standing(b, a), (Standing{.blocking = true}));
    EXPECT_EQ(store->standing(a, b), (Standing{.request_sent = true, .blocked_by = true}));
    EXPECT_EQ(store->list(b), (std::vector<LinkedUser>{{a, Standing{.blocking = true}}}));
    EXPECT_EQ(store->accept(b, a), false);  // a block stands between them

    EXPECT_EQ(store->unblock(b, a), true);
    // Lifting the block is enough to reveal the stored request; the asker does not have to ask
    // again.
    EXPECT_EQ(store->standing(b, a), (Standing{.request_received = true}));
    EXPECT_EQ(store->accept(b, a), true);
    EXPECT_EQ(read_file(path), "friend 1 2\n");
}

TEST_F(FriendsTest, MyBlockMakesMyRequestsUnchanged) {
    auto store = open_empty();
    ASSERT_TRUE(store->block(id(1), id(2)));
    EXPECT_EQ(store->request(id(1), id(2)), RequestOutcome::Unchanged);
    // Only the block is stored. This differs from a block by the other side, where the request is
    // recorded and withheld.
    EXPECT_EQ(store->len(), 1u);
}

TEST_F(FriendsTest, BlockEndsFriendshipAndMyRequestButKeepsTheirs) {
    auto store = open_with("friend 1 2\nrequest 1 3\nrequest 4 1\n");
    ASSERT_TRUE(store->block(id(1), id(2)));
    ASSERT_TRUE(store->block(id(1), id(3)));
    ASSERT_TRUE(store->block(id(1), id(4)));
    // The friendship with 2 and the request to 3 are replaced by blocks, while the request from 4
    // stays beside the new block.
    EXPECT_EQ(read_file(path), "request 4 1\nblock 1 2\nblock 1 3\nblock 1 4\n");
    EXPECT_EQ(store->standing(id(1), id(4)), (Standing{.blocking = true}));
    // User 4 still sees their own request as sent, together with the block against them.
    EXPECT_EQ(store->standing(id(4), id(1)), (Standing{.request_sent = true, .blocked_by = true}));
}

TEST_F(FriendsTest, RemoveEndsFriendshipAndRequestsBothWaysButNotBlocks) {
    auto store = open_with("friend 1 2\nrequest 1 3\nrequest 4 1\nrequest 1 5\nblock 5 1\n");
    // Called by user 2 although the line reads "1 2": a friendship can be ended from either side.
    EXPECT_EQ(store->remove(id(2), id(1)), true);
    EXPECT_EQ(store->remove(id(1), id(3)), true);
    // Removing a request that was received is how it gets declined.
    EXPECT_EQ(store->remove(id(1), id(4)), true);
    // The blocker drops the hidden request of the user they block. Their own block stays, so the
    // next call finds nothing to remove.
    EXPECT_EQ(store->remove(id(5), id(1)), true);
    EXPECT_EQ(store->remove(id(5), id(1)), false);
    EXPECT_EQ(read_file(path), "block 5 1\n");
}

TEST_F(FriendsTest, AcceptTakesUpTheirRequestOnly) {
    auto store = open_with("request 1 2\nblock 3 4\nrequest 4 3\n");
    EXPECT_EQ(store->accept(id(1), id(2)), false);  // my own request: nothing to accept
    EXPECT_EQ(store->accept(id(2), id(1)), true);
    EXPECT_EQ(store->accept(id(3), id(4)), false);  // I block them
    EXPECT_EQ(store->accept(id(4), id(3)), false);  // they block me
    // Both refused accepts left the request from 4 in place; only the pair 1 and 2 changed.
    EXPECT_EQ(read_file(path), "friend 1 2\nrequest 4 3\nblock 3 4\n");
}

TEST_F(FriendsTest, ListsEveryLinkedUserInAscendingIdWithItsStanding) {
    auto store = open_with(
        "friend 5 9\nrequest 5 2\nrequest 7 5\nblock 5 3\nblock 8 5\nrequest 4 5\nblock 5 4\n"
        "friend 2 3\n");
    // User 4 has two relations with 5, a request and a block, but appears once with one combined
    // standing. The friendship of 2 and 3 adds nothing to user 5's list.
    EXPECT_EQ(store->list(id(5)), (std::vector<LinkedUser>{
                                      {id(2), Standing{.request_sent = true}},
                                      {id(3), Standing{.blocking = true}},
                                      {id(4), Standing{.blocking = true}},  // their request hidden
                                      {id(7), Standing{.request_received = true}},
                                      {id(8), Standing{.blocked_by = true}},
                                      {id(9), Standing{.friends = true}},
                                  }));
    EXPECT_TRUE(store->list(id(6)).empty());
}

TEST_F(FriendsTest, NobodyIsTheirOwnFriend) {
    auto store = open_empty();
    EXPECT_EQ(store->request(id(4), id(4)), std::unexpected(FriendError::same_user()));
    EXPECT_EQ(store->block(id(4), id(4)), std::unexpected(FriendError::same_user()));
    EXPECT_EQ(FriendError::same_user().to_string(), "a player cannot be their own friend");
    // The refusal comes before any write, so the store still has no file.
    EXPECT_FALSE(fs::exists(path));
}

// ---- The limit ------------------------------------------------------------------------------

// A file in which user 1 is linked to 100 users, 2 to 101, through the kind chosen per user.
std::string full_list(const std::function<std::string(std::uint32_t)>& line_for) {
    std::string text;
    // From 2 to 101 inclusive is 100 users, exactly the limit. The callback supplies the line end
    // and should name user 1 in each line, or the count for user 1 falls short.
    for (std::uint32_t other = 2; other <= 101; ++other) {
        text += line_for(other);
    }
    return text;
}

TEST_F(FriendsTest, UserWithHundredLinksCannotAskSomeoneNew) {
    auto store = open_with(
        full_list([](std::uint32_t other) { return fmt::format("request 1 {}\n", other); }));
    const std::string before = read_file(path);
    auto refused = store->request(id(1), id(500));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FriendError::list_full());
    EXPECT_EQ(refused.error().to_string(), "friends list full (100)");
    // Nor can a new user ask them: the room is checked on both sides.
    EXPECT_EQ(store->request(id(500), id(1)), std::unexpected(FriendError::list_full()));
    // A block of a stranger is a new link as well and needs room like a request.
    EXPECT_EQ(store->block(id(1), id(500)), std::unexpected(FriendError::list_full()));
    EXPECT_EQ(read_file(path), before);
    // Someone already linked needs no room.
    EXPECT_EQ(store->remove(id(1), id(2)), true);
    // Dropping user 2 left 99 links, so user 500 takes the hundredth place.
    EXPECT_EQ(store->request(id(1), id(500)), RequestOutcome::Sent);
}

TEST_F(FriendsTest, BlocksCountTowardsTheLimitOnBothSides) {
    // 100 others block user 1: user 1 cannot ask anyone new.
    auto store = open_with(
        full_list([](std::uint32_t other) { return fmt::format("block {} 1\n", other); }));
    // User 1 did nothing to get these links, yet blocks made by others fill the list all the same.
    EXPECT_EQ(store->request(id(1), id(500)), std::unexpected(FriendError::list_full()));
    // ...though asking one of the blockers is recorded, withheld.
    EXPECT_EQ(store->request(id(1), id(2)), RequestOutcome::Withheld);

    // User 1 blocks 100 others: nobody new can ask user 1.
    auto blocker = open_with(
        full_list([](std::uint32_t other) { return fmt::format("block 1 {}\n", other); }));
    // This store was opened on the same path, over the first store's file, so the first one is not
    // used from here on.
    EXPECT_EQ(blocker->request(id(500), id(1)), std::unexpected(FriendError::list_full()));
    EXPECT_EQ(blocker->request(id(1), id(500)), std::unexpected(FriendError::list_full()));
}

TEST_F(FriendsTest, FullListCanStillAcceptAnswerAndBlockWhoIsOnIt) {
    // User 1: 98 requests sent, one received from 100, one received from 101.
    auto store = open_with(full_list([](std::uint32_t other) {
        // Users 2 to 99 are the 98 who were asked; 100 and 101 are the two who asked.
        return other >= 100 ? fmt::format("request {} 1\n", other)
                            : fmt::format("request 1 {}\n", other);
    }));
    ASSERT_EQ(store->request(id(1), id(500)), std::unexpected(FriendError::list_full()));
    EXPECT_EQ(store->accept(id(1), id(100)), true);
    EXPECT_EQ(store->request(id(1), id(101)), RequestOutcome::NowFriends);
    // Blocking a friend or someone I asked replaces one link with another.
    EXPECT_TRUE(store->block(id(1), id(100)));
    EXPECT_TRUE(store->block(id(1), id(2)));
    EXPECT_EQ(store->standing(id(1), id(100)), (Standing{.blocking = true}));
    // Each step swapped one relation for another with the same user, so the count never moved from
    // 100.
    EXPECT_EQ(store->list(id(1)).size(), 100u);
}

TEST_F(FriendsTest, CheckRoomLooksAtBothSides) {
    RelationSet set;
    for (std::uint32_t other = 2; other <= 101; ++other) {
        // Works on a bare set, with no store or file, and makes all 100 links incoming to show
        // that direction does not matter.
        set.insert(Relation{RelationKind::Request, id(other), id(1)});
    }
    EXPECT_FALSE(check_room(set, id(1), id(200)));
    EXPECT_FALSE(check_room(set, id(200), id(1)));
    // User 1 is full, but 50 is already one of the 100, so the pair needs no new place.
    EXPECT_TRUE(check_room(set, id(1), id(50)));
    // User 50 has one link and user 200 none, so user 1's full list plays no part.
    EXPECT_TRUE(check_room(set, id(50), id(200)));
    set.erase(Relation{RelationKind::Request, id(2), id(1)});
    // With one relation erased user 1 has 99 links, which leaves room for exactly one more.
    EXPECT_TRUE(check_room(set, id(1), id(200)));
}

// ---- Failed writes --------------------------------------------------------------------------

TEST_F(FriendsTest, FailedWriteLeavesMemoryAndFileUnchanged) {
    const std::string initial = "friend 1 2\nrequest 3 1\nrequest 1 5\nblock 4 1\n";
    struct Op {
        const char* name;
        // Turns each operation into a yes or no, since their results have different types and
        // could not share one signature.
        std::function<bool(MemoryFriends&)> fails_internally;
    };
    // Generic for the same reason: it takes an expected holding an outcome, a bool or nothing.
    const auto internal = [](const auto& result) {
        return !result && result.error().kind == FriendError::Kind::Internal;
    };
    // Each operation must really change the initial set. One that changed nothing would skip the
    // write and so could not fail.
    const Op ops[] = {
        {"request", [&](MemoryFriends& s) { return internal(s.request(id(1), id(6))); }},
        {"answer", [&](MemoryFriends& s) { return internal(s.request(id(1), id(3))); }},
        {"accept", [&](MemoryFriends& s) { return internal(s.accept(id(1), id(3))); }},
        {"remove", [&](MemoryFriends& s) { return internal(s.remove(id(2), id(1))); }},
        {"block", [&](MemoryFriends& s) { return internal(s.block(id(1), id(2))); }},
        {"unblock", [&](MemoryFriends& s) { return internal(s.unblock(id(4), id(1))); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        // A fresh file and store each round, because the round before ended with a successful
        // change.
        auto store = open_with(initial);
        const auto list_before = store->list(id(1));
        break_writes();
        EXPECT_TRUE(op.fails_internally(*store));
        EXPECT_EQ(store->list(id(1)), list_before);
        EXPECT_EQ(store->len(), 4u);
        EXPECT_EQ(read_file(path), initial);
        mend_writes();
        // The same call on the same store now goes through, so the failure left no lasting damage
        // in it.
        EXPECT_FALSE(op.fails_internally(*store));
        EXPECT_NE(read_file(path), initial);
    }
}

TEST_F(FriendsTest, FailedWriteReportsThePathAndError) {
    auto store = open_empty();
    break_writes();
    auto result = store->request(id(1), id(2));
    ASSERT_FALSE(result);
    // The error names the temporary file, since that is the one that could not be opened, and not
    // the friends file.
    EXPECT_EQ(result.error(),
              FriendError::internal(temporary_path(path).string() + ": Is a directory (os error 21)"));
    EXPECT_EQ(result.error().to_string(),
              "friends store error: " + temporary_path(path).string() + ": Is a directory (os error 21)");
    // The fmt formatter must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", result.error()), result.error().to_string());
    EXPECT_EQ(store->len(), 0u);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FriendsTest, FailedWriteInReadOnlyDirectoryLeavesEverythingAsBefore) {
    // The store is opened while the directory is still writable, so only the later save meets the
    // permission error.
    auto store = open_with("request 1 2\n");
    // The directory and file belong to the unprivileged user, who may not write the directory.
    ASSERT_TRUE(testing_support::give_to_unprivileged(dir));
    ASSERT_TRUE(testing_support::give_to_unprivileged(path));
    // Mode 0500 allows listing and entering but not creating files, so the temporary file is
    // refused. Root would pass this check, hence the switch of user.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    // The checks are gathered into one returned code instead of being asserted inside the lambda;
    // the details of a failed accept go to stderr.
    auto outcome = testing_support::as_unprivileged([&] {
        auto result = store->accept(id(2), id(1));
        const bool failed_as_expected = !result && result.error().kind == FriendError::Kind::Internal &&
                                        result.error().message.starts_with(temporary_path(path).string() + ": Permission denied");
        const bool unchanged = store->standing(id(2), id(1)) == Standing{.request_received = true} &&
                               store->standing(id(1), id(2)) == Standing{.request_sent = true} &&
                               store->len() == 1u;
        if (!failed_as_expected) {
            fmt::print(stderr, "accept: {}\n", result ? "succeeded" : result.error().to_string());
        }
        return failed_as_expected && unchanged ? testing_support::kCheckPassed : testing_support::kCheckFailed;
    });
    if (!outcome) {
        // Without the switch of user the permissions prove nothing, so the test is skipped and not
        // failed.
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(*outcome, testing_support::kCheckPassed);
    EXPECT_EQ(read_file(path), "request 1 2\n");
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

// ---- Removing a user ------------------------------------------------------------------------

TEST_F(FriendsTest, RemoveUserTakesEveryRelationEitherWayAndNamesWhoWasLinked) {
    // User 1 is a friend of 2, has asked 3, was asked by 4, blocks 5, is blocked by 6, and asked
    // 7 who blocks them (linked both ways). 2-3 and 5-6 do not involve 1.
    auto store = open_with("friend 1 2\nfriend 2 3\nrequest 1 3\nrequest 1 7\nrequest 4 1\n"
                           "block 1 5\nblock 5 6\nblock 6 1\nblock 7 1\n");
    EXPECT_EQ(store->users(), (std::set<UserId>{id(1), id(2), id(3), id(4), id(5), id(6), id(7)}));
    const auto linked = store->remove_user(id(1));
    ASSERT_TRUE(linked);
    // User 7 is linked through both a request and a block but is named once, and user 1 is not in
    // the result.
    EXPECT_EQ(*linked, (std::vector<UserId>{id(2), id(3), id(4), id(5), id(6), id(7)}));
    EXPECT_EQ(read_file(path), "friend 2 3\nblock 5 6\n");
    EXPECT_TRUE(store->list(id(1)).empty());
    EXPECT_EQ(store->list(id(2)), (std::vector<LinkedUser>{{id(3), Standing{.friends = true}}}));
    EXPECT_TRUE(store->list(id(4)).empty());
    EXPECT_EQ(store->standing(id(6), id(1)), Standing{});
    // Users 4 and 7 were linked to nobody but user 1, so they vanish from the set along with them.
    EXPECT_EQ(store->users(), (std::set<UserId>{id(2), id(3), id(5), id(6)}));
    EXPECT_EQ(store->len(), 2u);
}

TEST_F(FriendsTest, RemovingAUserWithoutRelationsWritesNothing) {
    auto store = open_with("friend 2 3\n");
    // With the file gone, any write would create it again, so its absence at the end proves that
    // none happened.
    fs::remove(path);
    // A user without relations is a success with an empty list, not an error.
    EXPECT_EQ(store->remove_user(id(9)), std::vector<UserId>{});
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FriendsTest, AFailedRemoveUserLeavesMemoryAndFileUnchanged) {
    const std::string initial = "friend 1 2\nrequest 3 1\nblock 1 4\nblock 5 1\n";
    auto store = open_with(initial);
    const auto list_before = store->list(id(1));
    break_writes();
    const auto result = store->remove_user(id(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FriendError::internal(temporary_path(path).string() + ": Is a directory (os error 21)"));
    EXPECT_EQ(store->list(id(1)), list_before);
    EXPECT_EQ(store->len(), 4u);
    EXPECT_EQ(read_file(path), initial);
    mend_writes();
    // The retry still finds all four linked users: the friend, the asker, the blocked one and the
    // blocker.
    EXPECT_EQ(store->remove_user(id(1)), (std::vector<UserId>{id(2), id(3), id(4), id(5)}));
    EXPECT_EQ(read_file(path), "");
}

}  // namespace
