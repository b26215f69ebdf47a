#include "login_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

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
#include <sstream>

#include "clock.hpp"
#include "private_file.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// BLAKE2s-256 of the 32 bytes 00 01 ... 1f (RFC 7693 reference known answers).
constexpr const char* kDigestOfCounting = "05825607d7fdf2d82ef4c3c8c2aea961ad98d60edff7d018983e21204c0d93d1";
constexpr std::uint64_t kMonth = 2592000;

std::array<std::uint8_t, kTokenBytes> counting_bytes(std::uint8_t first = 0) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using testing_support::TempDir;

class LoginTokens : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "login-tokens.txt"; }

    std::shared_ptr<MemoryLoginTokens> open_store() {
        auto store = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
        EXPECT_TRUE(store.has_value()) << store.error();
        return store ? *store : nullptr;
    }

    std::string open_error(std::string_view text) {
        write_file(file(), text);
        auto store = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
        EXPECT_FALSE(store.has_value()) << "opened: " << text;
        return store ? std::string() : store.error();
    }

    LoginToken issue(MemoryLoginTokens& store, UserId user) {
        auto token = store.issue(user, clock_.unix_seconds());
        EXPECT_TRUE(token.has_value()) << token.error().to_string();
        return token ? *token : LoginToken(counting_bytes(0xEE));
    }

    // Saves fail while the temporary path is a directory, which holds even for root.
    void break_saves() { fs::create_directory(temporary_path(file())); }
    void mend_saves() { fs::remove(temporary_path(file())); }
    std::string save_error() const {
        return fmt::format("{}: Is a directory (os error 21)", temporary_path(file()).string());
    }

    TempDir dir_;
    FakeEntropy entropy_;
    FakeWallClock clock_{1'800'000'000};
};

// ---- text forms and digests ----

TEST(TokenText, HexIsLowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex(bytes), "000fa0ff5c");
    EXPECT_EQ(hex({}), "");
    EXPECT_EQ(hex(counting_bytes()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(TokenText, FromHexTakesExactly64DigitsOfEitherCase) {
    const std::string lower = hex(counting_bytes(0xE0));
    std::string upper = lower;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(LoginToken::from_hex(lower).has_value());
    EXPECT_EQ(*LoginToken::from_hex(lower), LoginToken(counting_bytes(0xE0)));
    EXPECT_EQ(*LoginToken::from_hex(upper), LoginToken(counting_bytes(0xE0)));
    EXPECT_EQ(hex(LoginToken::from_hex(upper)->bytes()), lower);
    for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(),
                                   lower.substr(2) + " 0"}) {
        EXPECT_FALSE(LoginToken::from_hex(bad).has_value()) << bad;
        EXPECT_FALSE(TokenHash::from_hex(bad).has_value()) << bad;
    }
    EXPECT_EQ(TokenHash::from_hex(upper)->bytes, counting_bytes(0xE0));
}

TEST(TokenText, HashIsBlake2s256OfTheBytes) {
    EXPECT_EQ(hex(LoginToken(counting_bytes()).hash().bytes), kDigestOfCounting);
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
    const std::string text = read_file(file());
    EXPECT_EQ(text, fmt::format("{} 7 {}\n", kDigestOfCounting, clock_.unix_seconds() + kMonth));
    EXPECT_THAT(text, Not(HasSubstr(hex(bytes))));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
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
    EXPECT_EQ(read_file(file()), "");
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
    EXPECT_THAT(read_file(file()), Not(HasSubstr(hex(token.hash().bytes))));
    EXPECT_THAT(read_file(file()), HasSubstr(hex(other.hash().bytes)));
}

TEST_F(LoginTokens, FifthTokenOfAUserEvictsTheEarliest) {
    auto store = open_store();
    std::vector<LoginToken> tokens;
    const LoginToken bystander = issue(*store, UserId{9});
    for (int i = 0; i < 5; ++i) {
        tokens.push_back(issue(*store, UserId{1}));
        clock_.advance(10);
    }
    const std::uint64_t now = clock_.unix_seconds();
    EXPECT_EQ(store->owner(tokens[0], now), std::nullopt);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(store->owner(tokens[i], now), UserId{1}) << i;
    }
    EXPECT_EQ(store->owner(bystander, now), UserId{9});
    EXPECT_EQ(store->len(), 5u);
}

TEST_F(LoginTokens, EqualExpiriesEvictTheEarlierIssued) {
    auto store = open_store();
    std::vector<LoginToken> tokens;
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
    store->set_lifetime(MemoryLoginTokens::kSessionLifetime);
    store->set_per_user_limit(MemoryLoginTokens::kSessionsPerUser);
    const std::uint64_t start = clock_.unix_seconds();
    std::vector<LoginToken> tokens;
    for (int i = 0; i < 9; ++i) {
        tokens.push_back(issue(*store, UserId{5}));
        clock_.advance(1);
    }
    const std::uint64_t now = clock_.unix_seconds();
    EXPECT_EQ(store->owner(tokens[0], now), std::nullopt);
    for (int i = 1; i < 9; ++i) {
        EXPECT_EQ(store->owner(tokens[i], now), UserId{5}) << i;
    }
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
    EXPECT_EQ(read_file(file()), fmt::format("{} 3 {}\n", hex(fresh.hash().bytes), clock_.unix_seconds() + kMonth));
}

TEST_F(LoginTokens, ExpiryIsCappedAtTheLargestTime) {
    auto store = open_store();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    clock_.set(max - 10);
    const LoginToken token = issue(*store, UserId{1});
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
    EXPECT_EQ(read_file(file()), fmt::format("{} 2 {}\n", hex(c.hash().bytes), now + kMonth));
    EXPECT_TRUE(store->revoke_user(UserId{8}).has_value());
}

TEST_F(LoginTokens, LinesAreSortedByDigest) {
    auto store = open_store();
    for (std::uint32_t user = 1; user <= 6; ++user) {
        issue(*store, UserId{user});
    }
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
    const std::string before = read_file(file());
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
    EXPECT_EQ(read_file(file()), before);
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
    EXPECT_THAT(read_file(file()), HasSubstr(digest));

    // The removal is still owed to the file: the next change writes it, even one that changes
    // nothing in memory.
    mend_saves();
    EXPECT_EQ(store->redeem(LoginToken(counting_bytes(0x40)), clock_.unix_seconds()), std::nullopt);
    EXPECT_THAT(read_file(file()), Not(HasSubstr(digest)));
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
    EXPECT_TRUE(store->revoke_user(UserId{4}));
    EXPECT_FALSE(fs::exists(file()));
}

// A file the loader would refuse is never written: the change fails as on a full disk.
TEST_F(LoginTokens, SaveOverTheFileLimitIsRefusedAndUndone) {
    auto store = open_store();
    const LoginToken first = issue(*store, UserId{1});
    const LoginToken second = issue(*store, UserId{2});
    const std::string before = read_file(file());
    store->set_file_limit(before.size() + 10);
    const auto bytes = counting_bytes(0x90);
    entropy_.queue(bytes);
    ::testing::internal::CaptureStderr();
    const auto refused = store->issue(UserId{3}, clock_.unix_seconds());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              TokenError{fmt::format("{}: would be larger than {} bytes", file().string(), before.size() + 10)});
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(store->len(), 2u);
    EXPECT_EQ(store->owner(LoginToken(bytes), clock_.unix_seconds()), std::nullopt);
    // A change that keeps the file within the limit still goes through.
    EXPECT_EQ(store->redeem(first, clock_.unix_seconds()), UserId{1});
    EXPECT_TRUE(issue(*store, UserId{3}).bytes().size() == kTokenBytes);
    EXPECT_EQ(store->owner(second, clock_.unix_seconds()), UserId{2});
    EXPECT_LE(read_file(file()).size(), before.size() + 10);
}

// Holds the store's first write until released, so that a test can queue changes behind it;
// counts the writes, and runs `on_second` at the start of the second.
class HeldWrites {
public:
    explicit HeldWrites(MemoryLoginTokens& store, std::function<void()> on_second = {}) : store_(store) {
        store.set_before_write([this, on_second] {
            std::unique_lock lock(mutex_);
            if (++writes_ == 2 && on_second) {
                on_second();
            }
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        });
    }
    ~HeldWrites() {
        release();
        store_.set_before_write(nullptr);
    }
    bool wait_for_first() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_ >= 1; });
    }
    // Waits until `count` changes are queued behind the held write.
    bool wait_for_queued(std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (store_.queued() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return store_.queued() == count;
    }
    void release() {
        {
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
    mutable std::mutex mutex_;
    std::condition_variable changed_;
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
    const std::string text = read_file(file());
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
    ASSERT_TRUE(held.wait_for_first());
    auto pushing = std::async(std::launch::async, [&] { return store->issue(UserId{1}, clock_.unix_seconds()); });
    auto redeeming = std::async(std::launch::async, [&] { return store->redeem(consumed, clock_.unix_seconds()); });
    auto revoking = std::async(std::launch::async, [&] { return store->revoke_user(UserId{3}); });
    ASSERT_TRUE(held.wait_for_queued(3));
    ::testing::internal::CaptureStderr();
    held.release();
    const auto fourth = first.get();
    const auto pushed = pushing.get();
    const auto redeemed = redeeming.get();
    const auto revoke = revoking.get();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "login token store error: " + save_error() + "\n");
    ASSERT_TRUE(fourth) << "the first write worked";
    EXPECT_EQ(pushed, std::unexpected(TokenError{save_error()}));
    EXPECT_EQ(redeemed, UserId{2});
    EXPECT_EQ(revoke, std::unexpected(TokenError{save_error()}));
    const auto now = clock_.unix_seconds();
    for (const auto& token : full) {
        EXPECT_EQ(store->owner(token, now), UserId{1});
    }
    EXPECT_EQ(store->owner(consumed, now), std::nullopt);
    EXPECT_EQ(store->owner(revoked, now), std::nullopt);
    EXPECT_EQ(store->owner(*fourth, now), UserId{4});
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

    // The next save writes lower-case digests, plain numbers, and drops what was expired.
    ASSERT_TRUE(store->revoke_user(UserId{12}).has_value());
    EXPECT_EQ(read_file(file()), fmt::format("{} 13 {}\n", hex(LoginToken(counting_bytes(0x20)).hash().bytes), now + 100));
}

TEST_F(LoginTokens, AllExpiredLoadsEmptyAndLeavesTheFile) {
    const std::string text = fmt::format("{} 1 {}\n", std::string(64, 'b'), clock_.unix_seconds() - 5);
    write_file(file(), text);
    auto store = open_store();
    ASSERT_TRUE(store);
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
    const std::string h(64, 'c');
    const std::string h2(64, 'd');
    struct Case {
        std::string text;
        std::string message;
    };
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
    fs::resize_file(file(), kTokenFileLimit + 1);
    auto large = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), file().string() + " is larger than 16777216 bytes");

    fs::remove(file());
    fs::create_directory(file());
    auto directory = MemoryLoginTokens::open(file(), clock_.unix_seconds(), entropy_.boxed());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), file().string() + ": Is a directory (os error 21)");
}

}  // namespace
