/*
 * Fetches the download through the site as a browser would, for a player with something in every
 * store, for a new player and for a visitor who is not logged in. The full case compares the whole
 * JSON object and then searches the body for the password, tokens and keys used in the setup.
 * Records are put straight into the stores, while the web session comes from a real log-in.
 */
#include "web/account_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "push/notifier.hpp"
#include "testing/push_browser.hpp"
#include "web/site_test_support.hpp"

namespace web {
namespace {

using testing_site::Browser;
using testing_site::SiteTest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kVapidPublic =
    "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM";
// Just the host of this address, fcm.googleapis.com, is expected in the device list.
constexpr std::string_view kEndpoint = "https://fcm.googleapis.com/fcm/send/device-secret-path-1";

// The site with notifications, and a player with something in every store.
class AccountDataTest : public SiteTest {
protected:
    void SetUp() override {
        store_ = *push::MemoryPushStore::open(dir_ / "push-subscriptions.txt");
        // Filled in before build_site(), so that the site is built with the push store.
        push_ = push::PushFeature{store_, std::string(kVapidPublic), push::EndpointPolicy{}, nullptr};
        build_site();
    }
    // Shared with push_, so a device a test adds here is the one the page lists.
    std::shared_ptr<push::MemoryPushStore> store_;
};

TEST(UtcTimestamp, IsoSecondsInUtc) {
    EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
    // One second before a full hour, so rounding or a shifted time zone would show.
    EXPECT_EQ(utc_timestamp(1799999999), "2027-01-15T07:59:59Z");
}

TEST_F(AccountDataTest, HoldsExactlyTheListedFieldsAndNoSecret) {
    // Each of the other four accounts stands in one relation to Racer: Pal a friend, Asker a
    // request received, Asked a request sent, Pest blocked. A name in the wrong list therefore
    // points to the mixed-up relation.
    const UserId racer = make_account("Racer", "goodpassword");
    const UserId pal = make_account("Pal", "palpassword");
    const UserId asker = make_account("Asker", "askerpassword");
    const UserId asked = make_account("Asked", "askedpassword");
    const UserId pest = make_account("Pest", "pestpassword");
    ASSERT_TRUE(accounts_->companion(racer, 2, AccountName::parse("Racer_Two").value()).has_value());
    ASSERT_TRUE(friends_store_->request(racer, pal).has_value());
    // The accepting player comes first. Once accepted, the request must be gone from the sent
    // list, where only Asked is expected.
    ASSERT_TRUE(friends_store_->accept(pal, racer).has_value());
    ASSERT_TRUE(friends_store_->request(asker, racer).has_value());
    ASSERT_TRUE(friends_store_->request(racer, asked).has_value());
    ASSERT_TRUE(friends_store_->block(racer, pest).has_value());
    // Issued directly in the store, which gives the one saved game log-in and also the raw token
    // to search the body for.
    const auto game_token = *game_tokens_->issue(racer, wall_->unix_seconds());
    const auto code = *recovery_->issue(racer);
    const auto subscription = push::Subscription::parse_stored(kEndpoint, testing_support::kBrowserPublic,
                                                               testing_support::kBrowserAuth);
    ASSERT_TRUE(subscription.has_value());
    ASSERT_TRUE(store_->add(racer, *subscription).has_value());
    // This log-in creates the single web session expected below.
    Browser browser = logged_in("Racer", "goodpassword");

    const Response response = get("/account/data", browser);
    ASSERT_EQ(response.status(), 200);
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.header("content-disposition"), "attachment; filename=\"valdrome-Racer.json\"");
    EXPECT_EQ(response.header("cache-control"), "no-store");
    const auto data = nlohmann::json::parse(response.body());
    // The two kinds of log-in have different lifetimes, so exchanging the two stores would show in
    // the expiries.
    const std::string expires = utc_timestamp(wall_->unix_seconds() + MemoryLoginTokens::kSessionLifetime);
    const std::string game_expires = utc_timestamp(wall_->unix_seconds() + MemoryLoginTokens::kDefaultLifetime);
    // The braces decide the JSON type: a single string in braces is an array of one, and a list of
    // name-value pairs is an object. The devices need three levels: the pair, the object around it
    // and the array around that.
    const nlohmann::json expected = {
        {"name", "Racer"},
        {"companions", {"Racer_Two"}},
        {"friends", {"Pal"}},
        {"requests_sent", {"Asked"}},
        {"requests_received", {"Asker"}},
        {"blocked", {"Pest"}},
        {"web_sessions", {{"count", 1}, {"expires", {expires}}}},
        {"game_saved_log_ins", {{"count", 1}, {"expires", {game_expires}}}},
        {"recovery_code", true},
        {"devices", {{{"push_service", "fcm.googleapis.com"}}}},
    };
    // Comparing whole objects also fails on a member that is not listed, so a new field has to be
    // added here deliberately.
    EXPECT_EQ(data, expected) << data.dump(2);
    // None of the secrets' bytes, in any form the stores know them.
    for (const std::string& secret :
         {std::string("goodpassword"), browser.session, hex(game_token.bytes()), code.display(),
          std::string(kEndpoint.substr(kEndpoint.find("/fcm"))), std::string(testing_support::kBrowserPublic),
          std::string(testing_support::kBrowserAuth)}) {
        EXPECT_THAT(response.body(), Not(HasSubstr(secret))) << secret;
    }
    // Encoded Argon2 hashes begin with this text, so the check covers any of them without knowing
    // the salt.
    EXPECT_EQ(data.dump().find("$argon2"), std::string::npos);
    (void)pal, (void)asker, (void)asked, (void)pest;
}

TEST_F(AccountDataTest, OnlyForThePlayerLoggedIn) {
    // Never logged in, so the request carries no user and must end in the redirect.
    Browser visitor;
    const Response response = get("/account/data", visitor);
    EXPECT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("location"), "/login?m=sign-in-first");
}

TEST_F(AccountDataTest, ANewPlayerHasEmptyListsAndNoCode) {
    make_account("Fresh", "freshpassword");
    Browser browser = logged_in("Fresh", "freshpassword");
    const auto data = nlohmann::json::parse(get("/account/data", browser).body());
    EXPECT_EQ(data["recovery_code"], false);
    // Compared with an empty array because a missing member would read as null and must fail.
    EXPECT_EQ(data["devices"], nlohmann::json::array());
    EXPECT_EQ(data["friends"], nlohmann::json::array());
    // The log-in above made a web session, which must not be counted as a saved game log-in.
    EXPECT_EQ(data["game_saved_log_ins"]["count"], 0);
}

}  // namespace
}  // namespace web
