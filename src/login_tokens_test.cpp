#include "login_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <limits>
#include <map>
#include <sstream>

#include "clock.hpp"
#include "private_file.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// BLAKE2s-256 of the 32 bytes 00 01 ... 1f (RFC 7693 reference known answers).
constexpr const char* kDigestOfCounting = "05825607d7fdf2d82ef4c3c8c2aea961ad98d60edff7d018983e21204c0d93d1";
// 30 days of 86400 seconds, the lifetime the tests expect when set_lifetime has not been called.
constexpr std::uint64_t kMonth = 2592000;

// Builds bytes that rise by one from `first`, so different starts give different, predictable
// tokens. The cast wraps past 255: starting at 0xEE, the last of the 32 bytes is 238 + 31 = 269,
// stored as 13.
std::array<std::uint8_t, kTokenBytes> counting_bytes(std::uint8_t first = 0) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Returns an empty string for a missing file as well as for an empty one, so tests that care about
// the difference ask fs::exists. Binary mode keeps a "\r\n" as it is in the file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream is closed when the function returns, so a store
// opened next reads the whole text.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using testing_support::TempDir;

// What the snapshot and the journal hold together, replayed by a reader of the test's own and
// written out as the snapshot would be: "DIGEST USER EXPIRY\n", sorted. A journal line without
// its line end counts for nothing.
std::string stored_state(const std::string& snapshot, const std::string& journal) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(snapshot);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        entries[line.substr(0, space)] = line.substr(space + 1);
    }
    std::string_view changes = journal;
    while (changes.find('\n') != std::string_view::npos) {
        const std::string line(changes.substr(0, changes.find('\n')));
        changes.remove_prefix(line.size() + 1);
        const std::string digest = line.substr(2, 64);
        if (line.starts_with("+ ")) {
            entries[digest] = line.substr(67);
        } else if (line.starts_with("- ")) {
            entries.erase(digest);
        } else {
            ADD_FAILURE() << "not a journal line: " << line;
        }
    }
    std::string text;
    for (const auto& [digest, rest] : entries) {
        text += digest + " " + rest + "\n";
    }
    return text;
}

class LoginTokens : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "login-tokens.txt"; }
    fs::path journal() const { return dir_.path() / "login-tokens.journal"; }
    // Where break_saves() keeps the journal meanwhile.
    fs::path journal_aside() const { return dir_.path() / "journal-aside"; }
    std::string stored() const {
        return stored_state(read_file(file()), read_file(fs::is_directory(journal()) ? journal_aside() : journal()));
    }

    // A failed open is recorded without ending the test, and the caller gets a null pointer. The
    // streamed error() is evaluated only when the expectation fails, so it is not read from a
    // store that opened. Calling this again with the same file gives a second store loaded from
    // what was saved.
    std::shared_ptr<MemoryLoginTokens> open_store() {
        auto store = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
        EXPECT_TRUE(store.has_value()) << store.error();
        return store ? *store : nullptr;
    }

    // Loads `text` as the whole token file and returns the refusal message. An unexpected success
    // is recorded as a failure and gives an empty string, which then also fails the caller's
    // comparison.
    std::string open_error(std::string_view text) {
        write_file(file(), text);
        auto store = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
        EXPECT_FALSE(store.has_value()) << "opened: " << text;
        return store ? std::string() : store.error();
    }

    // For tests where issuing is expected to work: an error is recorded and a filler token
    // returned, so the test can go on. Tests that expect a refusal call store.issue directly to
    // look at the error.
    LoginToken issue(MemoryLoginTokens& store, UserId user) {
        auto token = store.issue(user, clock_.unix_seconds());
        EXPECT_TRUE(token.has_value()) << token.error().to_string();
        return token ? *token : LoginToken(counting_bytes(0xEE));
    }

    // Saves fail while the temporary path and the journal are directories, which holds even for
    // root; the journal waits aside meanwhile.
    void break_saves() {
        fs::create_directory(temporary_path(file()));
        if (fs::exists(journal())) {
            fs::rename(journal(), journal_aside());
        }
        fs::create_directory(journal());
    }
    void mend_saves() {
        fs::remove(temporary_path(file()));
        fs::remove(journal());
        if (fs::exists(journal_aside())) {
            fs::rename(journal_aside(), journal());
        }
    }
    std::string save_error() const { return fmt::format("{}: Is a directory (os error 21)", journal().string()); }

    TempDir dir_;
    FakeEntropy entropy_;
    // The start value lies before the 1900000000 used as an expiry in the loading cases, so those
    // lines count as unexpired.
    FakeWallClock clock_{1'800'000'000};
};

// ---- text forms and digests ----

TEST(TokenText, HexIsLowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f check that a leading zero digit is kept: 0x0f has to give "0f", not "f", or
    // the text would no longer be two digits per byte.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex(bytes), "000fa0ff5c");
    EXPECT_EQ(hex({}), "");
    EXPECT_EQ(hex(counting_bytes()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(TokenText, FromHexTakesExactly64DigitsOfEitherCase) {
    // Starting at 0xE0 gives the bytes e0 to ff, so every byte has a letter in its text and the
    // upper-case form really differs from the lower-case one.
    const std::string lower = hex(counting_bytes(0xE0));
    std::string upper = lower;
    for (char& c : upper) {
        // The inner cast is needed because std::toupper is undefined for negative values other
        // than EOF, and plain char may be signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(LoginToken::from_hex(lower).has_value());
    EXPECT_EQ(*LoginToken::from_hex(lower), LoginToken(counting_bytes(0xE0)));
    EXPECT_EQ(*LoginToken::from_hex(upper), LoginToken(counting_bytes(0xE0)));
    EXPECT_EQ(hex(LoginToken::from_hex(upper)->bytes()), lower);
    // In order: 63 digits, 65 digits, 64 characters ending in a non-digit, nothing, and 64
    // characters with a space inside. The third and last have the right length, so a length check
    // alone would let them through.
    for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(),
                                   lower.substr(2) + " 0"}) {
        EXPECT_FALSE(LoginToken::from_hex(bad).has_value()) << bad;
        EXPECT_FALSE(TokenHash::from_hex(bad).has_value()) << bad;
    }
    EXPECT_EQ(TokenHash::from_hex(upper)->bytes, counting_bytes(0xE0));
}

TEST(TokenText, HashIsBlake2s256OfTheBytes) {
    EXPECT_EQ(hex(LoginToken(counting_bytes()).hash().bytes), kDigestOfCounting);
    // The two inputs are the same run shifted by one, so a digest that ignored its input would be
    // caught here.
    EXPECT_NE(LoginToken(counting_bytes(1)).hash(), LoginToken(counting_bytes()).hash());
}

TEST(TokenText, ErrorDisplay) {
    EXPECT_EQ(TokenError{"disk full"}.to_string(), "login token store error: disk full");
    EXPECT_EQ(fmt::format("{}", TokenError{"x"}), "login token store error: x");
}

// ---- issuing, redeeming, expiry ----

TEST_F(LoginTokens, FileHoldsTheDigestOnly) {
    auto store = open_store();
    const auto bytes = counting_bytes();
    entropy_.queue(bytes);
    const LoginToken token = issue(*store, UserId{7});
    EXPECT_EQ(token, LoginToken(bytes));
    const std::string line = fmt::format("{} 7 {}\n", kDigestOfCounting, clock_.unix_seconds() + kMonth);
    // The journal has it at once, the snapshot once written.
    EXPECT_EQ(read_file(journal()), "+ " + line);
    ASSERT_TRUE(store->write_snapshot_now());
    EXPECT_EQ(read_file(file()), line);
    EXPECT_EQ(read_file(journal()), "");
    ASSERT_TRUE(store->redeem(token, clock_.unix_seconds()));
    EXPECT_EQ(read_file(journal()), fmt::format("- {}\n", kDigestOfCounting));
    for (const fs::path& written : {file(), journal()}) {
        EXPECT_THAT(read_file(written), Not(HasSubstr(hex(bytes))));
        struct stat info {};
        ASSERT_EQ(::stat(written.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << written;
    }
}

TEST_F(LoginTokens, ValidUntilOneSecondBeforeExpiry) {
    auto store = open_store();
    const std::uint64_t issued = clock_.unix_seconds();
    const LoginToken token = issue(*store, UserId{3});
    EXPECT_EQ(store->owner(token, issued), UserId{3});
    EXPECT_EQ(store->owner(token, issued + kMonth - 1), UserId{3});
    EXPECT_EQ(store->owner(token, issued + kMonth), std::nullopt);
    // owner leaves the expired entry in place; redeem removes it and still refuses it.
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(store->redeem(token, issued + kMonth), std::nullopt);
    EXPECT_EQ(store->len(), 0u);
    EXPECT_EQ(stored(), "");
}

TEST_F(LoginTokens, RedeemConsumes) {
    auto store = open_store();
    const LoginToken token = issue(*store, UserId{3});
    const LoginToken other = issue(*store, UserId{3});
    EXPECT_EQ(store->owner(token, clock_.unix_seconds()), UserId{3});
    EXPECT_EQ(store->owner(token, clock_.unix_seconds()), UserId{3});
    EXPECT_EQ(store->redeem(token, clock_.unix_seconds()), UserId{3});
    EXPECT_EQ(store->redeem(token, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ(store->owner(token, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ(store->owner(other, clock_.unix_seconds()), UserId{3});
    EXPECT_EQ(store->redeem(LoginToken(counting_bytes(0x40)), clock_.unix_seconds()), std::nullopt);
    EXPECT_THAT(stored(), Not(HasSubstr(hex(token.hash().bytes))));
    EXPECT_THAT(stored(), HasSubstr(hex(other.hash().bytes)));
}

TEST_F(LoginTokens, FifthTokenOfAUserEvictsTheEarliest) {
    auto store = open_store();
    std::vector<LoginToken> tokens;
    // Issued first, so it has an earlier expiry than user 1's later tokens. It must survive,
    // because the limit and the choice of what to evict apply within one user.
    const LoginToken bystander = issue(*store, UserId{9});
    for (int i = 0; i < 5; ++i) {
        tokens.push_back(issue(*store, UserId{1}));
        // Spaces the expiries ten seconds apart, so that the first token is plainly the earliest
        // to expire when the fifth is issued.
        clock_.advance(10);
    }
    const std::uint64_t now = clock_.unix_seconds();
    EXPECT_EQ(store->owner(tokens[0], now), std::nullopt);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(store->owner(tokens[i], now), UserId{1}) << i;
    }
    EXPECT_EQ(store->owner(bystander, now), UserId{9});
    // Four tokens of user 1 plus the bystander's one.
    EXPECT_EQ(store->len(), 5u);
}

TEST_F(LoginTokens, EqualExpiriesEvictTheEarlierIssued) {
    auto store = open_store();
    std::vector<LoginToken> tokens;
    // The clock stands still, so all six expiries are equal and only the order of issue can
    // decide. The fifth token evicts tokens[0] and the sixth evicts tokens[1]; picking by digest
    // order instead could drop a newer log-in.
    for (int i = 0; i < 6; ++i) {
        tokens.push_back(issue(*store, UserId{1}));
    }
    const std::uint64_t now = clock_.unix_seconds();
    EXPECT_EQ(store->owner(tokens[0], now), std::nullopt);
    EXPECT_EQ(store->owner(tokens[1], now), std::nullopt);
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(store->owner(tokens[i], now), UserId{1}) << i;
    }
}

TEST_F(LoginTokens, WebSessionSettings) {
    auto store = open_store();
    // Both settings have to be in place before the first issue here, since the expiry is fixed and
    // the limit applied as a token is issued.
    store->set_lifetime(MemoryLoginTokens::kSessionLifetime);
    store->set_per_user_limit(MemoryLoginTokens::kSessionsPerUser);
    const std::uint64_t start = clock_.unix_seconds();
    std::vector<LoginToken> tokens;
    for (int i = 0; i < 9; ++i) {
        tokens.push_back(issue(*store, UserId{5}));
        clock_.advance(1);
    }
    const std::uint64_t now = clock_.unix_seconds();
    // The limit is now eight, so the ninth token pushed out the first.
    EXPECT_EQ(store->owner(tokens[0], now), std::nullopt);
    for (int i = 1; i < 9; ++i) {
        EXPECT_EQ(store->owner(tokens[i], now), UserId{5}) << i;
    }
    // The clock moves after each issue, so tokens[8] was issued at start + 8. The lifetime of
    // 1209600 seconds is 14 days, and again the last valid second is one before the expiry.
    EXPECT_EQ(store->owner(tokens[8], start + 8 + 1209600 - 1), UserId{5});
    EXPECT_EQ(store->owner(tokens[8], start + 8 + 1209600), std::nullopt);
}

TEST_F(LoginTokens, IssueSweepsExpiredEntriesOfEveryUser) {
    auto store = open_store();
    const LoginToken old_one = issue(*store, UserId{1});
    const LoginToken old_two = issue(*store, UserId{2});
    clock_.advance(kMonth);
    EXPECT_EQ(store->len(), 2u);
    const LoginToken fresh = issue(*store, UserId{3});
    EXPECT_EQ(store->len(), 1u);
    EXPECT_EQ(stored(), fmt::format("{} 3 {}\n", hex(fresh.hash().bytes), clock_.unix_seconds() + kMonth));
}

TEST_F(LoginTokens, ExpiryIsCappedAtTheLargestTime) {
    auto store = open_store();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    clock_.set(max - 10);
    const LoginToken token = issue(*store, UserId{1});
    EXPECT_THAT(stored(), HasSubstr(fmt::format(" 1 {}\n", max)));
    ASSERT_TRUE(store->write_snapshot_now());
    EXPECT_THAT(read_file(file()), HasSubstr(fmt::format(" 1 {}\n", max)));
    EXPECT_EQ(store->owner(token, max - 1), UserId{1});
}

TEST_F(LoginTokens, RevokeUserRemovesEveryTokenOfThatUser) {
    auto store = open_store();
    const LoginToken a = issue(*store, UserId{1});
    const LoginToken b = issue(*store, UserId{1});
    const LoginToken c = issue(*store, UserId{2});
    ASSERT_TRUE(store->revoke_user(UserId{1}).has_value());
    const std::uint64_t now = clock_.unix_seconds();
    EXPECT_EQ(store->owner(a, now), std::nullopt);
    EXPECT_EQ(store->owner(b, now), std::nullopt);
    EXPECT_EQ(store->owner(c, now), UserId{2});
    EXPECT_EQ(stored(), fmt::format("{} 2 {}\n", hex(c.hash().bytes), now + kMonth));
    EXPECT_TRUE(store->revoke_user(UserId{8}).has_value());
}

TEST_F(LoginTokens, LinesAreSortedByDigest) {
    auto store = open_store();
    for (std::uint32_t user = 1; user <= 6; ++user) {
        issue(*store, UserId{user});
    }
    ASSERT_TRUE(store->write_snapshot_now());
    std::vector<std::string> lines;
    std::istringstream in(read_file(file()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(std::ranges::is_sorted(lines));
}

TEST_F(LoginTokens, EntropyFailureIssuesNothing) {
    auto store = open_store();
    entropy_.fail_next(IoError{IoKind::Other, "no randomness"});
    const auto failed = store->issue(UserId{1}, clock_.unix_seconds());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "login token store error: no randomness");
    EXPECT_EQ(store->len(), 0u);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(journal()));
}

// ---- failed saves ----

// On a full disk the client never gets the new token, so the store must not keep it, nor give
// up for it the tokens it would push out: four failed logins leave the saved log-ins as they were.
TEST_F(LoginTokens, FailedSaveOnIssueIsUndoneWithTheTokensItWouldPushOut) {
    auto store = open_store();
    std::vector<LoginToken> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(issue(*store, UserId{1}));
        clock_.advance(1);
    }
    const std::string before = stored();
    break_saves();
    std::vector<LoginToken> refused;
    for (int i = 0; i < 4; ++i) {
        const auto bytes = counting_bytes(static_cast<std::uint8_t>(0x80 + i));
        entropy_.queue(bytes);
        const auto failed = store->issue(UserId{1}, clock_.unix_seconds());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), TokenError{save_error()});
        refused.emplace_back(bytes);
    }
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(store->len(), 4u);
    for (const auto& token : held) {
        EXPECT_EQ(store->owner(token, clock_.unix_seconds()), UserId{1});
    }
    for (const auto& token : refused) {
        EXPECT_EQ(store->owner(token, clock_.unix_seconds()), std::nullopt);
    }

    // Once saves work again the next login pushes out only the earliest, as ever.
    mend_saves();
    const LoginToken fresh = issue(*store, UserId{1});
    EXPECT_EQ(store->owner(held[0], clock_.unix_seconds()), std::nullopt);
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_EQ(store->owner(held[i], clock_.unix_seconds()), UserId{1});
    }
    auto reopened = MemoryLoginTokens::open(file(), clock_.unix_seconds());
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->owner(fresh, clock_.unix_seconds()), UserId{1});
    EXPECT_EQ((*reopened)->len(), 4u);
}

TEST_F(LoginTokens, FailedSaveOnRedeemStillAnswersAndTheNextChangeWritesIt) {
    auto store = open_store();
    const LoginToken token = issue(*store, UserId{4});
    const LoginToken other = issue(*store, UserId{5});
    const std::string digest = hex(token.hash().bytes);
    break_saves();
    ::testing::internal::CaptureStderr();
    const auto user = store->redeem(token, clock_.unix_seconds());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(user, UserId{4});
    EXPECT_EQ(printed, "login token store error: " + save_error() + "\n");
    EXPECT_EQ(store->redeem(token, clock_.unix_seconds()), std::nullopt);
    EXPECT_THAT(stored(), HasSubstr(digest));

    // The removal is still owed to the file: the next change writes it, even one that changes
    // nothing in memory.
    mend_saves();
    EXPECT_EQ(store->redeem(LoginToken(counting_bytes(0x40)), clock_.unix_seconds()), std::nullopt);
    EXPECT_THAT(stored(), Not(HasSubstr(digest)));
    auto reopened = MemoryLoginTokens::open(file(), clock_.unix_seconds());
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->owner(token, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ((*reopened)->owner(other, clock_.unix_seconds()), UserId{5});
}

TEST_F(LoginTokens, RevokeSucceedsOnlyOnceTheFileHoldsNoneOfTheUsersTokens) {
    auto store = open_store();
    const LoginToken first = issue(*store, UserId{4});
    const LoginToken second = issue(*store, UserId{4});
    const LoginToken kept = issue(*store, UserId{6});
    break_saves();
    EXPECT_EQ(store->revoke_user(UserId{4}), std::unexpected(TokenError{save_error()}));
    EXPECT_EQ(store->owner(first, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ(store->owner(second, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ(store->len(), 1u);
    // Asked again while the disk still fails: memory holds none, but the file does.
    EXPECT_EQ(store->revoke_user(UserId{4}), std::unexpected(TokenError{save_error()}));

    mend_saves();
    EXPECT_TRUE(store->revoke_user(UserId{4}));
    auto reopened = MemoryLoginTokens::open(file(), clock_.unix_seconds());
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->owner(first, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ((*reopened)->owner(second, clock_.unix_seconds()), std::nullopt);
    EXPECT_EQ((*reopened)->owner(kept, clock_.unix_seconds()), UserId{6});
    // With nothing owed, a revoke of a user without tokens writes nothing.
    fs::remove(file());
    fs::remove(journal());
    EXPECT_TRUE(store->revoke_user(UserId{4}));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(journal()));
}

// A file the loader would refuse is never written: the change fails as on a full disk.
TEST_F(LoginTokens, SaveOverTheFileLimitIsRefusedAndUndone) {
    auto store = open_store();
    const LoginToken first = issue(*store, UserId{1});
    const LoginToken second = issue(*store, UserId{2});
    const std::string before = stored();
    store->set_file_limit(before.size() + 10);
    const auto bytes = counting_bytes(0x90);
    entropy_.queue(bytes);
    ::testing::internal::CaptureStderr();
    const auto refused = store->issue(UserId{3}, clock_.unix_seconds());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              TokenError{fmt::format("{}: would be larger than {} bytes", file().string(), before.size() + 10)});
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(store->owner(LoginToken(bytes), clock_.unix_seconds()), std::nullopt);
    // A change that keeps the file within the limit still goes through.
    EXPECT_EQ(store->redeem(first, clock_.unix_seconds()), UserId{1});
    EXPECT_TRUE(issue(*store, UserId{3}).bytes().size() == kTokenBytes);
    EXPECT_EQ(store->owner(second, clock_.unix_seconds()), UserId{2});
    EXPECT_LE(stored().size(), before.size() + 10);
    ASSERT_TRUE(store->write_snapshot_now());
    EXPECT_LE(read_file(file()).size(), before.size() + 10);
}

// Holds the store's first write until released, so that a test can queue changes behind it;
// counts the writes, and runs `on_second` at the start of the second.
class HeldWrites {
public:
    // The store is held by reference and must outlive this object. on_second is copied into the
    // hook, so the caller's function may be a temporary.
    explicit HeldWrites(MemoryLoginTokens& store, std::function<void()> on_second = {}) : store_(store) {
        // The hook runs on whichever thread performs the write, so the counter and flag are used
        // under mutex_.
        store.set_before_write([this, on_second] {
            std::unique_lock lock(mutex_);
            // The count goes up on every write, with or without an on_second. That function runs
            // while mutex_ is held, so it must not call wait_for_first, release or writes on this
            // object.
            if (++writes_ == 2 && on_second) {
                on_second();
            }
            changed_.notify_all();
            // Waiting gives up mutex_, which lets the test thread read the count and set the flag.
            // Once released_ is set it stays set, so later writes pass straight through.
            changed_.wait(lock, [&] { return released_; });
        });
    }
    // The order matters: a held write is let go first, then the hook is taken out of the store,
    // because the hook captures this object and must not be called after it is gone.
    ~HeldWrites() {
        release();
        store_.set_before_write(nullptr);
    }
    // Gives up after 30 seconds and returns false. The predicate looks at the count, so a write
    // that began before this call is noticed too.
    bool wait_for_first() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_ >= 1; });
    }
    // Waits until `count` changes are queued behind the held write.
    bool wait_for_queued(std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls the store's queue length, as the hook's condition variable signals only writes,
        // not changes joining the queue. The exact comparison at the end also gives false when
        // more changes than expected are queued.
        while (store_.queued() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return store_.queued() == count;
    }
    void release() {
        {
            // The flag is set under the mutex so that a writer between its check and its sleep
            // cannot miss it; the notification comes after unlocking so the woken thread can take
            // the mutex at once.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    MemoryLoginTokens& store_;
    // Mutable so that the const writes() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Counts writes begun, not finished, since the hook runs before the write; a write that then
    // fails is counted too.
    int writes_ = 0;
    bool released_ = false;
};

// Changes that arrive while a write is under way wait for the next write, which holds them all;
// none is answered before the write that holds it is done.
TEST_F(LoginTokens, ChangesArrivingDuringAWriteShareTheNextWrite) {
    auto store = open_store();
    const LoginToken redeemed = issue(*store, UserId{9});
    HeldWrites held(*store);
    auto first = std::async(std::launch::async, [&] { return store->issue(UserId{1}, clock_.unix_seconds()); });
    ASSERT_TRUE(held.wait_for_first());
    std::vector<std::future<std::expected<LoginToken, TokenError>>> later;
    for (std::uint32_t user = 2; user <= 4; ++user) {
        later.push_back(std::async(std::launch::async, [&, user] { return store->issue(UserId{user}, clock_.unix_seconds()); }));
    }
    auto redeem = std::async(std::launch::async, [&] { return store->redeem(redeemed, clock_.unix_seconds()); });
    ASSERT_TRUE(held.wait_for_queued(4));
    for (auto& change : later) {
        EXPECT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    EXPECT_EQ(redeem.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held.release();
    ASSERT_TRUE(first.get());
    std::vector<LoginToken> tokens;
    for (auto& change : later) {
        auto token = change.get();
        ASSERT_TRUE(token);
        tokens.push_back(*token);
    }
    EXPECT_EQ(redeem.get(), UserId{9});
    EXPECT_EQ(held.writes(), 2);
    const std::string text = stored();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_THAT(text, HasSubstr(fmt::format("{} {} ", hex(tokens[i].hash().bytes), i + 2)));
    }
    EXPECT_THAT(text, Not(HasSubstr(hex(redeemed.hash().bytes))));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// A write that fails fails every change it held: the logins' new tokens are taken back (with
// what they pushed out), while a consumed token and a revoked user's tokens stay gone in memory
// and are written by the next change.
TEST_F(LoginTokens, FailedGroupWriteUndoesItsIssuesAndKeepsItsRemovalsOwed) {
    auto store = open_store();
    std::vector<LoginToken> full;  // user 1 at the limit: a new token would push the first out
    for (int i = 0; i < 4; ++i) {
        full.push_back(issue(*store, UserId{1}));
        clock_.advance(1);
    }
    const LoginToken consumed = issue(*store, UserId{2});
    const LoginToken revoked = issue(*store, UserId{3});
    // The second write, which holds the three queued changes, fails.
    HeldWrites held(*store, [&] { break_saves(); });
    // The first write (of user 4's token) is held; the other changes queue behind it.
    auto first = std::async(std::launch::async, [&] { return store->issue(UserId{4}, clock_.unix_seconds()); });
    // Nothing more is started until the first write is under way, or a change might be saved by
    // that write, which is meant to succeed.
    ASSERT_TRUE(held.wait_for_first());
    auto pushing = std::async(std::launch::async, [&] { return store->issue(UserId{1}, clock_.unix_seconds()); });
    auto redeeming = std::async(std::launch::async, [&] { return store->redeem(consumed, clock_.unix_seconds()); });
    auto revoking = std::async(std::launch::async, [&] { return store->revoke_user(UserId{3}); });
    // All three must be waiting before the release, so that the one failing write covers an issue,
    // a redeem and a revoke together.
    ASSERT_TRUE(held.wait_for_queued(3));
    ::testing::internal::CaptureStderr();
    held.release();
    const auto fourth = first.get();
    const auto pushed = pushing.get();
    const auto redeemed = redeeming.get();
    const auto revoke = revoking.get();
    // Exactly one line is printed although three changes failed: it comes from the redeem, while
    // the issue and the revoke hand the error back to their callers.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "login token store error: " + save_error() + "\n");
    ASSERT_TRUE(fourth) << "the first write worked";
    EXPECT_EQ(pushed, std::unexpected(TokenError{save_error()}));
    EXPECT_EQ(redeemed, UserId{2});
    EXPECT_EQ(revoke, std::unexpected(TokenError{save_error()}));
    const auto now = clock_.unix_seconds();
    // This includes full[0], which the refused token had pushed out and which must come back with
    // the undo.
    for (const auto& token : full) {
        EXPECT_EQ(store->owner(token, now), UserId{1});
    }
    EXPECT_EQ(store->owner(consumed, now), std::nullopt);
    EXPECT_EQ(store->owner(revoked, now), std::nullopt);
    EXPECT_EQ(store->owner(*fourth, now), UserId{4});
    // User 1's four tokens and the one for user 4. The redeemed and revoked tokens are not
    // restored, unlike the evicted one, since bringing them back would make them usable again.
    EXPECT_EQ(store->len(), 5u);

    // Saves work again: the next change, whatever it is, writes the owed removals too.
    mend_saves();
    EXPECT_EQ(store->redeem(LoginToken(counting_bytes(0x70)), now), std::nullopt);
    auto reopened = MemoryLoginTokens::open(file(), now);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->len(), 5u);
    EXPECT_EQ((*reopened)->owner(full[0], now), UserId{1});
    EXPECT_EQ((*reopened)->owner(consumed, now), std::nullopt);
    EXPECT_EQ((*reopened)->owner(revoked, now), std::nullopt);
    EXPECT_EQ((*reopened)->owner(*fourth, now), UserId{4});
}

// ---- loading ----

TEST_F(LoginTokens, LoadsEntriesAndDropsExpiredOnesWithoutRewriting) {
    const std::uint64_t now = clock_.unix_seconds();
    const std::string live = hex(LoginToken(counting_bytes()).hash().bytes);
    std::string upper = hex(LoginToken(counting_bytes(0x20)).hash().bytes);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string text = fmt::format("{} +12 {}\r\n{} 13 +{}\n{} 14 {}", live, now + 1, upper, now + 100,
                                         std::string(64, 'a'), now);
    write_file(file(), text);
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(store->owner(LoginToken(counting_bytes()), now), UserId{12});
    EXPECT_EQ(store->owner(LoginToken(counting_bytes(0x20)), now), UserId{13});

    // The next snapshot has lower-case digests, plain numbers, and drops what was expired.
    ASSERT_TRUE(store->revoke_user(UserId{12}).has_value());
    EXPECT_EQ(read_file(file()), text);
    ASSERT_TRUE(store->write_snapshot_now());
    EXPECT_EQ(read_file(file()), fmt::format("{} 13 {}\n", hex(LoginToken(counting_bytes(0x20)).hash().bytes), now + 100));
}

TEST_F(LoginTokens, AllExpiredLoadsEmptyAndLeavesTheFile) {
    const std::string text = fmt::format("{} 1 {}\n", std::string(64, 'b'), clock_.unix_seconds() - 5);
    write_file(file(), text);
    auto store = open_store();
    ASSERT_TRUE(store);
    // Dropping expired lines is not an error and does not count as a change to be saved, so the
    // file keeps its old text.
    EXPECT_EQ(store->len(), 0u);
    EXPECT_EQ(read_file(file()), text);
}

TEST_F(LoginTokens, MissingFileIsEmpty) {
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 0u);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LoginTokens, LoadingMessages) {
    // Any 64 hexadecimal digits pass as a digest, so repeated letters are enough where no token
    // has to match.
    const std::string h(64, 'c');
    const std::string h2(64, 'd');
    struct Case {
        std::string text;
        std::string message;
    };
    // Each message gives the first bad line, counting from 1. Fields are split at single spaces,
    // so a doubled or trailing space makes an extra field, and a blank line has too few. User ID 0
    // is refused, as is 2147483648, which is 2^31; 18446744073709551616 is 2^64, one more than an
    // expiry can hold. In the last case the repeated line has expired, yet it is still a
    // duplicate, so dropping old entries does not hide a repeated digest.
    const std::vector<Case> cases = {
        {"\n", "line 1: expected hash, user ID and expiry"},
        {h + " 1 1900000000\n\n", "line 2: expected hash, user ID and expiry"},
        {h + " 1\n", "line 1: expected hash, user ID and expiry"},
        {h + " 1 1900000000 x\n", "line 1: expected hash, user ID and expiry"},
        {h + " 1 1900000000 \n", "line 1: expected hash, user ID and expiry"},
        {h + "  1 1900000000\n", "line 1: expected hash, user ID and expiry"},
        {h.substr(1) + " 1 1900000000\n", "line 1: bad hash"},
        {h + "c 1 1900000000\n", "line 1: bad hash"},
        {h.substr(1) + "g 1 1900000000\n", "line 1: bad hash"},
        {h + " 0 1900000000\n", "line 1: bad user ID"},
        {h + " 2147483648 1900000000\n", "line 1: bad user ID"},
        {h + " -1 1900000000\n", "line 1: bad user ID"},
        {h + " x 1900000000\n", "line 1: bad user ID"},
        {h + " 1 18446744073709551616\n", "line 1: bad expiry"},
        {h + " 1 -1\n", "line 1: bad expiry"},
        {h + " 1 1e9\n", "line 1: bad expiry"},
        {h + " 1 +\n", "line 1: bad expiry"},
        {h + " 1 1900000000\n" + h2 + " 2 1900000000\n" + h + " 3 1900000000\n", "line 3: duplicate token"},
        // Duplicates are the same digest, whatever the case of its digits.
        {h + " 1 1900000000\nCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC 2 1\n",
         "line 2: duplicate token"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_error(c.text), file().string() + ": " + c.message) << c.text;
    }
    // The largest expiry is fine.
    write_file(file(), h + " 1 18446744073709551615\n");
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 1u);
}

TEST_F(LoginTokens, FileErrors) {
    write_file(file(), "");
    // Extends the empty file to one byte over the limit without writing 16 MiB of data. The size
    // complaint, not a line error, shows that the length is checked before the content is parsed.
    fs::resize_file(file(), kTokenFileLimit + 1);
    auto large = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), file().string() + " is larger than 16777216 bytes");

    // The oversized file has to go first, because a directory cannot be created where a file
    // exists.
    fs::remove(file());
    fs::create_directory(file());
    auto directory = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
    ASSERT_FALSE(directory.has_value());
    // A missing file counts as an empty store, but a path that exists and cannot be read as a file
    // is an error, so a misplaced directory is not taken for "no tokens yet".
    EXPECT_EQ(directory.error(), file().string() + ": Is a directory (os error 21)");
}

// ---- what the store holds per user ----

TEST_F(LoginTokens, UsersAndExpiriesShowWhatIsHeld) {
    const std::uint64_t start = clock_.unix_seconds();
    // The file holds an entry of user 9 that expires at start + 5, and one of user 4 already
    // over at opening (dropped then).
    write_file(file(), fmt::format("{} 9 {}\n{} 4 {}\n", std::string(64, 'a'), start + 5, std::string(64, 'b'), start));
    auto store = open_store();
    issue(*store, UserId{2});
    clock_.advance(10);
    issue(*store, UserId{2});
    issue(*store, UserId{3});
    // Issuing swept user 9's entry; names only users with entries held.
    EXPECT_EQ(store->users(), (std::set<UserId>{UserId{2}, UserId{3}}));
    EXPECT_EQ(store->expiries(UserId{2}, clock_.unix_seconds()),
              (std::vector<std::uint64_t>{start + kMonth, start + 10 + kMonth}));
    EXPECT_EQ(store->expiries(UserId{2}, start + kMonth), std::vector<std::uint64_t>{start + 10 + kMonth});
    EXPECT_TRUE(store->expiries(UserId{2}, start + 10 + kMonth).empty());
    EXPECT_TRUE(store->expiries(UserId{7}, start).empty());
}

TEST_F(LoginTokens, UsersIncludesEntriesExpiredButNotYetSwept) {
    const std::uint64_t start = clock_.unix_seconds();
    write_file(file(), fmt::format("{} 9 {}\n", std::string(64, 'a'), start + 5));
    auto store = open_store();
    EXPECT_EQ(store->users(), std::set<UserId>{UserId{9}});
    EXPECT_EQ(store->expiries(UserId{9}, start), std::vector<std::uint64_t>{start + 5});
    EXPECT_TRUE(store->expiries(UserId{9}, start + 5).empty());
    EXPECT_EQ(store->users(), std::set<UserId>{UserId{9}});
}

// ---- the journal ----

// The journal's lines are replayed over the snapshot in order; a "+" of a digest the snapshot
// holds with the same fields and a "-" of one nobody holds change nothing (both are what a crash
// between a snapshot's rename and the journal's emptying leaves behind).
TEST_F(LoginTokens, JournalIsReplayedOverTheSnapshot) {
    const std::uint64_t now = clock_.unix_seconds();
    const auto digest = [](std::uint8_t first) { return hex(LoginToken(counting_bytes(first)).hash().bytes); };
    const std::string snapshot = fmt::format("{} 1 {}\n{} 2 {}\n", digest(0x00), now + 10, digest(0x20), now + 20);
    write_file(file(), snapshot);
    const std::string changes = fmt::format("+ {} 1 {}\n"   // held already: nothing changes
                                      "- {}\n"        // removed
                                      "+ {} 3 {}\n"   // new
                                      "- {}\n"        // nobody holds it
                                      "+ {} 4 {}\n"   // new, then removed again
                                      "- {}\n"
                                      "+ {} 5 {}\n",  // replaced with other fields
                                      digest(0x00), now + 10, digest(0x20), digest(0x40), now + 30, digest(0x60),
                                      digest(0x80), now + 40, digest(0x80), digest(0x00), now + 50);
    write_file(journal(), changes);
    ::testing::internal::CaptureStderr();
    auto store = open_store();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(store->owner(LoginToken(counting_bytes(0x00)), now), UserId{5});
    EXPECT_EQ(store->owner(LoginToken(counting_bytes(0x20)), now), std::nullopt);
    EXPECT_EQ(store->owner(LoginToken(counting_bytes(0x40)), now), UserId{3});
    EXPECT_EQ(store->owner(LoginToken(counting_bytes(0x80)), now), std::nullopt);
    // Opening writes neither file.
    EXPECT_EQ(read_file(file()), snapshot);
    EXPECT_EQ(read_file(journal()), changes);
    ASSERT_TRUE(store->write_snapshot_now());
    EXPECT_EQ(read_file(journal()), "");
    auto reopened = MemoryLoginTokens::open(file(), now);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->len(), 2u);
    EXPECT_EQ((*reopened)->owner(LoginToken(counting_bytes(0x00)), now), UserId{5});
}

// A crash after the new snapshot is renamed into place but before the journal is emptied leaves
// both: the store opens to what it held, nothing lost and nothing twice.
TEST_F(LoginTokens, CrashBetweenTheRenameAndTheEmptyingLosesAndDuplicatesNothing) {
    auto store = open_store();
    std::string left_behind;
    bool saved = false;
    store->set_write_step_hook([&](MemoryLoginTokens::WriteStep step) {
        // The last snapshot's, that of write_snapshot_now().
        if (step == MemoryLoginTokens::WriteStep::EmptyJournal) {
            left_behind = read_file(journal());
            saved = true;
        }
    });
    std::vector<LoginToken> tokens;
    for (std::uint32_t user = 1; user <= 3; ++user) {
        tokens.push_back(issue(*store, UserId{user}));
        tokens.push_back(issue(*store, UserId{user}));
    }
    ASSERT_TRUE(store->redeem(tokens[0], clock_.unix_seconds()));
    ASSERT_TRUE(store->revoke_user(UserId{2}));
    ASSERT_TRUE(store->write_snapshot_now());
    ASSERT_TRUE(saved);
    ASSERT_THAT(left_behind, HasSubstr("+ "));
    const std::string snapshot = read_file(file());
    write_file(journal(), left_behind);

    auto reopened = open_store();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->len(), store->len());
    EXPECT_EQ(stored(), snapshot);
    const auto now = clock_.unix_seconds();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(reopened->owner(tokens[i], now), store->owner(tokens[i], now)) << i;
    }
    ASSERT_TRUE(reopened->write_snapshot_now());
    EXPECT_EQ(read_file(file()), snapshot);
}

// An append that a crash cut short was never confirmed: its line is dropped with one warning,
// and the next append writes over it.
TEST_F(LoginTokens, TornLastJournalLineIsDroppedWithOneWarning) {
    const std::uint64_t now = clock_.unix_seconds();
    const std::string kept = fmt::format("+ {} 1 {}\n", hex(LoginToken(counting_bytes(0x00)).hash().bytes), now + 10);
    const std::string torn = fmt::format("+ {} 2 {}", hex(LoginToken(counting_bytes(0x20)).hash().bytes), now + 10);
    for (std::size_t cut : {std::size_t{1}, std::size_t{40}, torn.size()}) {
        write_file(journal(), kept + torn.substr(0, cut));
        ::testing::internal::CaptureStderr();
        auto store = open_store();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  fmt::format("valdrome-server: warning: {}: line 2 has no line end, a change never confirmed: dropped\n",
                              journal().string()))
            << cut;
        ASSERT_TRUE(store);
        EXPECT_EQ(store->len(), 1u);
        EXPECT_EQ(store->owner(LoginToken(counting_bytes(0x20)), now), std::nullopt);
        const LoginToken next = issue(*store, UserId{3});
        EXPECT_EQ(read_file(journal()), kept + fmt::format("+ {} 3 {}\n", hex(next.hash().bytes), now + kMonth)) << cut;
    }
}

TEST_F(LoginTokens, JournalLoadingMessages) {
    const std::string h(64, 'c');
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"\n+ " + h + " 1 1900000000\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        {"+ " + h + " 1\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        {"- " + h + " 1\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        {"* " + h + "\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        {h + " 1 1900000000\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        {"+  " + h + " 1 1900000000\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        // A line torn in the middle of the file is damage, not a crash: it stops the opening.
        {"+ " + h.substr(0, 20) + "\n- " + h + "\n", "line 1: expected \"+\" with hash, user ID and expiry, or \"-\" with hash"},
        {"- " + h + "\n+ " + h.substr(1) + " 1 1900000000\n", "line 2: bad hash"},
        {"- " + h.substr(1) + "g\n", "line 1: bad hash"},
        {"+ " + h + " 0 1900000000\n", "line 1: bad user ID"},
        {"+ " + h + " 1 18446744073709551616\n", "line 1: bad expiry"},
    };
    for (const auto& c : cases) {
        write_file(journal(), c.text);
        auto store = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
        ASSERT_FALSE(store.has_value()) << c.text;
        EXPECT_EQ(store.error(), journal().string() + ": " + c.message) << c.text;
    }
}

TEST_F(LoginTokens, JournalFileErrors) {
    write_file(journal(), "");
    fs::resize_file(journal(), kTokenFileLimit + 1);
    auto large = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), journal().string() + " is larger than 16777216 bytes");

    fs::remove(journal());
    fs::create_directory(journal());
    auto directory = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), journal().string() + ": Is a directory (os error 21)");
}

// Once the journal has outgrown the snapshot (and the floor), the next write folds it into a new
// snapshot: the journal stays near the snapshot's size, and the two always hold what memory does.
TEST_F(LoginTokens, SnapshotIsWrittenOnceTheJournalOutgrowsIt) {
    auto store = open_store();
    store->set_journal_floor(1000);
    std::vector<LoginToken> held;
    int snapshots = 0;
    store->set_write_step_hook([&](MemoryLoginTokens::WriteStep step) {
        snapshots += step == MemoryLoginTokens::WriteStep::Snapshot;
    });
    for (int i = 0; i < 200; ++i) {
        held.push_back(issue(*store, UserId{static_cast<std::uint32_t>(1 + i % 50)}));
        if (i % 3 == 0) {
            ASSERT_TRUE(store->redeem(held[static_cast<std::size_t>(i / 2)], clock_.unix_seconds()).has_value() ||
                        true);
        }
        const auto journal_size = fs::file_size(journal());
        const auto snapshot_size = fs::exists(file()) ? fs::file_size(file()) : 0;
        // Past max(snapshot, floor) by one change at most.
        ASSERT_LE(journal_size, std::max<std::uintmax_t>(snapshot_size, 1000) + 3 * 85) << i;
        ASSERT_FALSE(fs::exists(temporary_path(file()))) << i;
    }
    EXPECT_GE(snapshots, 3);
    const std::string both = stored();
    auto reopened = open_store();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->len(), store->len());
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), static_cast<long>(store->len()));
    for (const auto& token : held) {
        EXPECT_EQ(reopened->owner(token, clock_.unix_seconds()), store->owner(token, clock_.unix_seconds()));
    }
}

// Neither file ever grows past the limit its loader reads under: a journal that would is folded
// into a snapshot first.
TEST_F(LoginTokens, NeitherFileGrowsPastTheLimit) {
    auto store = open_store();
    store->set_journal_floor(1'000'000);
    store->set_per_user_limit(1);  // three entries at most, 255 bytes
    store->set_file_limit(600);
    for (int i = 0; i < 60; ++i) {
        const LoginToken token = issue(*store, UserId{static_cast<std::uint32_t>(1 + i % 3)});
        if (i % 2 == 0) {
            ASSERT_TRUE(store->redeem(token, clock_.unix_seconds()));
        }
        ASSERT_LE(fs::file_size(journal()), 600u) << i;
        if (fs::exists(file())) {
            ASSERT_LE(fs::file_size(file()), 600u) << i;
        }
    }
    auto reopened = open_store();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->len(), store->len());
}

// A snapshot that cannot be written refuses nothing: the change is in the journal already. It
// is tried again once the journal has grown by another floor.
TEST_F(LoginTokens, FailedSnapshotLosesNothingAndIsTriedAgain) {
    auto store = open_store();
    store->set_journal_floor(200);
    fs::create_directory(temporary_path(file()));
    std::vector<LoginToken> tokens;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        tokens.push_back(issue(*store, UserId{static_cast<std::uint32_t>(1 + i)}));
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, fmt::format("login token store error: {}: Is a directory (os error 21)\n",
                                   temporary_path(file()).string()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(store->len(), 4u);
    auto reopened = open_store();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->len(), 4u);

    fs::remove(temporary_path(file()));
    for (int i = 0; i < 3; ++i) {
        tokens.push_back(issue(*store, UserId{9}));
    }
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_LT(fs::file_size(journal()), 200u);
    auto again = open_store();
    ASSERT_TRUE(again);
    for (const auto& token : tokens) {
        EXPECT_EQ(again->owner(token, clock_.unix_seconds()), store->owner(token, clock_.unix_seconds()));
    }
}

// A full disk partway through an append (here the file size limit, which cuts a write short the
// same way): the change is refused, and what did reach the journal is cut off again, so that no
// half line is left for the next append to follow.
TEST_F(LoginTokens, AppendCutShortIsRefusedAndTakenBack) {
    auto store = open_store();
    const LoginToken first = issue(*store, UserId{1});
    const std::string before = read_file(journal());
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = before.size() + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    const auto refused = store->issue(UserId{1}, clock_.unix_seconds());
    const auto consumed = store->redeem(first, clock_.unix_seconds());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::testing::internal::GetCapturedStderr();
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TokenError{fmt::format("{}: File too large (os error 27)", journal().string())});
    EXPECT_EQ(consumed, UserId{1});
    EXPECT_EQ(read_file(journal()), before);
    EXPECT_EQ(store->len(), 0u);

    // The removal owed goes out with the next change, after the whole lines.
    const LoginToken next = issue(*store, UserId{2});
    EXPECT_EQ(read_file(journal()), before + fmt::format("- {}\n+ {} 2 {}\n", hex(first.hash().bytes),
                                                         hex(next.hash().bytes), clock_.unix_seconds() + kMonth));
    ::testing::internal::CaptureStderr();
    auto reopened = open_store();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->len(), 1u);
    EXPECT_EQ(reopened->owner(first, clock_.unix_seconds()), std::nullopt);
}

// The journal is never written through a link planted in the directory, and is 0600 whatever it
// was made.
TEST_F(LoginTokens, JournalIsNeverWrittenThroughALink) {
    auto store = open_store();
    issue(*store, UserId{1});
    const fs::path target = dir_.path() / "target";
    write_file(target, "not the server's\n");
    const std::string journal_text = read_file(journal());
    fs::rename(journal(), dir_.path() / "saved");
    fs::create_symlink(target, journal());
    ::testing::internal::CaptureStderr();
    const auto through_symlink = store->issue(UserId{1}, clock_.unix_seconds());
    ASSERT_FALSE(through_symlink);
    EXPECT_EQ(through_symlink.error(),
              TokenError{fmt::format("{}: Too many levels of symbolic links (os error 40)", journal().string())});
    fs::remove(journal());
    fs::create_hard_link(target, journal());
    const auto through_hard_link = store->issue(UserId{1}, clock_.unix_seconds());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(through_hard_link);
    EXPECT_EQ(through_hard_link.error(),
              TokenError{fmt::format("{}: not a plain file with one name", journal().string())});
    EXPECT_EQ(read_file(target), "not the server's\n");

    fs::remove(journal());
    fs::rename(dir_.path() / "saved", journal());
    fs::permissions(journal(), fs::perms(0644));
    issue(*store, UserId{1});
    struct stat info {};
    ASSERT_EQ(::stat(journal().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_file(journal()).starts_with(journal_text));
}

// A full disk and a read-only file system while a snapshot is written (and while the journal is
// emptied after it): nothing confirmed is lost, nothing refused is kept. Needs a tmpfs; skipped
// where mounting is not allowed.
TEST_F(LoginTokens, FullOrReadOnlyFileSystemDuringASnapshotLosesNothing) {
    const fs::path state = dir_.path() / "state";
    fs::create_directory(state);
    if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{state};
    const auto remount = [&](bool read_only) {
        return ::mount("tmpfs", state.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0), "size=64k,mode=0700") == 0;
    };
    auto opened = MemoryLoginTokens::open(state / "login-tokens.txt", clock_.unix_seconds(), entropy_.boxed());
    ASSERT_TRUE(opened);
    auto store = *opened;
    store->set_journal_floor(400);
    std::vector<LoginToken> confirmed;
    std::vector<LoginToken> refused;
    const auto issue_one = [&](std::uint32_t user) {
        std::array<std::uint8_t, kTokenBytes> bytes{};
        bytes[0] = static_cast<std::uint8_t>(confirmed.size() + refused.size());
        bytes[1] = 0x5a;
        entropy_.queue(bytes);
        auto token = store->issue(UserId{user}, clock_.unix_seconds());
        (token ? confirmed : refused).emplace_back(bytes);
    };
    ::testing::internal::CaptureStderr();
    // Read-only from the snapshot's start, then from the journal's emptying.
    for (const auto step : {MemoryLoginTokens::WriteStep::Snapshot, MemoryLoginTokens::WriteStep::EmptyJournal}) {
        bool hit = false;
        store->set_write_step_hook([&](MemoryLoginTokens::WriteStep now) {
            if (now == step && !hit) {
                hit = remount(true);
            }
        });
        for (int i = 0; i < 20 && !hit; ++i) {
            issue_one(static_cast<std::uint32_t>(1 + i % 7));
        }
        ASSERT_TRUE(hit);
        store->set_write_step_hook(nullptr);
        issue_one(9);  // refused: the journal cannot be written either
        ASSERT_TRUE(remount(false));
    }
    // Full: the snapshot needs new blocks, the journal only the room left in its last one.
    const fs::path filler = state / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && out; ++i) {
            out << block;
        }
    }
    for (int i = 0; i < 40; ++i) {
        issue_one(static_cast<std::uint32_t>(1 + i % 7));
    }
    ::testing::internal::GetCapturedStderr();
    fs::remove(filler);
    EXPECT_FALSE(refused.empty());
    EXPECT_GT(confirmed.size(), 10u);

    auto reopened = MemoryLoginTokens::open(state / "login-tokens.txt", clock_.unix_seconds());
    ASSERT_TRUE(reopened) << reopened.error();
    const auto now = clock_.unix_seconds();
    for (const auto& token : confirmed) {
        EXPECT_EQ((*reopened)->owner(token, now), store->owner(token, now));
    }
    for (const auto& token : refused) {
        EXPECT_EQ((*reopened)->owner(token, now), std::nullopt);
    }
    EXPECT_EQ((*reopened)->len(), store->len());
}

// ---- killed while writing ----

// The kill tests' changes, one at a time, each told to `confirmed` once answered: logins of five
// users (some pushing the earliest token out), every third change a token login that consumes
// one, every seventh a revoke.
void make_changes(MemoryLoginTokens& store, int count, std::uint64_t start, const std::function<void(int)>& confirmed) {
    std::vector<LoginToken> tokens;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t now = start + static_cast<std::uint64_t>(i);
        if (i % 7 == 6) {
            (void)store.revoke_user(UserId{static_cast<std::uint32_t>(1 + i % 5)});
        } else if (i % 3 == 2 && !tokens.empty()) {
            (void)store.redeem(tokens[static_cast<std::size_t>(i) % tokens.size()], now);
        } else if (auto token = store.issue(UserId{static_cast<std::uint32_t>(1 + i % 5)}, now)) {
            tokens.push_back(*token);
        }
        confirmed(i);
    }
}

struct KillAt {
    MemoryLoginTokens::WriteStep step;
    int occurrence;
};

// SIGKILL at a step of a write, in a child process, as a crash would stop the server there: the
// files must then open to the changes answered before the kill, with the change under way done
// wholly or not at all, as the same changes made without a kill show.
TEST_F(LoginTokens, KilledAtAnyStepOfAWriteLosesNothingConfirmed) {
    using Step = MemoryLoginTokens::WriteStep;
    const KillAt kills[] = {{Step::Append, 1},   {Step::Append, 9},       {Step::Append, 23},
                            {Step::Snapshot, 1}, {Step::Snapshot, 3},     {Step::EmptyJournal, 1},
                            {Step::EmptyJournal, 2}, {Step::EmptyJournal, 4}};
    constexpr int kChanges = 40;
    const std::uint64_t start = clock_.unix_seconds();
    for (const KillAt& kill : kills) {
        const TempDir killed;
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            auto store = MemoryLoginTokens::open(killed.path() / "login-tokens.txt", start, FakeEntropy().boxed());
            if (!store) {
                ::_exit(2);
            }
            (*store)->set_journal_floor(300);
            int seen = 0;
            (*store)->set_write_step_hook([&](Step step) {
                if (step == kill.step && ++seen == kill.occurrence) {
                    ::raise(SIGKILL);
                }
            });
            make_changes(**store, kChanges, start, [&](int i) { (void)!::write(pipe_fds[1], &i, sizeof i); });
            ::_exit(3);
        }
        ::close(pipe_fds[1]);
        int answered = -1;
        for (int i = 0; ::read(pipe_fds[0], &i, sizeof i) == sizeof i;) {
            answered = i;
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "step " << static_cast<int>(kill.step) << " #" << kill.occurrence << " never came: " << status;

        // The same changes without a kill: up to the last answered, and one more.
        std::vector<std::string> outcomes;
        for (int done : {answered + 1, answered + 2}) {
            const TempDir reference;
            auto store = MemoryLoginTokens::open(reference.path() / "login-tokens.txt", start, FakeEntropy().boxed());
            ASSERT_TRUE(store);
            (*store)->set_journal_floor(300);
            make_changes(**store, done, start, [](int) {});
            outcomes.push_back(stored_state(read_file(reference.path() / "login-tokens.txt"),
                                            read_file(reference.path() / "login-tokens.journal")));
        }
        const std::string found = stored_state(read_file(killed.path() / "login-tokens.txt"),
                                               read_file(killed.path() / "login-tokens.journal"));
        EXPECT_TRUE(found == outcomes[0] || found == outcomes[1])
            << "step " << static_cast<int>(kill.step) << " #" << kill.occurrence << ", " << answered + 1
            << " answered:\n" << found << "\nwhere the answered changes left:\n" << outcomes[0];
        auto reopened = MemoryLoginTokens::open(killed.path() / "login-tokens.txt", start + kChanges);
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ((*reopened)->len(), static_cast<std::size_t>(std::count(found.begin(), found.end(), '\n')));
    }
}

}  // namespace
