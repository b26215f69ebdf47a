/*
 * Exercises subscription parsing, the endpoint policy and the file-backed store. The helpers
 * endpoint(n), sub(n) and sub_line(user, n) give the same numbered browser as a URL, as an object
 * and as a line of the file, so a test can change the store through objects and compare the file
 * on disk byte for byte. Store tests share a fixture with a temporary directory; it can reopen the
 * same path and can make saves fail on purpose, which shows both that failures roll back and that
 * needless writes are not attempted.
 */
#include "push/subscriptions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "push/base64url.hpp"
#include "testing/push_browser.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"

namespace push {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = testing_support::kBrowserPublic;
constexpr std::string_view kAuth = testing_support::kBrowserAuth;

using testing_support::read_text_file;
using testing_support::write_text_file;

// Single-digit numbers give endpoints of equal length, which the file limit test relies on.
std::string endpoint(int n) { return fmt::format("https://fcm.googleapis.com/fcm/send/browser-{}", n); }

// All numbered browsers share one key and one secret, so two of them differ only in their
// endpoint. EXPECT is used because ASSERT cannot stand in a function that returns a value.
Subscription sub(int n) {
    auto parsed = Subscription::parse_stored(endpoint(n), kKey, kAuth);
    EXPECT_TRUE(parsed);
    return *parsed;
}

// Spells the line out by hand instead of calling render_push_file, so comparing it with the file
// checks the format itself.
std::string sub_line(int user, int n) { return fmt::format("sub {} {} {} {}\n", user, endpoint(n), kKey, kAuth); }

// The result is still well-formed base64url of the same length, so a refusal must come from the
// check on the bytes. The index must lie inside the decoded key.
std::string with_byte_flipped(std::string_view key_text, std::size_t at) {
    auto bytes = *base64url_decode(key_text);
    bytes[at] ^= 0x01;
    return base64url_encode(bytes);
}

TEST(SubscriptionParse, AcceptsKeysWithOrWithoutPadding) {
    const auto plain = Subscription::parse_stored(endpoint(1), kKey, kAuth);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->p256dh_text(), kKey);
    EXPECT_EQ(plain->auth_text(), kAuth);
    // One "=" and two "=" are what standard padding adds to 87 and 22 characters, to reach
    // multiples of four.
    const auto padded = Subscription::parse_stored(endpoint(1), std::string(kKey) + "=", std::string(kAuth) + "==");
    EXPECT_EQ(padded, plain);
    // Padding counts towards the 128 characters a key text may have.
    EXPECT_EQ(Subscription::parse_stored(endpoint(1), std::string(kKey) + std::string(41, '='), kAuth), plain);
    // 22 characters of secret and 106 of padding make exactly 128, as 87 and 41 do for the key
    // above.
    EXPECT_EQ(Subscription::parse_stored(endpoint(1), kKey, std::string(kAuth) + std::string(106, '=')), plain);
}

TEST(SubscriptionParse, RefusesBadEndpointsKeysAndSecrets) {
    // Used for keys with the right leading byte 4 but 64 or 66 bytes instead of 65, so that only
    // the length is wrong.
    const auto bytes_of = [](std::size_t n, std::uint8_t first) {
        std::vector<std::uint8_t> bytes(n, 0x11);
        bytes[0] = first;
        return base64url_encode(bytes);
    };
    // Byte 64 is the last of the 65, the low end of the Y coordinate. X stays the same, so the
    // point leaves the curve.
    const std::string off_curve = with_byte_flipped(kKey, 64);
    // Everything but the leading byte is kept; an uncompressed point has to start with 0x04.
    std::string not_04 = base64url_encode([&] {
        auto b = *base64url_decode(kKey);
        b[0] = 0x05;
        return b;
    }());
    // Each row spoils one of the three inputs and leaves the others good, so the error shows which
    // check refused it. The lengths sit just past the limits: 27 characters of URL plus 998 make
    // 1025, and 87 + 42 and 22 + 107 both make 129. A "C" in first place turns the leading byte
    // 0x04 into 0x08, and "+" and "/" belong to the standard base64 alphabet, not the URL one.
    const struct {
        std::string endpoint;
        std::string key;
        std::string auth;
        SubscriptionError error;
    } cases[] = {
        {"", std::string(kKey), std::string(kAuth), SubscriptionError::UnknownEndpoint},
        {"https://fcm.googleapis.com/a b", std::string(kKey), std::string(kAuth), SubscriptionError::UnknownEndpoint},
        {"https://fcm.googleapis.com/\x7f", std::string(kKey), std::string(kAuth), SubscriptionError::UnknownEndpoint},
        {"https://fcm.googleapis.com/\xc3\xa9", std::string(kKey), std::string(kAuth), SubscriptionError::UnknownEndpoint},
        {"https://fcm.googleapis.com/" + std::string(998, 'x'), std::string(kKey), std::string(kAuth),
         SubscriptionError::UnknownEndpoint},
        {endpoint(1), off_curve, std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), not_04, std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), bytes_of(64, 4), std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), bytes_of(66, 4), std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), std::string(kKey).substr(0, 86), std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), std::string(kKey) + std::string(42, '='), std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), "C" + std::string(kKey).substr(1), std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), std::string(kKey).replace(5, 1, "+"), std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), "", std::string(kAuth), SubscriptionError::BadP256dh},
        {endpoint(1), std::string(kKey), base64url_encode(std::vector<std::uint8_t>(15, 1)), SubscriptionError::BadAuth},
        {endpoint(1), std::string(kKey), base64url_encode(std::vector<std::uint8_t>(17, 1)), SubscriptionError::BadAuth},
        {endpoint(1), std::string(kKey), std::string(kAuth) + std::string(107, '='), SubscriptionError::BadAuth},
        {endpoint(1), std::string(kKey), "BTBZMqHH6r4Tts7J/aSIgg", SubscriptionError::BadAuth},
        {endpoint(1), std::string(kKey), "", SubscriptionError::BadAuth},
    };
    for (const auto& c : cases) {
        // The endpoint is cut to 60 characters in the message because one row is over a thousand
        // long.
        EXPECT_EQ(Subscription::parse_stored(c.endpoint, c.key, c.auth), std::unexpected(c.error))
            << c.endpoint.substr(0, 60) << " " << c.key << " " << c.auth;
    }
    // 1024 bytes is the longest endpoint.
    EXPECT_TRUE(Subscription::parse_stored("https://fcm.googleapis.com/" + std::string(997, 'x'), kKey, kAuth));
}

// Formatting goes through the fmt formatter, the same way parse_push_file puts these texts into
// its line errors.
TEST(SubscriptionParse, ErrorTexts) {
    EXPECT_EQ(fmt::format("{}", SubscriptionError::UnknownEndpoint), "endpoint is not a known push service");
    EXPECT_EQ(fmt::format("{}", SubscriptionError::BadP256dh), "bad p256dh key");
    EXPECT_EQ(fmt::format("{}", SubscriptionError::BadAuth), "bad auth secret");
    EXPECT_EQ(PushStoreError{"x"}.to_string(), "push subscription store error: x");
}

TEST(SubscriptionHost, TheParsedHostOrAQuestionMark) {
    EXPECT_EQ(sub(1).host(), "fcm.googleapis.com");
    // The endpoint is overwritten directly, but parse_stored would take this text too, since it
    // checks only the bytes; host() therefore has to cope with it.
    auto odd = sub(1);
    odd.endpoint = "not-a-url";
    EXPECT_EQ(odd.host(), "?");
    // Looks like a URL, yet the backslash keeps it from parsing.
    odd.endpoint = "https://a\\@b/";
    EXPECT_EQ(odd.host(), "?");
}

TEST(EndpointPolicy, AllowsThePushServicesOverHttpsWithTheHostAlone) {
    const EndpointPolicy policy;
    // After the host may come a path, a query or nothing. The Firebase host is matched exactly,
    // while the other three services are reached through a subdomain.
    for (std::string_view allowed : {
             "https://fcm.googleapis.com/fcm/send/abc:def",
             "https://fcm.googleapis.com",
             "https://fcm.googleapis.com?x=1",
             "https://updates.push.services.mozilla.com/wpush/v2/gAAAA",
             "https://web.push.apple.com/QGuQyavXutnMH5kbZ2",
             "https://wns2-par02p.notify.windows.com/w/?token=BQYAAA",
         }) {
        EXPECT_TRUE(policy.allows(allowed)) << allowed;
    }
}

// An entry may fail in the URL parser or in the scheme, authority or host rule; the test asks only
// that the policy says no.
TEST(EndpointPolicy, RefusesEverythingElse) {
    const EndpointPolicy policy;
    for (std::string_view refused : {
             "",
             "http://fcm.googleapis.com/fcm/send/x",            // not https
             "HTTPS://fcm.googleapis.com/fcm/send/x",           // the scheme as browsers never write it
             "https://fcm.googleapis.com:443/fcm/send/x",       // a port, even the default
             "https://fcm.googleapis.com:8443/fcm/send/x",
             "https://fcm.googleapis.com:/fcm/send/x",
             "https://user@fcm.googleapis.com/fcm/send/x",      // user information
             "https://@fcm.googleapis.com/fcm/send/x",
             "https://u:p@fcm.googleapis.com/x",
             "https://fcm.googleapis.com;o@evil.example/x",
             "https://FCM.googleapis.com/fcm/send/x",           // upper case in the host
             "https://updates.push.services.Mozilla.com/x",
             "https://fcm.googleapis.com.evil.example/x",       // look-alikes
             "https://evilfcm.googleapis.com/x",
             "https://x.fcm.googleapis.com/x",
             "https://xpush.apple.com/x",
             "https://push.apple.com/x",                        // a domain entry itself
             "https://push.services.mozilla.com/x",
             "https://notify.windows.com/x",
             "https://web.push.apple.com./x",                   // trailing dot
             "https://%66cm.googleapis.com/x",                  // encoded host
             "https:/fcm.googleapis.com/x",                     // odd slashes
             "https:///fcm.googleapis.com/x",
             "https://fcm.googleapis.com\\@evil.example/x",     // backslash
             "https://fcm.googleapis.com/x\\y",
             "https://evil.example\\.fcm.googleapis.com/x",
             "https://142.250.180.10/fcm/send/x",
             "https://fcm.googleapis.com/a b",
             "fcm.googleapis.com/fcm/send/x",
         }) {
        EXPECT_FALSE(policy.allows(refused)) << refused;
    }
    // A default policy carries no test prefix, so https is its only scheme.
    EXPECT_FALSE(policy.has_test_prefix());
    EXPECT_EQ(policy.schemes(), std::vector<std::string>{"https"});
}

// A host that merely ends with a push service's name is no subdomain of it, whatever the
// length of what comes before: only a dot right before the name makes one.
TEST(EndpointPolicy, LookAlikesOfEveryLengthAreRefused) {
    const EndpointPolicy policy;
    for (const PushService& service : kPushServices) {
        // The short lengths matter for domain entries: "xpush.apple.com" has 15 characters and
        // fails the size test, while "xxpush.apple.com" has 16, passes it and is refused only
        // because no dot stands before the name.
        for (std::size_t length = 1; length <= 12; ++length) {
            for (const char filler : {'x', '-', '0'}) {
                const std::string front(length, filler);
                const std::string glued = front + std::string(service.name);
                EXPECT_FALSE(is_push_service_host(glued)) << glued;
                // Asked again through the whole policy, so that the URL parser is shown to hand
                // over the same host.
                EXPECT_FALSE(policy.allows("https://" + glued + "/x")) << glued;
                if (filler == '-') {
                    continue;  // a label may not start with a hyphen; the dotted host is not the point
                }
                const std::string dotted = front + "." + std::string(service.name);
                // With a real dot the answer depends on the entry: refused for the Firebase host,
                // which takes no subdomains, and accepted for the other three.
                EXPECT_EQ(is_push_service_host(dotted), service.subdomains) << dotted;
            }
        }
    }
    for (std::string_view glued : {"evilpush.apple.com", "xxnotify.windows.com", "apush.services.mozilla.com",
                                   "evil-push.apple.com", "xnotify.windows.com"}) {
        EXPECT_FALSE(is_push_service_host(glued)) << glued;
    }
}

TEST(EndpointPolicy, TestPrefixAllowsWhatStartsWithItAndParsesToItsAuthority) {
    const EndpointPolicy policy = EndpointPolicy{}.with_test_prefix("http://127.0.0.1:8055/push/");
    EXPECT_TRUE(policy.has_test_prefix());
    // The built-in scheme comes first, then the one the prefix brings.
    EXPECT_EQ(policy.schemes(), (std::vector<std::string>{"https", "http"}));
    EXPECT_TRUE(policy.allows("http://127.0.0.1:8055/push/abc"));
    EXPECT_TRUE(policy.allows("http://127.0.0.1:8055/push/"));
    // Same authority but another path, so the text comparison refuses it.
    EXPECT_FALSE(policy.allows("http://127.0.0.1:8055/other"));
    EXPECT_FALSE(policy.allows("http://127.0.0.1:8056/push/abc"));
    // Starts with the prefix as text, but the backslash keeps it from parsing, and an endpoint
    // that does not parse is never allowed.
    EXPECT_FALSE(policy.allows("http://127.0.0.1:8055/push/a\\b"));
    EXPECT_TRUE(policy.allows("https://fcm.googleapis.com/x"));  // the services stay allowed

    // A prefix counts only when it ends with "/" and is a URL.
    for (std::string_view prefix : {"", "http://127.0.0.1:8055/push", "not a url/", "http://u@127.0.0.1:8055/"}) {
        // The four prefixes fail for different reasons: empty, no final "/", not a URL, and user
        // information in the authority.
        const EndpointPolicy ignored = EndpointPolicy{}.with_test_prefix(std::string(prefix));
        EXPECT_FALSE(ignored.has_test_prefix()) << prefix;
        // The last prefix names this very host and port, so the refusal shows that nothing of an
        // ignored prefix is kept.
        EXPECT_FALSE(ignored.allows("http://127.0.0.1:8055/push/abc")) << prefix;
    }
}

// GoogleTest builds a new fixture for each test, so no test sees another's directory or file.
class PushStoreTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    // Must be declared after dir, since members are initialised in that order and the path is
    // built from it.
    fs::path path = dir / "push-subscriptions.txt";

    // Can be called again on the same path to see what a restart would load. The error text is
    // evaluated only when the expectation fails, so reading error() is valid there.
    std::shared_ptr<MemoryPushStore> open(std::uint64_t limit = kLargeStateFileLimit) {
        auto store = MemoryPushStore::open(path, limit);
        EXPECT_TRUE(store) << store.error().to_string();
        return store ? *store : nullptr;
    }
    // Writes the file first, as the store reads it only while opening.
    std::shared_ptr<MemoryPushStore> open_with(std::string_view text) {
        write_text_file(path, text);
        return open();
    }
    // Every later write fails: the writer's temporary path is taken by a directory.
    void break_writes() { fs::create_directory(temporary_path(path)); }
    // fs::remove deletes an empty directory as well as a file, which frees the temporary path
    // again.
    void mend_writes() { fs::remove(temporary_path(path)); }
};

TEST_F(PushStoreTest, AMissingFileIsAnEmptyStoreAndIsNotWrittenUntilAChange) {
    auto store = open();
    EXPECT_EQ(store->len(), 0u);
    EXPECT_TRUE(store->subscriptions(UserId{1}).empty());
    EXPECT_TRUE(store->enabled(UserId{1}));
    // Neither opening nor the reads above may create the file.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(store->add(UserId{1}, sub(1)));
    EXPECT_EQ(read_text_file(path), sub_line(1, 1));
    // The file holds the browsers' auth secrets, so only its owner may read or write it. The mask
    // 0777 strips the file type bits from the mode.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PushStoreTest, ANinthBrowserDropsTheOldest) {
    auto store = open();
    for (int n = 1; n <= 9; ++n) {
        ASSERT_TRUE(store->add(UserId{3}, sub(n)));
    }
    const auto list = store->subscriptions(UserId{3});
    ASSERT_EQ(list.size(), 8u);
    // Browser 1 was the oldest and gave way to browser 9; the rest keep their order.
    EXPECT_EQ(list.front(), sub(2));
    EXPECT_EQ(list.back(), sub(9));
    std::string expected;
    for (int n = 2; n <= 9; ++n) {
        expected += sub_line(3, n);
    }
    // The dropped browser must be gone from the file too, not only from memory.
    EXPECT_EQ(read_text_file(path), expected);
}

TEST_F(PushStoreTest, AnEndpointMovesToTheUserWhoAddsItAndReAddingGoesToTheEnd) {
    auto store = open();
    ASSERT_TRUE(store->add(UserId{1}, sub(1)));
    ASSERT_TRUE(store->add(UserId{1}, sub(2)));
    // User 2 takes browser 1 away from user 1, who keeps only browser 2.
    ASSERT_TRUE(store->add(UserId{2}, sub(1)));
    EXPECT_EQ(store->subscriptions(UserId{1}), std::vector{sub(2)});
    EXPECT_EQ(store->subscriptions(UserId{2}), std::vector{sub(1)});
    ASSERT_TRUE(store->add(UserId{2}, sub(3)));
    // User 2 holds browsers 1 and 3 by now; adding 1 again makes it the newest, so the order
    // becomes 3, 1.
    ASSERT_TRUE(store->add(UserId{2}, sub(1)));
    EXPECT_EQ(store->subscriptions(UserId{2}), (std::vector{sub(3), sub(1)}));
    EXPECT_EQ(read_text_file(path), sub_line(1, 2) + sub_line(2, 3) + sub_line(2, 1));
}

TEST_F(PushStoreTest, AChangeThatChangesNothingWritesNothing) {
    auto store = open();
    ASSERT_TRUE(store->add(UserId{1}, sub(1)));
    // From here on a save would fail, so each success below proves that none was tried.
    break_writes();
    // The endpoint is removed and appended again, but as it is the user's only browser the list
    // ends up equal. With two browsers the order could change and a write would follow.
    EXPECT_TRUE(store->add(UserId{1}, sub(1)));
    // Comparing with false demands a value: a failed save would hold an error and not compare
    // equal.
    EXPECT_EQ(store->remove(UserId{1}, endpoint(2)), false);
    EXPECT_EQ(store->remove(UserId{9}, endpoint(1)), false);
    EXPECT_TRUE(store->set_enabled(UserId{1}, true));
    // The user has no entry, and the call must succeed without creating one.
    EXPECT_TRUE(store->remove_all(UserId{9}));
    EXPECT_EQ(read_text_file(path), sub_line(1, 1));
}

TEST_F(PushStoreTest, OffStaysWhenTheBrowsersGoAndOnWithoutBrowsersLeavesNoLine) {
    auto store = open();
    ASSERT_TRUE(store->add(UserId{5}, sub(1)));
    ASSERT_TRUE(store->add(UserId{4}, sub(2)));
    ASSERT_TRUE(store->set_enabled(UserId{5}, false));
    EXPECT_FALSE(store->enabled(UserId{5}));
    // User 4 was added second but comes first, as the file follows the ids. The "off" line stands
    // before the user's browser.
    EXPECT_EQ(read_text_file(path), sub_line(4, 2) + "off 5\n" + sub_line(5, 1));
    ASSERT_TRUE(store->remove_all(UserId{5}));
    EXPECT_EQ(read_text_file(path), sub_line(4, 2) + "off 5\n");
    // With no browser left and the flag cleared the entry holds nothing, so its line disappears.
    ASSERT_TRUE(store->set_enabled(UserId{5}, true));
    EXPECT_EQ(read_text_file(path), sub_line(4, 2));
    EXPECT_EQ(store->remove(UserId{4}, endpoint(2)), true);
    // Removing the last entry leaves an empty file; the file itself is not deleted.
    EXPECT_EQ(read_text_file(path), "");
    EXPECT_EQ(store->len(), 0u);
}

TEST_F(PushStoreTest, AFailedSaveChangesNothingInMemoryOrOnDisk) {
    auto store = open();
    ASSERT_TRUE(store->add(UserId{1}, sub(1)));
    break_writes();
    const auto failed_add = store->add(UserId{1}, sub(2));
    ASSERT_FALSE(failed_add);
    // The message names the temporary path, because that is where the write failed.
    EXPECT_TRUE(failed_add.error().to_string().starts_with("push subscription store error: " +
                                                            temporary_path(path).string() + ": "))
        << failed_add.error().to_string();
    // A bare expected tests as true when it holds a value, so these lines check for an error, not
    // for a result of false.
    EXPECT_FALSE(store->remove(UserId{1}, endpoint(1)));
    EXPECT_FALSE(store->remove_all(UserId{1}));
    EXPECT_FALSE(store->set_enabled(UserId{1}, false));
    EXPECT_EQ(store->subscriptions(UserId{1}), std::vector{sub(1)});
    EXPECT_TRUE(store->enabled(UserId{1}));
    EXPECT_EQ(read_text_file(path), sub_line(1, 1));
    // The next add succeeds on the same store, and its file shows no trace of the changes that
    // failed.
    mend_writes();
    ASSERT_TRUE(store->add(UserId{1}, sub(2)));
    EXPECT_EQ(read_text_file(path), sub_line(1, 1) + sub_line(1, 2));
}

TEST_F(PushStoreTest, ASaveBeyondTheFileLimitFailsLikeAFullDisk) {
    // Room for exactly three lines, since all lines here have the same length. The third add fills
    // the file to the limit, which is still allowed.
    const std::uint64_t limit = 3 * sub_line(1, 1).size();
    auto store = open(limit);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(store->add(UserId{1}, sub(n)));
    }
    const auto refused = store->add(UserId{2}, sub(4));
    ASSERT_FALSE(refused);
    // The size is checked before any write starts, so the message names the file itself and not
    // the temporary path.
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("push subscription store error: {}: larger than {} bytes", path.string(), limit));
    EXPECT_TRUE(store->subscriptions(UserId{2}).empty());
    EXPECT_EQ(store->len(), 3u);
    // What was saved opens again under the same limit.
    EXPECT_EQ(open(limit)->len(), 3u);
}

// The limit of eight belongs to add(); a file with ten browsers for one user loads all of them.
// The last line uses the largest user id allowed.
TEST_F(PushStoreTest, TheFileLoadsAsWrittenWithoutTheLimitOfEight) {
    std::string text = "off 7\n";
    for (int n = 1; n <= 10; ++n) {
        text += sub_line(7, n);
    }
    text += "off 2147483647\n";
    auto store = open_with(text);
    EXPECT_EQ(store->subscriptions(UserId{7}).size(), 10u);
    EXPECT_FALSE(store->enabled(UserId{7}));
    EXPECT_FALSE(store->enabled(UserId{2147483647}));
    EXPECT_EQ(store->len(), 10u);
    // Parsing and rendering give back the same text, as it already has the order and key form that
    // rendering produces.
    EXPECT_EQ(render_push_file(*parse_push_file(text)), text);
}

TEST_F(PushStoreTest, CrlfLineEndsAndAMissingFinalLineEndLoad) {
    // The first line ends in "\r\n", and the substr cuts the "\n" off the last one; both must load
    // as if written normally.
    auto store = open_with("off 1\r\n" + sub_line(2, 1).substr(0, sub_line(2, 1).size() - 1));
    EXPECT_FALSE(store->enabled(UserId{1}));
    EXPECT_EQ(store->subscriptions(UserId{2}), std::vector{sub(1)});
}

TEST_F(PushStoreTest, ABadLineStopsTheOpenNamingFileAndLine) {
    const std::string good = sub_line(1, 1);
    const std::string key(kKey);
    const std::string auth(kAuth);
    // The ids cover both ends of the range, and 4294967297 is 2^32 + 1, which would become 1 if
    // cut to 32 bits. "off " still has two fields, the second empty, so it fails as an id, while a
    // doubled or trailing space in a "sub" line adds a sixth field and fails the count. A
    // duplicate endpoint is refused for the same user and for another, and 20 characters of secret
    // decode to 15 bytes, one too few.
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"off 0", "bad user ID"},
        {"off 2147483648", "bad user ID"},
        {"off -1", "bad user ID"},
        {"off x", "bad user ID"},
        {"off ", "bad user ID"},
        {fmt::format("sub 0 {} {} {}", endpoint(2), key, auth), "bad user ID"},
        {fmt::format("sub 4294967297 {} {} {}", endpoint(2), key, auth), "bad user ID"},
        {fmt::format("sub 1  {} {} {}", endpoint(2), key, auth), "expected 'sub' or 'off' line"},
        {fmt::format("sub 1 {} {} {} ", endpoint(2), key, auth), "expected 'sub' or 'off' line"},
        {fmt::format("sub 1 {} {}", endpoint(2), key), "expected 'sub' or 'off' line"},
        {"off 1 2", "expected 'sub' or 'off' line"},
        {"on 1", "expected 'sub' or 'off' line"},
        {"", "expected 'sub' or 'off' line"},
        {fmt::format("sub 1 {} {} {}", endpoint(1), key, auth), "duplicate endpoint"},
        {fmt::format("sub 2 {} {} {}", endpoint(1), key, auth), "duplicate endpoint"},
        {fmt::format("sub 1 {} {} {}", endpoint(2), with_byte_flipped(key, 64), auth), "bad p256dh key"},
        {fmt::format("sub 1 {} {} {}", endpoint(2), key, auth.substr(0, 20)), "bad auth secret"},
        {fmt::format("sub 1 {}\x01 {} {}", endpoint(2), key, auth), "endpoint is not a known push service"},
    };
    for (const auto& c : cases) {
        write_text_file(path, good + c.line + "\n" + good.substr(0, 0));
        const auto store = MemoryPushStore::open(path);
        ASSERT_FALSE(store) << c.line;
        EXPECT_EQ(store.error().to_string(),
                  fmt::format("push subscription store error: {}: line 2: {}", path.string(), c.error))
            << c.line;
    }
}

TEST_F(PushStoreTest, UserIdsFollowTheOtherStoresRule) {
    // A plus sign and leading zeros are accepted, so these lines mean users 5 and 7.
    auto store = open_with("off +5\noff 007\n");
    EXPECT_FALSE(store->enabled(UserId{5}));
    EXPECT_FALSE(store->enabled(UserId{7}));
}

TEST_F(PushStoreTest, TheSizeLimitAppliesToTheFileOnDisk) {
    // Six bytes: a limit of 6 opens the file, a limit of 5 refuses it.
    const std::string line = "off 1\n";
    write_text_file(path, line);
    EXPECT_TRUE(MemoryPushStore::open(path, line.size()));
    const auto refused = MemoryPushStore::open(path, line.size() - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("{}: larger than {} bytes", path.string(), line.size() - 1));
}

TEST_F(PushStoreTest, RemoveUserForgetsBrowsersAndTheOffChoice) {
    // Covers the three kinds of entry: browsers only, both, and "off" only.
    auto store = open_with(sub_line(1, 1) + "off 2\n" + sub_line(2, 2) + sub_line(2, 3) + "off 4\n");
    EXPECT_EQ(store->users(), (std::set<UserId>{UserId{1}, UserId{2}, UserId{4}}));
    EXPECT_EQ(store->remove_user(UserId{2}), true);
    EXPECT_TRUE(store->subscriptions(UserId{2}).empty());
    // The choice is forgotten with the user, so the answer falls back to enabled, unlike after
    // remove_all().
    EXPECT_TRUE(store->enabled(UserId{2}));
    EXPECT_EQ(read_text_file(path), sub_line(1, 1) + "off 4\n");
    // A user with nothing but "off" goes too.
    EXPECT_EQ(store->remove_user(UserId{4}), true);
    EXPECT_EQ(read_text_file(path), sub_line(1, 1));
    EXPECT_EQ(store->users(), std::set<UserId>{UserId{1}});
    EXPECT_EQ(store->path(), path);

    // With the file deleted, a write would bring it back. Removing an unknown user must not do
    // that.
    fs::remove(path);
    EXPECT_EQ(store->remove_user(UserId{9}), false);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PushStoreTest, AFailedRemoveUserChangesNothing) {
    // User 1 has both a browser and the off choice, so the checks below can show that neither was
    // lost.
    const std::string initial = "off 1\n" + sub_line(1, 1) + sub_line(3, 2);
    auto store = open_with(initial);
    break_writes();
    const auto removed = store->remove_user(UserId{1});
    ASSERT_FALSE(removed);
    // Writing to a directory fails with EISDIR, which is error 21 on Linux.
    EXPECT_EQ(removed.error().message, temporary_path(path).string() + ": Is a directory (os error 21)");
    EXPECT_EQ(store->subscriptions(UserId{1}), std::vector{sub(1)});
    EXPECT_FALSE(store->enabled(UserId{1}));
    EXPECT_EQ(read_text_file(path), initial);
    mend_writes();
    // Still true after the failed attempt: the user was there all along, and now the removal
    // reaches the file.
    EXPECT_EQ(store->remove_user(UserId{1}), true);
    EXPECT_EQ(read_text_file(path), sub_line(3, 2));
}

}  // namespace
}  // namespace push
