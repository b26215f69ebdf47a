/*
 * Exercises the ledger on real files in a temporary directory: text is put on disk before opening,
 * read back after a change, or refused with an exact message. The fixture holds the path and not a
 * ledger, so a test can open the same file again as a restart would. To show that nothing was
 * written, a test removes the file and checks that it stays away. Failing writes are brought about
 * by a directory in the way or a small size limit.
 */
#include "user_ids.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "private_file.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::write_text_file;

UserId id(std::uint32_t value) { return UserId{value}; }

class UserIdsTest : public ::testing::Test {
protected:
    void SetUp() override { path = dir / "user-ids.txt"; }

    UserIdLedger open() {
        auto ledger = UserIdLedger::open(path);
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // ledger that opened.
        EXPECT_TRUE(ledger) << ledger.error();
        return std::move(*ledger);
    }
    UserIdLedger open_with(std::string_view text) {
        write_text_file(path, text);
        return open();
    }
    std::string open_error(std::string_view text) {
        write_text_file(path, text);
        auto ledger = UserIdLedger::open(path);
        EXPECT_FALSE(ledger) << text;
        // A text that opens after all gives an empty string, so error() is not called on a value
        // and the caller's comparison with a message fails as well.
        return ledger ? std::string() : ledger.error();
    }
    // Every later write fails, even for root: a directory stands where the temporary file goes.
    void break_writes() { fs::create_directory(temporary_path(path)); }
    // The directory is empty, so a plain remove takes it away and saves can go through again.
    void mend_writes() { fs::remove(temporary_path(path)); }

    TempDir dir;
    fs::path path;
};

TEST_F(UserIdsTest, MissingFileIsAnEmptyLedgerWrittenPrivatelyAtTheFirstRaise) {
    UserIdLedger ledger = open();
    EXPECT_EQ(ledger.floor(), 1u);
    EXPECT_TRUE(ledger.deleted().empty());
    EXPECT_EQ(ledger.path(), path);
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(ledger.raise(1));  // raises nothing: no file yet
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(ledger.raise(5));
    EXPECT_EQ(ledger.floor(), 5u);
    EXPECT_EQ(read_text_file(path), "next 5\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A finished save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST_F(UserIdsTest, RaisingNeverLowersAndWritesOnlyWhenItRaises) {
    UserIdLedger ledger = open_with("next 9\n");
    // The ledger goes on from memory, so with the file gone a write would show by creating it
    // anew.
    fs::remove(path);
    ASSERT_TRUE(ledger.raise(9));
    ASSERT_TRUE(ledger.raise(3));
    EXPECT_FALSE(fs::exists(path));  // nothing was written
    EXPECT_EQ(ledger.floor(), 9u);
    ASSERT_TRUE(ledger.raise(10));
    EXPECT_EQ(read_text_file(path), "next 10\n");
}

TEST_F(UserIdsTest, DeletedIdsRaiseTheFloorAndStayBelowItOnceForgotten) {
    UserIdLedger ledger = open_with("next 4\n");
    // Given out of order on purpose: the file must still list 3 before 12, and the larger one
    // decides the floor, 12 + 1 = 13, over the old next of 4.
    const std::vector<UserId> removed = {id(12), id(3)};
    ASSERT_TRUE(ledger.record_deleted(removed, 1000));
    EXPECT_EQ(ledger.floor(), 13u);
    EXPECT_TRUE(ledger.is_deleted(id(3)));
    EXPECT_TRUE(ledger.is_deleted(id(12)));
    EXPECT_FALSE(ledger.is_deleted(id(4)));
    EXPECT_EQ(read_text_file(path), "next 13\ndeleted 3 1000\ndeleted 12 1000\n");

    // An ID deleted again keeps the time of its first deletion.
    const std::vector<UserId> again = {id(3), id(5)};
    // ID 5 lies below the floor of 13, so this save changes the deleted list and leaves "next"
    // alone.
    ASSERT_TRUE(ledger.record_deleted(again, 2000));
    EXPECT_EQ(ledger.deleted(), (std::map<UserId, std::uint64_t>{{id(3), 1000}, {id(5), 2000}, {id(12), 1000}}));

    // A deletion taken back leaves "next" where it was: the IDs are still never handed out.
    const std::vector<UserId> back = {id(12), id(5)};
    ASSERT_TRUE(ledger.forget_deleted(back));
    EXPECT_FALSE(ledger.is_deleted(id(12)));
    // The remaining deleted ID 3 would give a floor of just 4; the 13 comes from the "next" saved
    // with the first deletion.
    EXPECT_EQ(ledger.floor(), 13u);
    EXPECT_EQ(read_text_file(path), "next 13\ndeleted 3 1000\n");
}

TEST_F(UserIdsTest, ChangesThatChangeNothingWriteNothing) {
    UserIdLedger ledger = open_with("next 6\ndeleted 2 7\n");
    fs::remove(path);
    const std::vector<UserId> known = {id(2)};
    const std::vector<UserId> unknown = {id(4)};
    const std::vector<UserId> none;
    // The new time 99 is ignored because ID 2 already has its time 7, and next 6 is already above
    // 2, so neither part differs.
    ASSERT_TRUE(ledger.record_deleted(known, 99));
    ASSERT_TRUE(ledger.record_deleted(none, 99));
    ASSERT_TRUE(ledger.forget_deleted(unknown));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(UserIdsTest, FloorIsAboveNextAndEveryDeletedId) {
    EXPECT_EQ(open_with("").floor(), 1u);
    EXPECT_EQ(open_with("next 1\n").floor(), 1u);
    // From here on the two sources compete: a deleted 9 beats next 2, a deleted 4 stands without a
    // "next" line, and next 50 beats a deleted 4.
    EXPECT_EQ(open_with("next 2\ndeleted 9 0\n").floor(), 10u);
    EXPECT_EQ(open_with("deleted 4 0\n").floor(), 5u);
    EXPECT_EQ(open_with("next 50\ndeleted 4 0\n").floor(), 50u);
}

TEST_F(UserIdsTest, TheLastIdCanBeSpent) {
    UserIdLedger ledger = open();
    // A request past the end is cut to 2147483648 before it is saved; the larger number would be
    // refused by the reopening below.
    ASSERT_TRUE(ledger.raise(kUserIdsSpent + 100));
    EXPECT_EQ(ledger.floor(), kUserIdsSpent);
    EXPECT_EQ(read_text_file(path), "next 2147483648\n");
    EXPECT_EQ(open().floor(), kUserIdsSpent);

    UserIdLedger other = open_with("next 7\n");
    // Deleting the largest ID reaches the same end by the other way: 2147483647 + 1.
    const std::vector<UserId> last = {id(UserId::kMax)};
    ASSERT_TRUE(other.record_deleted(last, 5));
    EXPECT_EQ(other.floor(), kUserIdsSpent);
    EXPECT_EQ(open().floor(), kUserIdsSpent);
}

TEST_F(UserIdsTest, ReopeningGivesBackWhatWasSaved) {
    UserIdLedger ledger = open();
    ASSERT_TRUE(ledger.raise(20));
    // Unsorted IDs would break the reopening if they were written as given, since loading wants
    // them ascending. The floor stays 20, already above 19.
    const std::vector<UserId> removed = {id(7), id(19), id(2)};
    ASSERT_TRUE(ledger.record_deleted(removed, 1'800'000'000));
    UserIdLedger reopened = open();
    EXPECT_EQ(reopened.floor(), ledger.floor());
    EXPECT_EQ(reopened.deleted(), ledger.deleted());
}

TEST_F(UserIdsTest, ReadsCrlfPlusAndNoFinalLineEnd) {
    // Signs and leading zeros do not matter because IDs are compared as numbers: "004" is 4 and so
    // comes after 3.
    UserIdLedger ledger = open_with("next +08\r\ndeleted 3 +5\r\ndeleted 004 6");
    EXPECT_EQ(ledger.floor(), 8u);
    EXPECT_EQ(ledger.deleted(), (std::map<UserId, std::uint64_t>{{id(3), 5}, {id(4), 6}}));
}

TEST_F(UserIdsTest, BadLinesStopLoadingWithTheFileAndLine) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A blank line, a doubled space and a trailing space are errors, not skipped. The limits
    // differ by line: 2147483648 is allowed after "next", so 2147483649 is the first one refused
    // there, while a deleted ID already fails at 2147483648. The time 18446744073709551616 is one
    // more than 64 bits hold. "+02" after "2" shows that duplicates are found by value.
    const Case cases[] = {
        {"\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"next 3\n\n", "line 2: expected 'next ID' or 'deleted ID TIME'"},
        {"next\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"next 3 4\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"next  3\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"next 3 \n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"Next 3\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"deleted 3\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"deleted 3 4 5\n", "line 1: expected 'next ID' or 'deleted ID TIME'"},
        {"next 0\n", "line 1: bad user ID"},
        {"next -1\n", "line 1: bad user ID"},
        {"next 2147483649\n", "line 1: bad user ID"},
        {"next x\n", "line 1: bad user ID"},
        {"deleted 0 5\n", "line 1: bad user ID"},
        {"deleted 2147483648 5\n", "line 1: bad user ID"},
        {"deleted 3 -5\n", "line 1: bad time"},
        {"deleted 3 18446744073709551616\n", "line 1: bad time"},
        {"deleted 3 now\n", "line 1: bad time"},
        {"next 3\nnext 4\n", "line 2: 'next' must come once, first"},
        {"deleted 2 1\nnext 4\n", "line 2: 'next' must come once, first"},
        {"deleted 2 1\ndeleted 2 1\n", "line 2: duplicate user ID"},
        {"deleted 2 1\ndeleted +02 1\n", "line 2: duplicate user ID"},
        {"deleted 5 1\ndeleted 9 1\ndeleted 7 1\n", "line 3: user IDs not in ascending order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(open_error(c.text), path.string() + ": " + c.message);
    }
}

TEST_F(UserIdsTest, FileErrors) {
    write_text_file(path, "");
    // Growing the empty file to one byte over the limit avoids writing 16 MiB of text by hand.
    fs::resize_file(path, kTokenFileLimit + 1);
    EXPECT_EQ(UserIdLedger::open(path).error(), path.string() + " is larger than 16777216 bytes");
    // The byte 0xff cannot occur in UTF-8. Only the path in front of the message is checked here,
    // not its wording.
    write_text_file(path, "deleted 3 \xff\n");
    EXPECT_TRUE(UserIdLedger::open(path).error().starts_with(path.string() + ": "));
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(UserIdLedger::open(path).error(), path.string() + ": Is a directory (os error 21)");
}

TEST_F(UserIdsTest, AFailedSaveLeavesTheLedgerAndFileAsBefore) {
    const std::string initial = "next 10\ndeleted 4 100\n";
    const std::vector<UserId> more = {id(30)};
    const std::vector<UserId> known = {id(4)};
    struct Op {
        const char* name;
        std::function<std::expected<void, std::string>(UserIdLedger&)> run;
    };
    // Each operation has to change something, because one without effect returns success before it
    // tries to write: 11 is above the floor of 10, ID 30 is new, and ID 4 is listed.
    const Op ops[] = {
        {"raise", [](UserIdLedger& l) { return l.raise(11); }},
        {"record_deleted", [&](UserIdLedger& l) { return l.record_deleted(more, 200); }},
        {"forget_deleted", [&](UserIdLedger& l) { return l.forget_deleted(known); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        UserIdLedger ledger = open_with(initial);
        break_writes();
        // The message names the temporary path, where the write stops, and not the ledger's own
        // path.
        EXPECT_EQ(op.run(ledger), std::unexpected(temporary_path(path).string() + ": Is a directory (os error 21)"));
        EXPECT_EQ(ledger.floor(), 10u);
        EXPECT_EQ(ledger.deleted(), (std::map<UserId, std::uint64_t>{{id(4), 100}}));
        EXPECT_EQ(read_text_file(path), initial);
        mend_writes();
        // The same ledger object is used again, which shows that a failed save does not keep a
        // later one from working.
        EXPECT_TRUE(op.run(ledger));
        EXPECT_NE(read_text_file(path), initial);
    }
}

TEST_F(UserIdsTest, ASaveOverTheFileLimitFailsLikeAFullDisk) {
    UserIdLedger ledger = open_with("next 10\n");
    // The file would need 55 bytes: 9 for "next 201" and 23 for each deleted line, line ends
    // included.
    ledger.set_file_limit(20);
    const std::vector<UserId> removed = {id(100), id(200)};
    EXPECT_EQ(ledger.record_deleted(removed, 1'800'000'000),
              std::unexpected(path.string() + ": would be larger than 20 bytes"));
    EXPECT_EQ(ledger.floor(), 10u);
    EXPECT_TRUE(ledger.deleted().empty());
    EXPECT_EQ(read_text_file(path), "next 10\n");
    // "next 11" with its line end takes 8 bytes and fits the same limit, so the ledger is still
    // usable after the refusal.
    EXPECT_TRUE(ledger.raise(11));
}

}  // namespace
