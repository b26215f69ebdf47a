/*
 * Drives the notifications page and its actions on a test site, then checks the answer, the log on
 * standard error, the store in memory and on disk, and the queued jobs. The main fixture connects
 * a store, a queue and a notifier to the site and logs one player in, so its tests start with a
 * session and no registered browser. Nothing drains the queue and time moves only through the
 * fixture's clock, which keeps the half-minute wait between tests repeatable. One test calls the
 * handlers directly to get past the site's own login check, and a second fixture covers a server
 * that has no push feature.
 */
#include "web/notifications.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "push/notifier.hpp"
#include "testing/push_browser.hpp"
#include "testing/text_file.hpp"
#include "web/site_test_support.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using testing_site::Browser;
using testing_site::SiteTest;
using testing_support::kBrowserAuth;
using testing_support::kBrowserPublic;
using ::testing::HasSubstr;
using ::testing::Not;

// The page has to pass this text on unchanged in data-key, so the first page test compares it
// character for character.
constexpr std::string_view kVapidPublic =
    "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM";

// Each number gives a different endpoint on a host the default policy accepts. Tests tell devices
// apart by it: endpoint(2) ends in "device-2".
std::string endpoint(int n) { return fmt::format("https://fcm.googleapis.com/fcm/send/device-{}", n); }

// Returns what f writes to standard error. Googletest allows one such capture at a time, so calls
// must not be nested, and f has to return normally for the capture to end.
template <class F>
std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// The site with notifications: a real push store in the test directory and a notifier whose
// queue nothing takes from, so what a test queues stays there to be looked at.
class NotificationsTest : public SiteTest {
protected:
    // The order matters: the notifier needs the store and the queue, push_ needs the notifier, and
    // push_ is filled before build_site() so that the site is built with the feature. The account
    // and its login come last because they need a site.
    void SetUp() override {
        store_ = *push::MemoryPushStore::open(store_path());
        // SetUp() runs after construction, so this virtual call reaches a derived fixture's
        // capacity. From a constructor it would not.
        queue_ = std::make_shared<push::JobQueue>(queue_capacity());
        // The callback drops the text it is given, and the fixture's clock takes the place of real
        // time, so a test can step over the wait between two test notifications.
        notifier_ = std::make_shared<push::FriendNotifier>(
            store_, [](std::string_view) {}, clock_.boxed(), queue_);
        push_ = push::PushFeature{store_, std::string(kVapidPublic), push::EndpointPolicy{}, notifier_};
        build_site();
        player_ = make_account("Racer_Ann", "ann-password-1");
        browser_ = logged_in("Racer_Ann", "ann-password-1");
    }
    // Override this to make a queue that fills up sooner.
    virtual std::size_t queue_capacity() const { return push::kQueueCapacity; }

    // break_store() relies on this name: the directory it creates has the same stem with the
    // extension "tmp".
    std::filesystem::path store_path() const { return dir_ / "push-subscriptions.txt"; }
    std::string store_file() const { return testing_support::read_text_file(store_path()); }
    // Saving the store fails while a directory stands where its temporary file goes.
    void break_store() { std::filesystem::create_directory(dir_ / "push-subscriptions.tmp"); }

    // The defaults are a valid key and secret, so a test passes only the field it wants to be
    // wrong.
    Response subscribe(std::string endpoint_text, std::string p256dh = std::string(kBrowserPublic),
                       std::string auth = std::string(kBrowserAuth)) {
        return post("/notifications/subscribe", browser_,
                    {{"endpoint", std::move(endpoint_text)}, {"p256dh", std::move(p256dh)}, {"auth", std::move(auth)}},
                    "/notifications");
    }
    // Posts to the action whose last path segment is given. Without fields the form carries
    // nothing of its own, which is all that "test" and "forget" need.
    Response action(std::string_view what, std::vector<std::pair<std::string, std::string>> fields = {}) {
        return post(fmt::format("/notifications/{}", what), browser_, std::move(fields), "/notifications");
    }
    // Loads the page afresh on each call, so it shows the state after the latest action.
    std::string page_body(std::string path = "/notifications") { return get(std::move(path), browser_).body(); }

    // The site and the notifier work on these same objects, so a test can look straight into them
    // for what a request changed.
    std::shared_ptr<push::MemoryPushStore> store_;
    std::shared_ptr<push::JobQueue> queue_;
    std::shared_ptr<push::FriendNotifier> notifier_;
    // The id under which the store keeps the devices of Racer_Ann. Accounts that a test adds later
    // do not change it.
    UserId player_{};
    Browser browser_;
};

TEST_F(NotificationsTest, PageForAPlayerWithoutDevices) {
    // The response stays in a variable because body refers into it. Calling body() on a temporary
    // could leave that reference dangling.
    const Response page = get("/notifications", browser_);
    EXPECT_EQ(page.status(), 200);
    const std::string& body = page.body();
    // Read from the page itself, then expected again in the settings form and in data-csrf, which
    // shows that the form and the script are given the same token.
    const std::string token = testing_site::csrf_of(body);
    EXPECT_THAT(body, HasSubstr("<title>Notifications · Cindral Valdrome Online</title>"));
    EXPECT_THAT(body, HasSubstr("<a href=\"/notifications\" aria-current=\"page\">Notifications</a>"));
    EXPECT_THAT(body, HasSubstr("<h2>Friend started playing <span class=\"status online\">On</span></h2>"));
    EXPECT_THAT(body, HasSubstr("<p>Get a notification when one of your friends signs in to Valdrome City. One per "
                                "session: a quick reconnect does not count.</p>"));
    // The form posts the opposite of the current state: while notifications are on, the hidden
    // field says "off".
    EXPECT_THAT(body, HasSubstr("<form class=\"inline\" method=\"post\" action=\"/notifications/settings\">"
                                "<input type=\"hidden\" name=\"csrf\" value=\"" +
                                token +
                                "\"><input type=\"hidden\" name=\"enabled\" value=\"off\">"
                                "<button type=\"submit\" class=\"secondary\">Turn off for all devices</button></form>"));
    EXPECT_THAT(body, HasSubstr(fmt::format("<section class=\"card\" id=\"push\" data-key=\"{}\" data-csrf=\"{}\">"
                                            "<h2>This device</h2>",
                                            kVapidPublic, token)));
    // The escapes are the UTF-8 bytes of an ellipsis. A hex escape swallows every hex digit that
    // follows it, so text starting with 0-9 or a-f right after one has to go into a literal of its
    // own.
    EXPECT_THAT(body, HasSubstr("<p id=\"push-status\" aria-live=\"polite\">Checking this browser\xE2\x80\xA6</p>"));
    // Both buttons are rendered hidden, since the server cannot tell whether this particular
    // browser is registered.
    EXPECT_THAT(body, HasSubstr("<div class=\"actions\"><button type=\"button\" id=\"push-on\" hidden>Notify me on "
                                "this device</button><button type=\"button\" id=\"push-off\" class=\"secondary\" "
                                "hidden>Stop on this device</button></div>"));
    // Without a device neither a test nor removing all can do anything: the card says how to
    // register this one instead.
    EXPECT_THAT(body, HasSubstr("<h2>All devices</h2><p>No devices registered.</p><p class=\"hint\">To register this "
                                "device, press \xE2\x80\x9CNotify me on this device\xE2\x80\x9D above and allow "
                                "notifications.</p></section>"));
    // Labels and form addresses are checked separately, so neither a renamed button nor a leftover
    // form can slip through.
    EXPECT_THAT(body, Not(HasSubstr("Send a test")));
    EXPECT_THAT(body, Not(HasSubstr("Remove all devices")));
    EXPECT_THAT(body, Not(HasSubstr("/notifications/test")));
    EXPECT_THAT(body, Not(HasSubstr("/notifications/forget")));
    EXPECT_THAT(body, HasSubstr("<h2>iPhone and iPad</h2><p>Safari sends notifications only to web apps on the Home "
                                "Screen (iOS 16.4 or later). Tap <b>Share</b>, then <b>Add to Home Screen</b>, open "
                                "Cindral Valdrome Online from the Home Screen, log in, and turn notifications on "
                                "here.</p>"));
    // The address has no "m", so there must be no notice box.
    EXPECT_THAT(body, Not(HasSubstr("role=\"status\"")));
}

TEST_F(NotificationsTest, WithADeviceTheTestAndRemovingAllAreOffered) {
    // One device is enough to switch the card from its hint to the two forms.
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    const std::string body = page_body();
    const std::string token = testing_site::csrf_of(body);
    EXPECT_THAT(body, HasSubstr("<h2>All devices</h2><p>1 device registered.</p><div class=\"actions\">"));
    EXPECT_THAT(body, HasSubstr("action=\"/notifications/test\"><input type=\"hidden\" name=\"csrf\" value=\"" + token +
                                "\"><button type=\"submit\" class=\"secondary\">Send a test</button>"));
    // Only the removal carries data-confirm. The test form above goes out without a question.
    EXPECT_THAT(body, HasSubstr("action=\"/notifications/forget\" data-confirm=\"Remove every device? None of them "
                                "gets notifications until it is turned on again.\"><input type=\"hidden\" "
                                "name=\"csrf\" value=\"" +
                                token + "\"><button type=\"submit\" class=\"danger\">Remove all devices</button>"));
    EXPECT_THAT(body, Not(HasSubstr("To register this device")));
}

TEST_F(NotificationsTest, NoticesByCode) {
    // Pairs of a notice code and its exact markup. The codes "on", "off", "forgotten" and
    // "test-sent" are good notices, the other four are bad ones.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"on", "<p class=\"notice good\" role=\"status\">Notifications are on.</p>"},
        {"off", "<p class=\"notice good\" role=\"status\">Notifications are off. Your devices stay registered.</p>"},
        {"forgotten", "<p class=\"notice good\" role=\"status\">All devices removed.</p>"},
        {"test-sent",
         "<p class=\"notice good\" role=\"status\">Test notification sent. It should arrive within a few seconds.</p>"},
        {"test-none",
         "<p class=\"notice bad\" role=\"status\">No device is registered yet. Turn notifications on for this device "
         "first.</p>"},
        {"test-soon", "<p class=\"notice bad\" role=\"status\">One test at a time. Wait half a minute.</p>"},
        {"test-busy", "<p class=\"notice bad\" role=\"status\">The server is busy. Try again in a moment.</p>"},
        {"error", "<p class=\"notice bad\" role=\"status\">Something went wrong. Try again later.</p>"},
    };
    for (const auto& [code, markup] : cases) {
        // The heading is part of the expected text, which pins the notice to the place directly
        // below it. The code is printed on failure to name the row.
        EXPECT_THAT(page_body(fmt::format("/notifications?m={}", code)), HasSubstr(fmt::format("<h1>Notifications</h1>{}", markup)))
            << code;
    }
    // A code outside the table draws no notice at all.
    EXPECT_THAT(page_body("/notifications?m=welcome"), Not(HasSubstr("role=\"status\"")));
}

// Needs no site, as the text depends on the number alone. Zero and one have their own wording, and
// eight is the most a player can have registered.
TEST(NotificationsDeviceCount, Texts) {
    EXPECT_EQ(notifications::device_count_text(0), "No devices registered.");
    EXPECT_EQ(notifications::device_count_text(1), "1 device registered.");
    EXPECT_EQ(notifications::device_count_text(2), "2 devices registered.");
    EXPECT_EQ(notifications::device_count_text(8), "8 devices registered.");
}

TEST_F(NotificationsTest, SubscribingStoresTheBrowserOnceAndLogsItsHost) {
    Response answer;
    // The answer is declared outside so that the lambda can fill it while the log is being
    // captured.
    const std::string err = stderr_of([&] { answer = subscribe(endpoint(1)); });
    EXPECT_EQ(answer.status(), 204);
    EXPECT_EQ(answer.body(), "");
    // Comparing the whole output shows that there is exactly one line and that it names only the
    // host, not the path that identifies the browser.
    EXPECT_EQ(err, fmt::format("[web] user {} subscribed via fcm.googleapis.com\n", player_));
    // The form of a stored line: the word "sub", the user id, the endpoint, the key and the
    // secret, separated by single spaces.
    const std::string line = fmt::format("sub {} {} {} {}\n", player_, endpoint(1), kBrowserPublic, kBrowserAuth);
    EXPECT_EQ(store_file(), line);
    // Keys with their base64 padding are the same keys.
    EXPECT_EQ(subscribe(endpoint(1), std::string(kBrowserPublic) + "=", std::string(kBrowserAuth) + "==").status(),
              204);
    // The second post added "=" to 87 characters and "==" to 22. The file still holds one line
    // without padding, so the keys are normalised before saving and the same endpoint is not
    // stored twice.
    EXPECT_EQ(store_file(), line);
    EXPECT_THAT(page_body(), HasSubstr("<p>1 device registered.</p>"));
}

TEST_F(NotificationsTest, RefusedSubscriptionsAreAnswered422AndNothingIsStored) {
    const std::string key(kBrowserPublic);
    const std::string auth(kBrowserAuth);
    // The browser's key with its last coordinate byte changed: 65 bytes, off the curve.
    std::string off_curve = key;
    // Index 85 is the last but one of 87 characters. The final character holds only four data bits
    // and two that must be zero, so changing that one could test the encoding instead of the
    // curve. The choice between 'A' and 'B' makes sure the character really changes.
    off_curve[85] = off_curve[85] == 'A' ? 'B' : 'A';
    struct Case {
        std::string endpoint, p256dh, auth, reason;
    };
    // Each row spoils one field and keeps the others valid, so the logged reason can come only
    // from that field. The endpoint needs https and exactly the known host, without port, user
    // part or capitals. The 86 characters left by substr hold 64 whole bytes, one short of the 65
    // a key needs, and the secret has to be 16 bytes, so 15 and 17 both fail.
    const Case cases[] = {
        {"http://fcm.googleapis.com/fcm/send/x", key, auth, "endpoint is not a known push service"},
        {"https://fcm.googleapis.com:443/fcm/send/x", key, auth, "endpoint is not a known push service"},
        {"https://user@fcm.googleapis.com/fcm/send/x", key, auth, "endpoint is not a known push service"},
        {"https://FCM.googleapis.com/fcm/send/x", key, auth, "endpoint is not a known push service"},
        {"https://fcm.googleapis.com.evil.test/x", key, auth, "endpoint is not a known push service"},
        {"https://push.services.mozilla.com/wpush/v2/x", key, auth, "endpoint is not a known push service"},
        {"", key, auth, "endpoint is not a known push service"},
        {endpoint(1), off_curve, auth, "bad p256dh key"},
        {endpoint(1), key.substr(0, 86), auth, "bad p256dh key"},
        {endpoint(1), "", auth, "bad p256dh key"},
        {endpoint(1), key, "BTBZMqHH6r4Tts7J_aSI", "bad auth secret"},    // 15 bytes
        {endpoint(1), key, "BTBZMqHH6r4Tts7J_aSIggA", "bad auth secret"},   // 17 bytes
        {endpoint(1), key, "", "bad auth secret"},
    };
    for (const auto& c : cases) {
        Response answer;
        const std::string err = stderr_of([&] { answer = subscribe(c.endpoint, c.p256dh, c.auth); });
        EXPECT_EQ(answer.status(), 422) << c.endpoint << " " << c.p256dh << " " << c.auth;
        // The browser gets the same text for every reason. Only the log tells which field was
        // refused.
        EXPECT_EQ(answer.body(), "This browser's push service is not supported.\n");
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(err, fmt::format("[web] push subscription refused for user {}: {}\n", player_, c.reason));
    }
    // The file does not exist at all: opening the store does not create it, and no refused request
    // got as far as saving.
    EXPECT_FALSE(std::filesystem::exists(store_path()));
    EXPECT_TRUE(store_->subscriptions(player_).empty());
}

// An absent field ends like an empty one. With endpoint and key in order, the missing secret is
// what gets reported.
TEST_F(NotificationsTest, AMissingFieldIsRefused) {
    Response answer;
    const std::string err = stderr_of([&] {
        answer = post("/notifications/subscribe", browser_, {{"endpoint", endpoint(1)}, {"p256dh", std::string(kBrowserPublic)}},
                      "/notifications");
    });
    EXPECT_EQ(answer.status(), 422);
    EXPECT_EQ(err, fmt::format("[web] push subscription refused for user {}: bad auth secret\n", player_));
}

// A player keeps at most eight browsers. After devices 1 to 9 the first is gone and 2 to 9 remain,
// listed from oldest to newest. The ninth request itself still succeeds.
TEST_F(NotificationsTest, ANinthBrowserDropsTheOldest) {
    for (int n = 1; n <= 9; ++n) {
        ASSERT_EQ(subscribe(endpoint(n)).status(), 204);
    }
    const auto kept = store_->subscriptions(player_);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front().endpoint, endpoint(2));
    EXPECT_EQ(kept.back().endpoint, endpoint(9));
    EXPECT_THAT(page_body(), HasSubstr("<p>8 devices registered.</p>"));
}

TEST_F(NotificationsTest, UnsubscribingRemovesThatBrowserOnly) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    ASSERT_EQ(subscribe(endpoint(2)).status(), 204);
    const Response answer = action("unsubscribe", {{"endpoint", endpoint(1)}});
    EXPECT_EQ(answer.status(), 204);
    EXPECT_EQ(answer.body(), "");
    // Asserted, not just expected, because front() on an empty list is undefined.
    ASSERT_EQ(store_->subscriptions(player_).size(), 1u);
    EXPECT_EQ(store_->subscriptions(player_).front().endpoint, endpoint(2));
    // Nothing to remove is done too.
    EXPECT_EQ(action("unsubscribe", {{"endpoint", endpoint(7)}}).status(), 204);
    // A request without any endpoint also counts as done and leaves the remaining device alone.
    EXPECT_EQ(action("unsubscribe").status(), 204);
    EXPECT_EQ(store_->subscriptions(player_).size(), 1u);
}

// Removal looks only among the devices of the player who asks. Ben gets the same 204 as for an
// unknown endpoint, and Ann's device stays.
TEST_F(NotificationsTest, AnotherPlayersBrowserCannotBeUnsubscribed) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    make_account("Racer_Ben", "ben-password-1");
    Browser other = logged_in("Racer_Ben", "ben-password-1");
    EXPECT_EQ(post("/notifications/unsubscribe", other, {{"endpoint", endpoint(1)}}, "/notifications").status(), 204);
    EXPECT_EQ(store_->subscriptions(player_).size(), 1u);
}

TEST_F(NotificationsTest, SettingsTurnNotificationsOffAndOnAndKeepTheDevices) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    Response off = action("settings", {{"enabled", "off"}});
    EXPECT_EQ(off.status(), 303);
    EXPECT_EQ(off.header("location"), "/notifications?m=off");
    // Turning off changes the choice alone. The device is still counted on the page below.
    EXPECT_FALSE(store_->enabled(player_));
    const std::string body = page_body();
    EXPECT_THAT(body, HasSubstr("<h2>Friend started playing <span class=\"status\">Off</span></h2>"));
    EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" name=\"enabled\" value=\"on\"><button type=\"submit\" "
                                "class=\"secondary\">Turn on</button>"));
    EXPECT_THAT(body, HasSubstr("<p>1 device registered.</p>"));

    // Only the exact words "on" and "off" count. These posts run while the choice is off, so
    // reading "ON" loosely would show up as enabled becoming true, and the plain address without
    // "m" shows that "maybe" was not taken for "off".
    for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"enabled", "maybe"}}, {{"enabled", "ON"}}, {}}) {
        const Response unchanged = action("settings", fields);
        EXPECT_EQ(unchanged.status(), 303);
        EXPECT_EQ(unchanged.header("location"), "/notifications");
        EXPECT_FALSE(store_->enabled(player_));
    }

    const Response on = action("settings", {{"enabled", "on"}});
    EXPECT_EQ(on.header("location"), "/notifications?m=on");
    EXPECT_TRUE(store_->enabled(player_));
    // The device registered at the start has survived both changes, so turning on again needs no
    // new registration.
    EXPECT_EQ(store_->subscriptions(player_).size(), 1u);
}

TEST_F(NotificationsTest, TestOutcomes) {
    // A test without a device is not sent and does not start the wait: the next one succeeds with
    // the clock unmoved.
    EXPECT_EQ(action("test").header("location"), "/notifications?m=test-none");
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    EXPECT_EQ(action("test").header("location"), "/notifications?m=test-sent");
    // The size is asserted first so that take() has a job to hand out.
    ASSERT_EQ(queue_->size(), 1u);
    const auto job = queue_->take();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->recipient, player_);
    EXPECT_EQ(job->message.title, "Notifications are on");
    EXPECT_EQ(job->message.tag, "test");
    // The test stands in for a worker here and reports the job it took as done.
    queue_->finished();

    // At 29 seconds the wait still holds, and one more second makes the full 30. The refused try
    // in between does not start the wait again, or the next test would be refused too.
    clock_.advance(29s);
    EXPECT_EQ(action("test").header("location"), "/notifications?m=test-soon");
    clock_.advance(1s);
    EXPECT_EQ(action("test").header("location"), "/notifications?m=test-sent");
    // A test goes out while notifications are off too.
    ASSERT_EQ(action("settings", {{"enabled", "off"}}).status(), 303);
    // The test just sent began a new wait, so a full 30 seconds must pass again.
    clock_.advance(30s);
    EXPECT_EQ(action("test").header("location"), "/notifications?m=test-sent");
    // Three tests were sent and the first was taken out above, which leaves two.
    EXPECT_EQ(queue_->size(), 2u);
}

class FullQueueTest : public NotificationsTest {
protected:
    // With room for one job, a single queued job makes the next one fail to fit.
    std::size_t queue_capacity() const override { return 1; }
};

TEST_F(FullQueueTest, ATestThatDoesNotFitIsBusy) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    // The job goes straight into the queue, past the notifier, so no wait begins. Filling it with
    // a first test action would make the second answer "test-soon" instead of "test-busy".
    ASSERT_EQ(queue_->try_put(push::Job{player_, push::test_message()}), push::JobQueue::Put::Queued);
    EXPECT_EQ(action("test").header("location"), "/notifications?m=test-busy");
}

TEST_F(NotificationsTest, ForgetRemovesEveryDeviceAndKeepsTheChoice) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    ASSERT_EQ(subscribe(endpoint(2)).status(), 204);
    // The choice is set to off first because on is the default: only an off choice can show that
    // forgetting keeps it.
    ASSERT_EQ(action("settings", {{"enabled", "off"}}).status(), 303);
    const Response forgotten = action("forget");
    EXPECT_EQ(forgotten.status(), 303);
    EXPECT_EQ(forgotten.header("location"), "/notifications?m=forgotten");
    EXPECT_TRUE(store_->subscriptions(player_).empty());
    // The choice has a line of its own in the file, so it remains when every "sub" line is gone.
    EXPECT_EQ(store_file(), fmt::format("off {}\n", player_));
    EXPECT_THAT(page_body(), HasSubstr("<p>No devices registered.</p>"));
}

TEST_F(NotificationsTest, StoreFailuresAreLoggedAndChangeNothing) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    // Read before the store is broken. The first device has to be saved while saving still works,
    // so that there is something to lose.
    const std::string before = store_file();
    break_store();
    // Checks that the failure is logged with the store's prefix and that the message names the
    // file concerned.
    const auto store_error = [](const std::string& err) {
        EXPECT_THAT(err, ::testing::StartsWith("[web] push subscription store error: "));
        EXPECT_THAT(err, HasSubstr("push-subscriptions"));
    };
    Response answer;
    std::string err = stderr_of([&] { answer = subscribe(endpoint(2)); });
    EXPECT_EQ(answer.status(), 500);
    EXPECT_EQ(answer.body(), "Not saved.\n");
    store_error(err);
    err = stderr_of([&] { answer = action("unsubscribe", {{"endpoint", endpoint(1)}}); });
    EXPECT_EQ(answer.status(), 500);
    EXPECT_EQ(answer.body(), "Not saved.\n");
    store_error(err);
    // The forms lead back to the page with the error notice, where the script's endpoints above
    // answer 500.
    for (const auto& [what, fields] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
             {"settings", {{"enabled", "off"}}}, {"forget", {}}}) {
        err = stderr_of([&] { answer = action(what, fields); });
        EXPECT_EQ(answer.header("location"), "/notifications?m=error") << what;
        store_error(err);
    }
    // The file alone would prove little, as nothing could be written. The copy in memory has to
    // match it, so a change that cannot be saved must not remain there either.
    EXPECT_EQ(store_file(), before);
    EXPECT_EQ(store_->subscriptions(player_).size(), 1u);
    EXPECT_TRUE(store_->enabled(player_));
}

TEST_F(NotificationsTest, APasswordChangeRemovesEveryDevice) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    const Response changed = post("/account/password", browser_,
                                  {{"current", "ann-password-1"}, {"password", "ann-password-2"}, {"confirm", "ann-password-2"}},
                                  "/account");
    EXPECT_EQ(changed.status(), 200);  // the new recovery code's page
    EXPECT_THAT(changed.body(), HasSubstr("notifications were turned off on every device"));
    EXPECT_TRUE(store_->subscriptions(player_).empty());
    // No line is left: notifications being on is the default and is not written down.
    EXPECT_EQ(store_file(), "");
}

TEST_F(NotificationsTest, WithoutALoginTheActionsRefuse) {
    ASSERT_EQ(subscribe(endpoint(1)).status(), 204);
    // A visit without a user, passed straight to the handlers, reaches their own login checks.
    Visit visitor;
    visitor.csrf_binding = "a:" + std::string(64, '0');
    // One form serves all five actions: the endpoint for the script's two, "enabled" for the
    // settings.
    Form form = *Form::parse(fmt::format("endpoint={}&enabled=off", endpoint(1)));
    EXPECT_EQ(notifications::page(*site_, visitor, std::nullopt).header("location"), "/login");
    // The form has no keys, so a 404 in place of 422 shows that subscribe checks the login before
    // the fields.
    for (auto* script : {&notifications::subscribe, &notifications::unsubscribe}) {
        const Response answer = script(*site_, visitor, form);
        EXPECT_EQ(answer.status(), 404);
        EXPECT_EQ(answer.body(), "no push\n");
    }
    // The address has no notice code, so the visitor is not told that anything was done.
    for (auto* action_of : {&notifications::settings, &notifications::test, &notifications::forget}) {
        EXPECT_EQ(action_of(*site_, visitor, form).header("location"), "/notifications");
    }
    EXPECT_EQ(store_->subscriptions(player_).size(), 1u);
    EXPECT_TRUE(store_->enabled(player_));
    // Through the site a visitor is signed out before any of it.
    Browser stranger;
    EXPECT_EQ(post("/notifications/subscribe", stranger, {{"endpoint", endpoint(1)}}).status(), 403);
}

// A server without notifications.
class NoPushTest : public SiteTest {};

// This fixture sets up no push feature, so the site is built without one.
TEST_F(NoPushTest, ThePageSaysSoAndEveryActionIsRefused) {
    make_account("Racer_Cy", "cy-password-1");
    Browser browser = logged_in("Racer_Cy", "cy-password-1");
    const Response page = get("/notifications", browser);
    EXPECT_EQ(page.status(), 200);
    EXPECT_THAT(page.body(), HasSubstr("<h1>Notifications</h1><section class=\"card\"><p>This server does not send "
                                       "notifications.</p></section>"));
    EXPECT_THAT(page.body(), Not(HasSubstr("id=\"push\"")));
    EXPECT_THAT(page.body(), HasSubstr("aria-current=\"page\">Notifications</a>"));
    // The posted subscription is complete and valid, so the 404 can come only from the missing
    // feature.
    for (const std::string path : {"/notifications/subscribe", "/notifications/unsubscribe"}) {
        const Response answer = post(path, browser,
                                     {{"endpoint", endpoint(1)}, {"p256dh", std::string(kBrowserPublic)},
                                      {"auth", std::string(kBrowserAuth)}},
                                     "/notifications");
        EXPECT_EQ(answer.status(), 404) << path;
        EXPECT_EQ(answer.body(), "no push\n") << path;
    }
    // The field matters to the settings alone. Even a valid "off" leads back without a notice
    // code, since there is nowhere to save it.
    for (const std::string path : {"/notifications/settings", "/notifications/test", "/notifications/forget"}) {
        const Response answer = post(path, browser, {{"enabled", "off"}}, "/notifications");
        EXPECT_EQ(answer.status(), 303) << path;
        EXPECT_EQ(answer.header("location"), "/notifications") << path;
    }
}

}  // namespace
}  // namespace web
