/*
 * Drives the recovery code type and its file-backed store through their public calls, and compares
 * the store's answers with the exact text of its file. Each store test runs in its own directory
 * on a fake entropy source, where queued bytes or a queued failure decide the next draw. Saves are
 * made to fail by a directory standing at the temporary file's name, by a lowered size limit or by
 * a directory without write permission. Issuing a code is itself a save, so the codes a test
 * starts from are issued before the failure is set up.
 */
#include "recovery_codes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "login_tokens.hpp"
#include "private_file.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

UserId id(std::uint32_t value) { return UserId{value}; }

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Old content is cut off first. The stream is a temporary, so the file is written and closed
// before the function returns.
void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Twenty bytes whose low five bits count 0 to 19, with noise in the high bits that must not
// matter: the code "0123456789ABCDEFGHJK".
std::array<std::uint8_t, kRecoveryCodeSymbols> counting_bytes() {
    std::array<std::uint8_t, kRecoveryCodeSymbols> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The shift binds tighter than the "|": for i = 9 the byte is 9 | 1 << 5 = 41, whose low
        // five bits are still 9. The largest value, at i = 15, is 15 | 7 << 5 = 239, so nothing is
        // lost in the cast.
        bytes[i] = static_cast<std::uint8_t>(i | (i % 8) << 5);
    }
    return bytes;
}
// The BLAKE2s-256 digest of "0123456789ABCDEFGHJK", worked out by Python's hashlib.
constexpr std::string_view kCountingDigest = "cbd8862172f6047e4b617c1a90e3fd6a9d91d6b55ea89c3a27925bdbf17cf7af";


TEST(RecoveryCode, SymbolsComeFromTheLowFiveBitsAndShowInFiveGroups) {
    const RecoveryCode code = RecoveryCode::from_random(counting_bytes());
    EXPECT_EQ(code.display(), "0123-4567-89AB-CDEF-GHJK");
    EXPECT_EQ(hex(code.hash().bytes), kCountingDigest);

    std::array<std::uint8_t, kRecoveryCodeSymbols> top{};
    // With all bits set the low five give 31, the index of the alphabet's last symbol.
    top.fill(0xFF);
    EXPECT_EQ(RecoveryCode::from_random(top).display(), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
}

TEST(RecoveryCode, TypedCodesAreReadAsPlayersTypeThem) {
    const CodeHash counting = RecoveryCode::from_random(counting_bytes()).hash();
    const std::string_view same[] = {
        "0123-4567-89AB-CDEF-GHJK",
        "0123456789ABCDEFGHJK",
        "0123 4567 89ab cdef ghjk",
        "o123-4567-89AB-CDEF-GHJK",   // O for 0
        "0I23-4567-89AB-CDEF-GHJK",   // I for 1
        "0l23-4567-89AB-CDEF-GHJK",   // l for 1
        " \t0123-4567\r\n89AB\f-CDEF--GHJK\n",
        "-0-1-2-3-4-5-6-7-8-9-a-b-c-d-e-f-g-h-j-k-",
    };
    // The digest is taken over the normalised symbols, so each spelling has to give the digest and
    // the display of the canonical code. ASSERT_TRUE comes first because the lines after it read
    // the value.
    for (std::string_view text : same) {
        const auto code = RecoveryCode::read_typed(text);
        ASSERT_TRUE(code) << text;
        EXPECT_TRUE(code->hash().same_as(counting)) << text;
        EXPECT_EQ(code->display(), "0123-4567-89AB-CDEF-GHJK") << text;
    }
    const std::string_view not_codes[] = {
        "0123-4567-89AB-CDEF-GHJU",    // U is no symbol
        "0123-4567-89AB-CDEF-GHJ",     // 19 symbols
        "0123-4567-89AB-CDEF-GHJKM",   // 21
        "0123-4567-89AB-CDEF-GHJK0",   // 21, the last a good symbol
        "0123_4567_89AB_CDEF_GHJK",
        "0123-4567-89AB-CDEF-GHJ\xc3\xa9",
        "0123-4567-89AB-CDEF-GH\vJK",  // vertical tab is not skipped
        "",
        "----",
    };
    // The last two inputs leave no symbols at all once the dashes are skipped; they are refused by
    // the count, not for a bad character.
    for (std::string_view text : not_codes) {
        EXPECT_FALSE(RecoveryCode::read_typed(text)) << text;
    }
}

TEST(CodeHash, SameAsLooksAtEveryByte) {
    const CodeHash a = RecoveryCode::from_random(counting_bytes()).hash();
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
        CodeHash b = a;
        // One bit is flipped at each position in turn, so a comparison that left out byte i would
        // fail here with i in the message.
        b.bytes[i] ^= 0x01;
        EXPECT_FALSE(a.same_as(b)) << i;
    }
    EXPECT_TRUE(a.same_as(a));
}

class RecoveryCodesTest : public ::testing::Test {
protected:
    // Only the name is set. No file exists until a test writes one or a store saves.
    void SetUp() override { path = dir.path() / "recovery-codes.txt"; }

    std::shared_ptr<MemoryRecoveryCodes> open() {
        // Tests queue bytes and failures on `entropy` after this call and expect the store to draw
        // them, so the boxed source has to share its state with the fixture's.
        auto store = MemoryRecoveryCodes::open(path, entropy.boxed());
        // The message after << is evaluated only when the check fails, which matters because
        // error() may not be called on a success. EXPECT does not end the test, hence the null
        // result below.
        EXPECT_TRUE(store) << store.error();
        return store ? *store : nullptr;
    }
    // Every later write fails, even for root: a directory stands where the temporary file goes.
    void break_writes() { fs::create_directory(temporary_path(path)); }
    // Takes the empty directory away again, so that the next save can create its temporary file
    // there.
    void mend_writes() { fs::remove(temporary_path(path)); }

    // "{id} {digest}\n" for the code.
    static std::string line(std::uint32_t user, const RecoveryCode& code) {
        // Built to the store's file format, so whole files can be compared by joining lines; the
        // caller has to join them in ascending ID order.
        return std::to_string(user) + " " + hex(code.hash().bytes) + "\n";
    }

    TempDir dir;
    fs::path path;
    FakeEntropy entropy;
};

TEST_F(RecoveryCodesTest, IssuedCodesMatchUntilReplacedAndTheFileHoldsDigestsInIdOrder) {
    auto store = open();
    ASSERT_TRUE(store);
    // Opening a missing file gives an empty store and does not create the file.
    EXPECT_FALSE(fs::exists(path));
    // Fixes the first draw only. The two later issues queue nothing, and the checks below need the
    // fake to give them codes that differ from this one and from each other.
    entropy.queue(counting_bytes());
    const auto first = store->issue(id(7));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->display(), "0123-4567-89AB-CDEF-GHJK");
    EXPECT_EQ(read_file(path), "7 " + std::string(kCountingDigest) + "\n");
    // Matching does not spend a code, so repeating it must give the same answer.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(store->matches(id(7), *first));
    }
    EXPECT_TRUE(store->has_code(id(7)));
    EXPECT_FALSE(store->has_code(id(8)));
    // A current code counts only for the user it was issued to.
    EXPECT_FALSE(store->matches(id(8), *first));

    const auto second = store->issue(id(7));
    const auto other = store->issue(id(2));
    ASSERT_TRUE(second && other);
    EXPECT_FALSE(store->matches(id(7), *first));
    EXPECT_TRUE(store->matches(id(7), *second));
    EXPECT_FALSE(store->matches(id(2), *second));
    EXPECT_EQ(store->len(), 2u);

    const std::string file = read_file(path);
    // User 2 was issued a code last but comes first: the order is by ID, not by time.
    EXPECT_EQ(file, line(2, *other) + line(7, *second));
    // Looks for the first group alone. The full display form with its dashes would be absent even
    // from a file that held the bare 20 symbols.
    EXPECT_EQ(file.find(second->display().substr(0, 4)), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A store opened on the file knows the same codes.
    auto reopened = MemoryRecoveryCodes::open(path);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE((*reopened)->matches(id(7), *second));
    EXPECT_TRUE((*reopened)->matches(id(2), *other));
    EXPECT_EQ((*reopened)->len(), 2u);
}

TEST_F(RecoveryCodesTest, LoadingAcceptsWhatTheFormatAllows) {
    const RecoveryCode code = RecoveryCode::from_random(counting_bytes());
    std::string upper(kCountingDigest);
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // One input covers the tolerated variations: a plus sign, upper-case digits, a carriage return
    // before the newline, the largest ID, and a last line without a newline.
    write_file(path, "+12 " + upper + "\r\n2147483647 " + std::string(kCountingDigest));
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->matches(id(12), code));
    EXPECT_TRUE(store->matches(id(2147483647), code));
    EXPECT_EQ(store->len(), 2u);
}

TEST_F(RecoveryCodesTest, BadLinesStopLoadingWithTheirMessage) {
    const std::string h(kCountingDigest);
    struct Case {
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {"7\n", "line 1: expected user ID and hash"},
        {"7 " + h + "\n\n", "line 2: expected user ID and hash"},
        {"0 " + h + "\n", "line 1: bad user ID"},
        {"-1 " + h + "\n", "line 1: bad user ID"},
        {"2147483648 " + h + "\n", "line 1: bad user ID"},
        {"x " + h + "\n", "line 1: bad user ID"},
        {" " + h + "\n", "line 1: bad user ID"},
        {"7 " + h.substr(1) + "\n", "line 1: bad hash"},
        {"7 " + h + "0\n", "line 1: bad hash"},
        {"7 " + h.substr(1) + "g\n", "line 1: bad hash"},
        {"7 " + h + " \n", "line 1: bad hash"},
        {"7  " + h + "\n", "line 1: bad hash"},
        {"7 " + h + "\n8 " + h + "\n+7 " + h + "\n", "line 3: duplicate user ID"},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        // Calls the store's own open(), since the fixture's helper would count the expected error
        // as a failure.
        auto store = MemoryRecoveryCodes::open(path);
        ASSERT_FALSE(store) << c.text;
        EXPECT_EQ(store.error(), path.string() + ": " + c.problem) << c.text;
    }
}

TEST_F(RecoveryCodesTest, AnOversizedFileIsRefused) {
    // One byte over the limit. The text has no space either, so the expected message also shows
    // that the size is judged before the lines are.
    write_file(path, std::string(kTokenFileLimit + 1, '1'));
    auto store = MemoryRecoveryCodes::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), path.string() + ": larger than 16777216 bytes");
}

TEST_F(RecoveryCodesTest, FailedIssueLeavesTheOldCodeValidInMemoryAndFile) {
    auto store = open();
    const auto old = store->issue(id(3));
    ASSERT_TRUE(old);
    const std::string before = read_file(path);

    break_writes();
    const auto failed = store->issue(id(3));
    ASSERT_FALSE(failed);
    // Compares kind and message together. The path in the message is the temporary file's, as that
    // is where the write stopped.
    EXPECT_EQ(failed.error(),
              (RecoveryError{RecoveryError::Kind::Internal,
                             temporary_path(path).string() + ": Is a directory (os error 21)"}));
    EXPECT_EQ(failed.error().to_string(),
              "recovery code store error: " + temporary_path(path).string() + ": Is a directory (os error 21)");
    // User 4 had no code before, so the failed issue must not leave an entry behind.
    EXPECT_FALSE(store->issue(id(4)));
    EXPECT_TRUE(store->matches(id(3), *old));
    EXPECT_FALSE(store->has_code(id(4)));
    EXPECT_EQ(read_file(path), before);

    // Without entropy nothing changes either.
    mend_writes();
    // Writes work again at this point, so only the draw can be what fails. Its message comes
    // through without a path.
    entropy.fail_next(IoError{IoKind::Other, "no randomness"});
    const auto drawn = store->issue(id(3));
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().message, "no randomness");
    EXPECT_TRUE(store->matches(id(3), *old));
    EXPECT_EQ(read_file(path), before);
}

TEST_F(RecoveryCodesTest, ASaveOverTheLoadersLimitFailsLikeAFullDisk) {
    auto store = open();
    const auto kept = store->issue(id(1));
    ASSERT_TRUE(kept);
    const std::string before = read_file(path);
    // Room for one line (67 bytes), not two.
    store->set_file_limit(100);
    // Two lines would need 134 bytes. The message names the store's file itself, where a failed
    // write names the temporary one.
    const auto refused = store->issue(id(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, path.string() + ": would be larger than 100 bytes");
    EXPECT_FALSE(store->has_code(id(2)));
    EXPECT_EQ(read_file(path), before);
    // Replacing the one code keeps the file at one line.
    EXPECT_TRUE(store->issue(id(1)));
}

TEST_F(RecoveryCodesTest, ReplaceSpendsTheUsedCodeAndIssuesTheNext) {
    auto store = open();
    const auto used = store->issue(id(5));
    const auto bystander = store->issue(id(9));
    ASSERT_TRUE(used && bystander);

    const auto next = store->replace(id(5), *used);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_FALSE(store->matches(id(5), *used));
    EXPECT_TRUE(store->matches(id(5), *next));
    EXPECT_EQ(read_file(path), line(5, *next) + line(9, *bystander));

    // A code that is not the user's current one changes nothing.
    const std::string before = read_file(path);
    // Three ways not to be current: a code already spent, another user's valid code, and a valid
    // code given for a user who has none.
    for (const auto& [user, code] : {std::pair{id(5), *used}, std::pair{id(5), *bystander}, std::pair{id(6), *next}}) {
        const auto refused = store->replace(user, code);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, RecoveryError::Kind::CodeNotCurrent);
    }
    EXPECT_TRUE(store->matches(id(5), *next));
    EXPECT_EQ(read_file(path), before);
}

// A reset used the code, then the next code could not be had: the used one must not stay valid.
TEST_F(RecoveryCodesTest, WhenTheNextCodeCannotBeSavedTheUsedOneStillStopsMatching) {
    auto store = open();
    const auto used = store->issue(id(5));
    const auto bystander = store->issue(id(9));
    ASSERT_TRUE(used && bystander);

    break_writes();
    // Two saves are due here, the one with the next code and the one with the removal, and the
    // blocked temporary file stops both. The caller gets the reason the next code failed.
    const auto failed = store->replace(id(5), *used);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RecoveryError::Kind::Internal);
    EXPECT_EQ(failed.error().message, temporary_path(path).string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(store->matches(id(5), *used));
    EXPECT_FALSE(store->has_code(id(5)));
    // The spent code goes from memory alone; other users' codes must survive the failure.
    EXPECT_TRUE(store->matches(id(9), *bystander));
    EXPECT_EQ(store->len(), 1u);

    // The file did not take the removal either; the next save that succeeds writes it.
    mend_writes();
    // A save writes the whole map, so an issue for an unrelated user also carries out the removal
    // still owed for user 5.
    const auto later = store->issue(id(2));
    ASSERT_TRUE(later);
    EXPECT_EQ(read_file(path), line(2, *later) + line(9, *bystander));
    // A fresh store knows only the file, so this shows that the spent code does not come back
    // after a restart.
    auto reopened = MemoryRecoveryCodes::open(path);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE((*reopened)->matches(id(5), *used));
}

TEST_F(RecoveryCodesTest, WhenTheNextCodeCannotBeDrawnTheUsedOneIsRemovedFromTheFile) {
    auto store = open();
    const auto used = store->issue(id(5));
    const auto bystander = store->issue(id(9));
    ASSERT_TRUE(used && bystander);

    // Only the draw fails; writes work, so the removal reaches the file within the same call.
    entropy.fail_next(IoError{IoKind::Other, "no randomness"});
    const auto failed = store->replace(id(5), *used);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (RecoveryError{RecoveryError::Kind::Internal, "no randomness"}));
    EXPECT_FALSE(store->matches(id(5), *used));
    EXPECT_EQ(read_file(path), line(9, *bystander));
}

TEST_F(RecoveryCodesTest, WhenTheNextCodeWouldOverfillTheFileTheUsedOneStillGoes) {
    auto store = open();
    const auto used = store->issue(id(5));
    ASSERT_TRUE(used);
    // Set after the issue, whose 67-byte line would not fit under this limit.
    store->set_file_limit(10);  // nothing but the empty file fits
    const auto failed = store->replace(id(5), *used);
    ASSERT_FALSE(failed);
    // The removal itself succeeded, with an empty file of 0 bytes, but the error still reports why
    // there is no next code.
    EXPECT_EQ(failed.error().message, path.string() + ": would be larger than 10 bytes");
    EXPECT_FALSE(store->matches(id(5), *used));
    EXPECT_EQ(read_file(path), "");
}

TEST_F(RecoveryCodesTest, OfTwoResetsWithOneCodeOnlyOneGetsANewCode) {
    auto store = open();
    const auto used = store->issue(id(5));
    ASSERT_TRUE(used);
    // RecoveryCode has no public default constructor, so an expected of it cannot be made empty;
    // the optional holds the place until a thread fills it.
    std::array<std::optional<std::expected<RecoveryCode, RecoveryError>>, 2> outcomes;
    std::array<std::thread, 2> resets;
    for (std::size_t i = 0; i < resets.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it. Each thread writes its
        // own slot, so the array needs no lock.
        resets[i] = std::thread([&, i] { outcomes[i].emplace(store->replace(id(5), *used)); });
    }
    for (auto& reset : resets) {
        // The outcomes may be read only after both joins.
        reset.join();
    }
    // Both optionals are filled by now; has_value() is asked of the expected inside and tells
    // whether that reset got a code.
    const int succeeded = static_cast<int>(outcomes[0]->has_value()) + static_cast<int>(outcomes[1]->has_value());
    ASSERT_EQ(succeeded, 1);
    const auto& winner = outcomes[0]->has_value() ? *outcomes[0] : *outcomes[1];
    const auto& loser = outcomes[0]->has_value() ? *outcomes[1] : *outcomes[0];
    EXPECT_EQ(loser.error().kind, RecoveryError::Kind::CodeNotCurrent);
    EXPECT_TRUE(store->matches(id(5), *winner));
}

TEST_F(RecoveryCodesTest, FailedSaveInAReadOnlyDirectoryKeepsTheOldCode) {
    auto store = open();
    const auto old = store->issue(id(3));
    ASSERT_TRUE(old);
    // The switched user has to own the directory and the file, or it would be refused for a reason
    // other than the mode set below.
    ASSERT_TRUE(testing_support::give_to_unprivileged(dir.path()));
    ASSERT_TRUE(testing_support::give_to_unprivileged(path));
    // Read and search without write. A save creates a temporary file beside the target, so the
    // directory's mode decides, not the file's.
    fs::permissions(dir.path(), fs::perms(0500));
    auto outcome = testing_support::as_unprivileged([&] {
        const auto failed = store->issue(id(3));
        // The check runs as the other user, since root is not held back by permission bits. Its
        // result is passed out as a return value, and only the start of the message is compared.
        const bool refused =
            !failed && failed.error().message.starts_with(temporary_path(path).string() + ": Permission denied");
        return refused && store->matches(id(3), *old) ? testing_support::kCheckPassed
                                                      : testing_support::kCheckFailed;
    });
    // Restored before the skip below can leave the test, so that the directory can be written to
    // and cleared again.
    fs::permissions(dir.path(), fs::perms(0700));
    if (!outcome) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(*outcome, testing_support::kCheckPassed);
    EXPECT_EQ(read_file(path), line(3, *old));
}

TEST_F(RecoveryCodesTest, RemoveForgetsTheUsersCodeOnly) {
    auto store = open();
    auto three = store->issue(id(3));
    auto five = store->issue(id(5));
    ASSERT_TRUE(three && five);
    EXPECT_EQ(store->users(), (std::set<UserId>{id(3), id(5)}));
    // Compared with true rather than tested for truth: the truth of an expected says only that the
    // call succeeded, which holds for a user without a code too.
    EXPECT_EQ(store->remove(id(3)), true);
    EXPECT_FALSE(store->matches(id(3), *three));
    EXPECT_FALSE(store->has_code(id(3)));
    EXPECT_TRUE(store->matches(id(5), *five));
    EXPECT_EQ(read_file(path), line(5, *five));
    EXPECT_EQ(store->users(), std::set<UserId>{id(5)});
    EXPECT_EQ(store->path(), path);

    // With the file gone, a needless save would show by creating it again.
    fs::remove(path);
    EXPECT_EQ(store->remove(id(3)), false);  // nothing to remove: nothing written
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecoveryCodesTest, AFailedRemoveKeepsTheCodeValidInMemoryAndFile) {
    auto store = open();
    auto code = store->issue(id(3));
    ASSERT_TRUE(code);
    const std::string before = read_file(path);
    break_writes();
    const auto removed = store->remove(id(3));
    // Tests for an error, not for the value false that a user without a code would give.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().to_string(),
              "recovery code store error: " + temporary_path(path).string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(store->matches(id(3), *code));
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(read_file(path), before);
    mend_writes();
    // The answer true shows that the failed attempt left the entry in place. Removing the last
    // code leaves an empty file.
    EXPECT_EQ(store->remove(id(3)), true);
    EXPECT_EQ(read_file(path), "");
}

}  // namespace
