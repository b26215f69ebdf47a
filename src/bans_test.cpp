/*
 * Exercises the reason check, the duration parser, the file's text format and the MemoryBans
 * store. The first three run mostly on tables of inputs with the expected value or exact error
 * text. The store tests share a fixture that opens a store on a path in a temporary directory,
 * then compare what the store reports with the text on disk. Times are passed in as numbers, so no
 * test waits for a ban to end. Failed saves are provoked by blocking the temporary file's path, by
 * a small size limit and by a directory without write permission.
 */
#include "bans.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "private_file.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"
#include "testing/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::write_text_file;

// A fixed time, so that the expected file texts and the edges of a ban do not depend on the clock.
constexpr std::uint64_t kNow = 1'800'000'000;

UserId id(std::uint32_t value) { return UserId{value}; }

// Checks nothing, so the refusal tests can use it to build bans that the store must turn away.
Ban ban_of(std::uint32_t user, std::uint64_t since, std::optional<std::uint64_t> until, std::string reason = {}) {
    return Ban{id(user), since, until, std::move(reason)};
}

// ---- Reasons and durations ------------------------------------------------------------------

// `count` euro signs, three bytes each.
std::string euros(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "\xe2\x82\xac";
    }
    return text;
}

TEST(BanReason, AcceptsPlainTextAndRefusesWhatWouldGarbleALine) {
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // An absent error means the text is accepted. The s suffix on the NUL case matters: as a plain
    // literal the text would stop at "nul" and pass. The bytes C2 85 and E2 80 A8 decode to U+0085
    // and U+2028, which shows that code points are checked and not single bytes. The euro cases
    // show that the limit counts bytes: 67 signs are 201 bytes.
    const Case cases[] = {
        {"", std::nullopt},
        {"spamming the lobby", std::nullopt},
        {"r\xc3\xa9p\xc3\xa9titions \xe2\x80\x94 3 warnings", std::nullopt},
        {std::string(200, 'x'), std::nullopt},
        {std::string(201, 'x'), "the reason is longer than 200 bytes"},
        {euros(66) + "ab", std::nullopt},  // 200 bytes, 68 characters
        {euros(67), "the reason is longer than 200 bytes"},
        {"bad \xff byte", "the reason is not UTF-8"},
        {"cut \xe2\x82", "the reason is not UTF-8"},
        {"over\xc0\xaflong", "the reason is not UTF-8"},
        {"tab\there", "the reason has control characters"},
        {"line\nbreak", "the reason has control characters"},
        {"cr\r", "the reason has control characters"},
        {"nul\0here"s, "the reason has control characters"},
        {"del\x7f", "the reason has control characters"},
        {"c1 \xc2\x85 next line", "the reason has control characters"},
        {"u2028 \xe2\x80\xa8 separator", "the reason has control characters"},
        {" leading", "the reason begins or ends with a space"},
        {"trailing ", "the reason begins or ends with a space"},
        {" ", "the reason begins or ends with a space"},
        {"two  spaces", "the reason has two spaces in a row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto checked = check_ban_reason(c.text);
        if (c.error) {
            EXPECT_EQ(checked, std::unexpected(*c.error));
        } else {
            // An accepted reason must come back unchanged, with nothing trimmed or replaced.
            EXPECT_EQ(checked, c.text);
        }
    }
}

TEST(BanDuration, NumbersWithOneUnitUpToAHundredYears) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> seconds;
    };
    // Declared again here because the constant in bans.cpp sits in an unnamed namespace and cannot
    // be reached.
    constexpr std::uint64_t kDay = 86400;
    // The cap is 3155760000 seconds. 5217w is 3155241600 and passes, while 5218w is 3155846400 and
    // does not. 18446744073709551616s is 2 to the 64th, which would wrap to zero if the count were
    // not checked digit by digit; the longest number is refused for its length before a digit is
    // read.
    const Case cases[] = {
        {"1", 1},
        {"90", 90},
        {"45s", 45},
        {"30m", 1800},
        {"12h", 43200},
        {"7d", 7 * kDay},
        {"2w", 14 * kDay},
        {"007d", 7 * kDay},
        {"36525d", 36525 * kDay},  // a hundred years exactly
        {"3155760000", 36525 * kDay},
        {"5217w", 5217 * 7 * kDay},
        // Refused:
        {"0", std::nullopt},
        {"0d", std::nullopt},
        {"000s", std::nullopt},
        {"-1d", std::nullopt},
        {"+1d", std::nullopt},
        {"", std::nullopt},
        {"d", std::nullopt},
        {" 1d", std::nullopt},
        {"1d ", std::nullopt},
        {"1 d", std::nullopt},
        {"1x", std::nullopt},
        {"1D", std::nullopt},
        {"1y", std::nullopt},
        {"1dd", std::nullopt},
        {"1.5h", std::nullopt},
        {"36526d", std::nullopt},
        {"3155760001", std::nullopt},
        {"5218w", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616s", std::nullopt},
        {"99999999999999999999999w", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_ban_duration(c.text);
        if (c.seconds) {
            EXPECT_EQ(parsed, *c.seconds);
        } else {
            // The message quotes the whole input, unit included, although the parser cuts the unit
            // off before it reads the digits.
            EXPECT_EQ(parsed, std::unexpected(fmt::format("bad duration '{}'", c.text)));
        }
    }
}

// ---- The file's text ------------------------------------------------------------------------

TEST(BanFile, RendersInUserIdOrderAndParsesBack) {
    // The three entries cover a ban with neither end nor reason, a reason that holds spaces, and
    // the highest accepted user ID with the latest possible end. The last also shows that the
    // largest 64-bit number stays a number and does not turn into "never".
    const std::map<UserId, Ban> bans = {
        {id(3), ban_of(3, 100, std::nullopt)},
        {id(12), ban_of(12, 200, 300, "spamming the lobby")},
        {id(2147483647), ban_of(2147483647, 0, UINT64_MAX, "caf\xc3\xa9 rage")},
    };
    const std::string text = render_bans(bans);
    EXPECT_EQ(text,
              "3 100 never\n"
              "12 200 300 spamming the lobby\n"
              "2147483647 0 18446744073709551615 caf\xc3\xa9 rage\n");
    EXPECT_EQ(parse_bans(text), bans);
    // Empty text has no lines at all, so it is an empty store; a lone line end is one empty line
    // and is refused in the table further down.
    EXPECT_EQ(parse_bans(""), (std::map<UserId, Ban>{}));
    EXPECT_EQ(render_bans({}), "");
}

TEST(BanFile, ReadsCrlfLeadingPlusAndNoFinalLineEnd) {
    // The parser takes more forms than render_bans writes: plus signs, leading zeros, CRLF and a
    // last line without an end. The CR has to go with the line end, or the reason would be "x" and
    // a control character and the line would be refused.
    const auto parsed = parse_bans("+5 0100 +200 x\r\n6 7 never");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (std::map<UserId, Ban>{{id(5), ban_of(5, 100, 200, "x")}, {id(6), ban_of(6, 7, std::nullopt)}}));
    // Rendering brings the same bans back to the plain form, so the looser spellings disappear at
    // the next save.
    EXPECT_EQ(render_bans(*parsed), "5 100 200 x\n6 7 never\n");
}

TEST(BanFile, BadLinesAreRefusedWithTheirNumber) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Extra spaces shift the fields, which decides the message. In "5  100 never" the start is the
    // empty text between the two spaces, so the start time is blamed; in " 5 100 never" it is the
    // user ID that comes out empty. After "never" a second space belongs to the reason, which then
    // begins with a space. "+05" repeats user 5 because IDs are compared as numbers and not as
    // text.
    const Case cases[] = {
        {"\n", "line 1: expected user ID, start, end and reason"},
        {"5 100 never\n\n", "line 2: expected user ID, start, end and reason"},
        {"5\n", "line 1: expected user ID, start, end and reason"},
        {"5 100\n", "line 1: expected user ID, start, end and reason"},
        {"5 100 never \n", "line 1: a space with no reason after it"},
        {"5 100 never  two\n", "line 1: the reason begins or ends with a space"},
        {"5 100 never a  b\n", "line 1: the reason has two spaces in a row"},
        {"5 100 never a\tb\n", "line 1: the reason has control characters"},
        {"5 100 never \xc2\x9b\n", "line 1: the reason has control characters"},
        {"5 100 never a\rb\n", "line 1: the reason has control characters"},
        {"5 100 never bad \xfe\n", "line 1: the reason is not UTF-8"},
        {"5 100 never " + std::string(201, 'r') + "\n", "line 1: the reason is longer than 200 bytes"},
        {"0 100 never\n", "line 1: bad user ID"},
        {"-5 100 never\n", "line 1: bad user ID"},
        {"2147483648 100 never\n", "line 1: bad user ID"},
        {"x 100 never\n", "line 1: bad user ID"},
        {" 5 100 never\n", "line 1: bad user ID"},
        {"5 -1 never\n", "line 1: bad start time"},
        {"5  100 never\n", "line 1: bad start time"},
        {"5 18446744073709551616 never\n", "line 1: bad start time"},
        {"5 1e3 never\n", "line 1: bad start time"},
        {"5 100 Never\n", "line 1: bad end time"},
        {"5 100 \n", "line 1: bad end time"},
        {"5 100 18446744073709551616\n", "line 1: bad end time"},
        {"5 100 99\n", "line 1: the ban ends before it begins"},
        {"5 100 never\n5 200 never\n", "line 2: duplicate user ID"},
        {"5 100 never\n+05 200 never\n", "line 2: duplicate user ID"},
        {"5 100 never\n7 1 2\n6 1 2\n", "line 3: user IDs not in ascending order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_bans(c.text), std::unexpected(c.message));
    }
}

// ---- The store ------------------------------------------------------------------------------

class BansTest : public ::testing::Test {
protected:
    // Only names the file and does not create it, so a test that begins with open() sees a missing
    // file.
    void SetUp() override { path = dir / "bans.txt"; }

    // Returns null when the load fails. It uses EXPECT_TRUE because the ASSERT macros return
    // without a value and do not compile in a function that returns one.
    std::shared_ptr<MemoryBans> open(std::uint64_t now = kNow) {
        auto store = MemoryBans::open(path, now);
        // The message after << is evaluated only on failure, so error() is not called on a result
        // that holds a store.
        EXPECT_TRUE(store) << store.error();
        return store ? *store : nullptr;
    }
    std::shared_ptr<MemoryBans> open_with(std::string_view text, std::uint64_t now = kNow) {
        write_text_file(path, text);
        return open(now);
    }
    // Every later write fails, even for root: a directory stands where the temporary file goes.
    void break_writes() { fs::create_directory(temporary_path(path)); }
    // Undoes break_writes, so the next save can create its temporary file. fs::remove deletes a
    // directory only when it is empty, as this one is.
    void mend_writes() { fs::remove(temporary_path(path)); }
    // The temporary file is the one refused, and the message names it.
    std::string write_error() const {
        return "ban store error: " + temporary_path(path).string() + ": Is a directory (os error 21)";
    }

    TempDir dir;
    fs::path path;
};

TEST_F(BansTest, MissingFileIsAnEmptyStoreWrittenPrivatelyAtTheFirstBan) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 0u);
    // Opening alone must not create the file; the first successful change does.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(store->path(), path);

    ASSERT_TRUE(store->ban(ban_of(9, kNow, std::nullopt, "cheating")));
    EXPECT_EQ(read_text_file(path), fmt::format("9 {} never cheating\n", kNow));
    // The word struct is required because stat is also the name of a function.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The temporary file must have been renamed into place, not left beside the real one.
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST_F(BansTest, ABanIsInForceUntilItsEndAndAnotherBanReplacesIt) {
    auto store = open();
    const Ban timed = ban_of(4, kNow, kNow + 60, "cool off");
    ASSERT_TRUE(store->ban(timed));
    EXPECT_EQ(store->active(id(4), kNow), timed);
    // The last second in force; one second later now equals the end and the ban is over.
    EXPECT_EQ(store->active(id(4), kNow + 59), timed);
    EXPECT_EQ(store->active(id(4), kNow + 60), std::nullopt);
    EXPECT_EQ(store->active(id(5), kNow), std::nullopt);

    const Ban forever = ban_of(4, kNow + 10, std::nullopt);
    // At kNow + 10 the timed ban is still running, so the sweep leaves it and it goes only because
    // the new ban has the same key.
    ASSERT_TRUE(store->ban(forever));
    // Tells a missing end from a very late one: a ban with an end of UINT64_MAX would be over at
    // this time.
    EXPECT_EQ(store->active(id(4), UINT64_MAX), forever);
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(read_text_file(path), fmt::format("4 {} never\n", kNow + 10));
}

TEST_F(BansTest, ListShowsBansInForceInUserIdOrder) {
    auto store = open();
    // Added as 30, 2, 17, so the ascending order expected below has to come from the store. All
    // three start at kNow, before either end, so no call sweeps an earlier ban.
    ASSERT_TRUE(store->ban(ban_of(30, kNow, kNow + 100)));
    ASSERT_TRUE(store->ban(ban_of(2, kNow, std::nullopt, "a")));
    ASSERT_TRUE(store->ban(ban_of(17, kNow, kNow + 10, "b")));
    EXPECT_EQ(store->list(kNow), (std::vector<Ban>{ban_of(2, kNow, std::nullopt, "a"), ban_of(17, kNow, kNow + 10, "b"),
                                                   ban_of(30, kNow, kNow + 100)}));
    // At kNow + 10 user 17's ban has just ended and is left out, though nothing has removed it.
    EXPECT_EQ(store->list(kNow + 10), (std::vector<Ban>{ban_of(2, kNow, std::nullopt, "a"), ban_of(30, kNow, kNow + 100)}));
    // Ended bans are still held (and named) until swept.
    EXPECT_EQ(store->len(), 3u);
    EXPECT_EQ(store->users(), (std::set<UserId>{id(2), id(17), id(30)}));
}

TEST_F(BansTest, UnbanRemovesEvenAnEndedBanAndSaysWhetherThereWasOne) {
    auto store = open();
    ASSERT_TRUE(store->ban(ban_of(3, kNow, kNow + 1)));
    // Starts at kNow, one second before user 3's ban ends, so that ban is not swept and is still
    // there to be removed.
    ASSERT_TRUE(store->ban(ban_of(8, kNow, std::nullopt)));
    EXPECT_EQ(store->unban(id(3)), true);  // ended at kNow + 1, still held
    EXPECT_EQ(store->unban(id(3)), false);
    EXPECT_EQ(read_text_file(path), fmt::format("8 {} never\n", kNow));
    EXPECT_EQ(store->unban(id(8)), true);
    // Removing the last ban still saves: a store with no bans is written as empty text.
    EXPECT_EQ(read_text_file(path), "");
}

TEST_F(BansTest, UnbanOfNobodyWritesNothing) {
    auto store = open();
    // The edited copy equals the held map, so change returns before the save and no file appears.
    EXPECT_EQ(store->unban(id(3)), false);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BansTest, ABanSweepsBansThatEndedBeforeItBegan) {
    auto store = open();
    ASSERT_TRUE(store->ban(ban_of(1, kNow, kNow + 5)));
    ASSERT_TRUE(store->ban(ban_of(2, kNow, kNow + 50)));
    // Starts exactly when user 1's ban ends, which is enough to sweep it; user 2's ban has 45
    // seconds left and stays.
    ASSERT_TRUE(store->ban(ban_of(3, kNow + 5, std::nullopt)));
    EXPECT_EQ(store->users(), (std::set<UserId>{id(2), id(3)}));
    EXPECT_EQ(read_text_file(path), fmt::format("2 {} {}\n3 {} never\n", kNow, kNow + 50, kNow + 5));
}

TEST_F(BansTest, OpeningDropsEndedBansWithoutRewritingTheFile) {
    // User 1's end equals the time of opening, so that ban is over; user 2's has one second left
    // and is kept.
    const std::string text = fmt::format("1 0 {}\n2 0 {} x\n3 0 never y\n", kNow, kNow + 1);
    auto store = open_with(text);
    EXPECT_EQ(store->users(), (std::set<UserId>{id(2), id(3)}));
    EXPECT_EQ(read_text_file(path), text);
    ASSERT_TRUE(store->unban(id(3)));
    // User 1's line disappears only now, because a save writes what is held in memory and that ban
    // was dropped at load.
    EXPECT_EQ(read_text_file(path), fmt::format("2 0 {} x\n", kNow + 1));
}

TEST_F(BansTest, ReopeningGivesBackWhatWasSaved) {
    auto store = open();
    ASSERT_TRUE(store->ban(ban_of(11, kNow, kNow + 3600, "flooding chat with links")));
    ASSERT_TRUE(store->ban(ban_of(5, kNow, std::nullopt)));
    // A second store on the same path gets its bans from the file alone, so equal lists show that
    // the saved text is complete.
    auto reopened = open();
    EXPECT_EQ(reopened->list(kNow), store->list(kNow));
    EXPECT_EQ(reopened->active(id(11), kNow)->reason, "flooding chat with links");
}

TEST_F(BansTest, AnInvalidBanIsRefusedAndNothingIsWritten) {
    auto store = open();
    // One second before the start is the nearest refused end; an end equal to the start would be
    // accepted.
    EXPECT_EQ(store->ban(ban_of(5, kNow, kNow - 1)), std::unexpected(BanError{"the ban ends before it begins"}));
    EXPECT_EQ(store->ban(ban_of(5, kNow, std::nullopt, "a\nb")),
              std::unexpected(BanError{"the reason has control characters"}));
    // Zero here and 2147483648 below lie just outside the two ends of the accepted range.
    EXPECT_EQ(store->ban(ban_of(0, kNow, std::nullopt)), std::unexpected(BanError{"bad user ID"}));
    EXPECT_EQ(store->ban(Ban{UserId{2147483648u}, kNow, std::nullopt, {}}), std::unexpected(BanError{"bad user ID"}));
    EXPECT_EQ(store->len(), 0u);
    // The check fails before change is reached, so not even an empty file is left behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BansTest, ErrorTexts) {
    EXPECT_EQ(BanError{"disk full"}.to_string(), "ban store error: disk full");
    // Goes through the fmt formatter, which must give the same prefixed text as to_string.
    EXPECT_EQ(fmt::format("{}", BanError{"x"}), "ban store error: x");
}

TEST_F(BansTest, OpenErrorsNameTheFileAndTheLine) {
    write_text_file(path, "5 100 never\n4 100 never\n");
    EXPECT_EQ(MemoryBans::open(path, kNow), std::unexpected(path.string() + ": line 2: user IDs not in ascending order"));

    write_text_file(path, "5 100 never \xff\n");
    const auto not_utf8 = MemoryBans::open(path, kNow);
    ASSERT_FALSE(not_utf8);
    // Only the path prefix is fixed here, which leaves the wording after it open.
    EXPECT_TRUE(not_utf8.error().starts_with(path.string() + ": ")) << not_utf8.error();

    write_text_file(path, "");
    // Growing the empty file fills it with NUL bytes. They hold no line end and no space, so the
    // parser sees one long line without fields.
    fs::resize_file(path, kTokenFileLimit);
    const auto at_limit = MemoryBans::open(path, kNow);
    ASSERT_FALSE(at_limit);  // passes the size check; the parser refuses the NUL bytes
    EXPECT_EQ(at_limit.error(), path.string() + ": line 1: expected user ID, start, end and reason");
    // One byte more and the size check refuses the file before its content is parsed.
    fs::resize_file(path, kTokenFileLimit + 1);
    EXPECT_EQ(MemoryBans::open(path, kNow), std::unexpected(path.string() + " is larger than 16777216 bytes"));

    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(MemoryBans::open(path, kNow), std::unexpected(path.string() + ": Is a directory (os error 21)"));
}

TEST_F(BansTest, AFailedSaveChangesNothingInMemoryOrOnDisk) {
    const std::string initial = fmt::format("3 {} never a\n7 {} {} b\n", kNow, kNow, kNow + 99);
    // The function tells whether the operation was refused. It is called twice on the same store,
    // first with saves blocked and then with them working.
    struct Op {
        const char* name;
        std::function<bool(MemoryBans&)> fails;
    };
    // Each operation has to change the map, or change would skip the save and report success even
    // while saves are blocked. The sweeping ban starts at user 7's end, so it replaces one ban and
    // drops another, and a failure must leave both as they were.
    const Op ops[] = {
        {"new ban", [](MemoryBans& s) { return !s.ban(ban_of(5, kNow, std::nullopt)); }},
        {"replacing ban", [](MemoryBans& s) { return !s.ban(ban_of(3, kNow, kNow + 1, "shorter")); }},
        {"sweeping ban", [](MemoryBans& s) { return !s.ban(ban_of(3, kNow + 99, std::nullopt)); }},
        {"unban", [](MemoryBans& s) { return !s.unban(id(7)); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        auto store = open_with(initial);
        // Time 0 is earlier than the ends used here, and starts are not compared, so this lists
        // all the bans held.
        const auto before = store->list(0);
        break_writes();
        EXPECT_TRUE(op.fails(*store));
        EXPECT_EQ(store->list(0), before);
        EXPECT_EQ(store->users(), (std::set<UserId>{id(3), id(7)}));
        EXPECT_EQ(read_text_file(path), initial);
        mend_writes();
        // The same call now succeeds on the same store, so a failed save does not leave it stuck.
        EXPECT_FALSE(op.fails(*store));
        EXPECT_NE(read_text_file(path), initial);
    }
}

TEST_F(BansTest, AFailedSaveReportsThePathAndError) {
    auto store = open();
    break_writes();
    const auto result = store->ban(ban_of(5, kNow, std::nullopt));
    ASSERT_FALSE(result);
    // The failure happens at the temporary file, so its path is the one in the message and not
    // that of the bans file.
    EXPECT_EQ(result.error().to_string(), write_error());
    EXPECT_EQ(store->active(id(5), kNow), std::nullopt);
}

TEST_F(BansTest, ASaveOverTheLoadersLimitFailsLikeAFullDisk) {
    auto store = open_with("3 1 never\n");
    // The file holds 10 bytes. The new ban's line adds 37, so the save would need 47 and is
    // refused at 20.
    store->set_file_limit(20);
    const auto result = store->ban(ban_of(4, kNow, std::nullopt, "this will not fit"));
    EXPECT_EQ(result, std::unexpected(BanError{path.string() + ": would be larger than 20 bytes"}));
    EXPECT_EQ(store->users(), std::set<UserId>{id(3)});
    EXPECT_EQ(read_text_file(path), "3 1 never\n");
    // The limit is still 20, but removing the only ban writes zero bytes, which fits.
    EXPECT_TRUE(store->unban(id(3)));
}

TEST_F(BansTest, AFailedSaveInAReadOnlyDirectoryKeepsEverything) {
    // Opened before the permissions change, so only the saves run into them and not the load.
    auto store = open_with("3 1 never\n");
    ASSERT_TRUE(testing_support::give_to_unprivileged(dir.path()));
    ASSERT_TRUE(testing_support::give_to_unprivileged(path));
    // With mode 0500 the directory can be listed and entered, but no entry can be created in it,
    // so the temporary file cannot be made. Root is not held back by mode bits, hence the switch
    // to another user.
    fs::permissions(dir.path(), fs::perms(0500));
    const auto outcome = testing_support::as_unprivileged([&] {
        const auto banned = store->ban(ban_of(4, kNow, std::nullopt));
        const auto unbanned = store->unban(id(3));
        const bool refused = !banned && !unbanned &&
                             banned.error().message.starts_with(temporary_path(path).string() + ": Permission denied");
        // Checks that memory still holds the old ban after both refusals; the file itself is
        // compared at the end.
        const bool kept = store->users() == std::set<UserId>{id(3)} && store->active(id(3), kNow);
        return refused && kept ? testing_support::kCheckPassed : testing_support::kCheckFailed;
    });
    // Write permission comes back before the skip or the assertions, because the directory's
    // entries cannot be deleted without it.
    fs::permissions(dir.path(), fs::perms(0700));
    // An empty outcome means the checks did not run under the other user, so the test is skipped
    // and not failed.
    if (!outcome) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(*outcome, testing_support::kCheckPassed);
    EXPECT_EQ(read_text_file(path), "3 1 never\n");
}

}  // namespace
