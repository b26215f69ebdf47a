/*
 * Runs a real FriendNotifier, with its worker thread, store file and message encryption, against a
 * fake transport and a fake clock. Each test writes a subscription file through start, triggers
 * sign-ins or test notifications, waits for the worker and then compares the recorded posts, the
 * log and sometimes the store. The transport's state is shared between the test and the worker
 * under its mutex, so a test can choose answers, hold posts at a gate or read what was sent.
 * Results are read after wait_idle, or while the gate holds the worker, because before that the
 * worker may still be changing them.
 */
#include "push/notifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/push_browser.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"

namespace push {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every test browser has the same keys.
using testing_support::kBrowserPublic;
constexpr std::string_view kAuth = testing_support::kBrowserAuth;
// Reached only when something is broken: the waits end as soon as their condition holds.
constexpr auto kWait = 20s;  // a generous bound on what the worker must get done

// The user and browser number make each endpoint unique, so that a test can choose an answer per
// browser and recognise its post: user 2, browser 1 ends in u2-1.
std::string endpoint(std::uint32_t user, int n = 1) {
    return fmt::format("https://fcm.googleapis.com/fcm/send/u{}-{}", user, n);
}

// One line of the store's file as the store itself writes it; a test below compares the saved file
// with these lines byte for byte.
std::string sub_line(std::uint32_t user, int n = 1) {
    return fmt::format("sub {} {} {} {}\n", user, endpoint(user, n), kBrowserPublic, kAuth);
}

// Records what the worker posts and answers as told: a status per endpoint (201 otherwise), an
// error text, or an exception. With the gate closed, posts wait until it opens.
class FakeTransport final : public PushTransport {
public:
    // Held by shared_ptr because the transport itself moves into the worker, while the test keeps
    // this part to steer and inspect it.
    struct State {
        std::mutex mutex;
        // Signals both a new post, for wait_for_posts, and the opening of the gate, for post.
        std::condition_variable changed;
        std::vector<PushRequest> posts;
        std::map<std::string, std::expected<int, std::string>> answers;
        bool gate_closed = false;
        bool throw_next = false;
    };

    explicit FakeTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::expected<int, std::string> post(const PushRequest& request) override {
        std::unique_lock lock(state_->mutex);
        // Recorded before waiting at the gate, so a test can see that the worker has arrived and
        // is being held.
        state_->posts.push_back(request);
        state_->changed.notify_all();
        // The wait releases the mutex, which lets the test read the posts and open the gate
        // meanwhile.
        state_->changed.wait(lock, [&] { return !state_->gate_closed; });
        // The exchange resets the flag, so exactly one post throws and the following ones answer
        // normally.
        if (std::exchange(state_->throw_next, false)) {
            throw std::runtime_error("transport exploded");
        }
        const auto answer = state_->answers.find(request.url.text());
        return answer == state_->answers.end() ? 201 : answer->second;
    }

private:
    std::shared_ptr<State> state_;
};

class Notifier : public ::testing::Test {
protected:
    void SetUp() override { start(""); }

    // Opens the store on the file's text and starts a notifier on it.
    void start(std::string_view file_text) {
        // Ends and joins the worker of the previous start, SetUp's included, before the file and
        // store it uses are replaced.
        notifier.reset();
        testing_support::write_text_file(path, file_text);
        auto opened = MemoryPushStore::open(path);
        ASSERT_TRUE(opened) << opened.error().to_string();
        store = *opened;
        OsEntropy entropy;
        auto key = std::make_shared<const VapidKey>(*VapidKey::generate(entropy));
        PushSender sender("https://valdrome.example", EndpointPolicy{}, key, std::make_shared<FakeWallClock>());
        auto spawned = FriendNotifier::spawn(
            store,
            [this](std::string_view line) {
                // Called from the announcing thread and from the worker, so the log needs its own
                // mutex.
                std::lock_guard lock(log_mutex);
                log.emplace_back(line);
            },
            std::move(sender), std::make_unique<FakeTransport>(transport), clock.boxed());
        ASSERT_TRUE(spawned);
        notifier = *spawned;
    }

    // The log in order, except that each "signed in" line is put before the worker's lines:
    // the announcing thread writes it only after queuing, so the worker may already have
    // written its first delivery line.
    std::vector<std::string> raw_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> ordered = raw_lines();
        // A stable partition keeps the order within both groups, so the delivery lines still show
        // the order in which the worker wrote them.
        std::ranges::stable_partition(ordered, [](const std::string& line) {
            return line.find(" signed in: notifying ") != std::string::npos;
        });
        return ordered;
    }
    std::vector<std::string> posted_endpoints() {
        std::lock_guard lock(transport->mutex);
        std::vector<std::string> endpoints;
        for (const auto& post : transport->posts) {
            endpoints.push_back(post.url.text());
        }
        return endpoints;
    }
    void wait_idle() { ASSERT_TRUE(notifier->wait_idle(kWait)); }
    // Waits for posts to arrive, not to finish, so it also works while the gate is closed, when
    // wait_idle would time out.
    void wait_for_posts(std::size_t count) {
        std::unique_lock lock(transport->mutex);
        ASSERT_TRUE(transport->changed.wait_for(lock, kWait, [&] { return transport->posts.size() >= count; }));
    }
    // A test that closed the gate has to call this before the notifier is destroyed, since its
    // destructor joins a worker that may be waiting there.
    void open_gate() {
        {
            std::lock_guard lock(transport->mutex);
            transport->gate_closed = false;
        }
        transport->changed.notify_all();
    }
    // Decrypts a recorded body with the test browser's keys; as all browsers share them, it works
    // for any recipient. The index is the order of posting.
    std::string payload_of(std::size_t post) {
        std::lock_guard lock(transport->mutex);
        return testing_support::open_for_browser(transport->posts.at(post).body);
    }

    testing_support::TempDir dir;
    fs::path path = dir / "push-subscriptions.txt";
    std::shared_ptr<MemoryPushStore> store;
    std::shared_ptr<FakeTransport::State> transport = std::make_shared<FakeTransport::State>();
    FakeClock clock;
    std::mutex log_mutex;
    std::vector<std::string> log;
    // Declared last and so destroyed first: its destructor joins the worker while the log, its
    // mutex and the transport state that the worker uses still exist.
    std::shared_ptr<FriendNotifier> notifier;
};

TEST_F(Notifier, ASignInNotifiesEveryBrowserOfFriendsWhoWantIt) {
    // 2 has two browsers, 3 one, 4 switched off, 5 has none, 1 is the player (never notified).
    start(sub_line(1) + sub_line(2, 1) + sub_line(2, 2) + sub_line(3) + "off 4\n" + sub_line(4));
    notifier->announce(UserId{1}, "Ann", {UserId{1}, UserId{2}, UserId{3}, UserId{4}, UserId{5}});
    wait_idle();
    // Jobs follow the order of the friends list, and within a job the browsers follow the order of
    // the file.
    EXPECT_EQ(posted_endpoints(), (std::vector{endpoint(2, 1), endpoint(2, 2), endpoint(3)}));
    // Two friends but three deliveries: the first line counts jobs, and user 2's single job
    // reaches two browsers.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "user 1 signed in: notifying 2 friends",
                           "user 2: delivered via fcm.googleapis.com",
                           "user 2: delivered via fcm.googleapis.com",
                           "user 3: delivered via fcm.googleapis.com",
                       }));
    EXPECT_EQ(payload_of(0), friend_online_message(UserId{1}, "Ann").payload());
    // Spells out the JSON because the comparison above uses the same function on both sides and
    // would not notice a changed wording or key order.
    EXPECT_EQ(payload_of(0),
              R"({"title":"Ann is playing Cindral Valdrome","body":"Ann just signed in online. Take Valdrome City by storm together!","url":"/friends","tag":"online-1"})");
}

TEST_F(Notifier, NoJobNoLogLine) {
    start("off 2\n" + sub_line(2));
    // User 2 has a browser but is switched off and user 3 has none, so nothing is queued and even
    // the summary line is left out.
    notifier->announce(UserId{1}, "Ann", {UserId{2}, UserId{3}});
    wait_idle();
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(posted_endpoints().empty());
}

TEST_F(Notifier, AQuickReconnectIsSilentAndTwoSessionsAnnounceOnce) {
    start(sub_line(2));
    const AccountName ann = *AccountName::parse("Ann");
    notifier->signed_in(UserId{1}, ann, {UserId{2}});
    notifier->signed_off(UserId{1});
    clock.advance(2min);
    notifier->signed_in(UserId{1}, ann, {UserId{2}});  // back within five minutes
    notifier->signed_in(UserId{1}, ann, {UserId{2}});  // and a second session
    wait_idle();
    // One post for three sign-ins: the return after two minutes and the second session are both
    // silent.
    EXPECT_EQ(posted_endpoints().size(), 1u);
    // Two sessions are open, so it takes two sign-offs before the player counts as gone.
    notifier->signed_off(UserId{1});
    notifier->signed_off(UserId{1});
    // Six minutes pass the five-minute limit, so the next sign-in is announced again.
    clock.advance(6min);
    notifier->signed_in(UserId{1}, ann, {UserId{2}});
    wait_idle();
    EXPECT_EQ(posted_endpoints().size(), 2u);
}

TEST_F(Notifier, GoneSubscriptionsAreRemovedOthersKept) {
    start(sub_line(2, 1) + sub_line(2, 2) + sub_line(2, 3) + sub_line(2, 4) + sub_line(2, 5) + sub_line(2, 6));
    // The answers are filled in without the lock because the fresh worker has no job yet and
    // cannot be in post; queuing the job then makes them visible to it.
    transport->answers[endpoint(2, 1)] = 410;
    transport->answers[endpoint(2, 2)] = 404;
    transport->answers[endpoint(2, 3)] = 429;
    transport->answers[endpoint(2, 4)] = 500;
    // An error without a status; its text has to appear unchanged in the log line.
    transport->answers[endpoint(2, 5)] = std::unexpected(std::string("Operation timed out"));
    transport->answers[endpoint(2, 6)] = 202;
    notifier->announce(UserId{1}, "Ann", {UserId{2}});
    wait_idle();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "user 1 signed in: notifying 1 friends",
                           "user 2: subscription at fcm.googleapis.com gone, removed",
                           "user 2: subscription at fcm.googleapis.com gone, removed",
                           "user 2: not delivered via fcm.googleapis.com: status 429",
                           "user 2: not delivered via fcm.googleapis.com: status 500",
                           "user 2: not delivered via fcm.googleapis.com: Operation timed out",
                           "user 2: delivered via fcm.googleapis.com",
                       }));
    // Six browsers less the two that answered 410 and 404; the 429, the 500 and the timeout remove
    // nothing.
    EXPECT_EQ(store->subscriptions(UserId{2}).size(), 4u);
    // The removals must also reach the file, with the remaining lines in their old order.
    EXPECT_EQ(testing_support::read_text_file(path), sub_line(2, 3) + sub_line(2, 4) + sub_line(2, 5) + sub_line(2, 6));
}

TEST_F(Notifier, AFailedRemovalIsLoggedAndTheSubscriptionStays) {
    start(sub_line(2));
    transport->answers[endpoint(2)] = 410;
    // A directory occupies the path of the temporary file, so the store cannot write there.
    fs::create_directory(temporary_path(path));  // every save fails
    notifier->announce(UserId{1}, "Ann", {UserId{2}});
    wait_idle();
    const auto logged = lines();
    // The summary, the line for the gone subscription and then the store's error, which is why
    // index 2 is examined.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_TRUE(logged[2].starts_with("push subscription store error: " + temporary_path(path).string() + ": "))
        << logged[2];
    EXPECT_EQ(store->subscriptions(UserId{2}).size(), 1u);
}

TEST_F(Notifier, AnEndpointOutsideThePolicyIsNotContactedAndStays) {
    // The store loads an endpoint that the policy refuses; it is judged when the request is built,
    // so the refusal shows up as a failed delivery.
    start(fmt::format("sub 2 http://127.0.0.1:9/push/x {} {}\n", kBrowserPublic, kAuth) + sub_line(2));
    notifier->announce(UserId{1}, "Ann", {UserId{2}});
    wait_idle();
    EXPECT_EQ(posted_endpoints(), std::vector{endpoint(2)});
    // Index 0 is the summary line. The host appears without the port that the URL names.
    EXPECT_EQ(lines().at(1), "user 2: not delivered via 127.0.0.1: endpoint no longer allowed");
    EXPECT_EQ(store->subscriptions(UserId{2}).size(), 2u);
}

TEST_F(Notifier, TheQueueHolds1024JobsAndDropsTheRestWithALineEach) {
    std::string text = sub_line(2);
    for (std::uint32_t friend_id = 100; friend_id < 100 + 1030; ++friend_id) {
        text += sub_line(friend_id);
    }
    start(text);
    // Set without the lock, as no job has been queued since start and so no post can be reading
    // it.
    transport->gate_closed = true;
    notifier->announce(UserId{1}, "Ann", {UserId{2}});
    // Waiting here makes the numbers exact: if the first job were still queued, only 1023 of the
    // next jobs would fit.
    wait_for_posts(1);  // the worker holds that job; the queue is empty again
    std::vector<UserId> many;
    for (std::uint32_t friend_id = 100; friend_id < 100 + 1030; ++friend_id) {
        many.push_back(UserId{friend_id});
    }
    // Returns with the worker still stuck on the network.
    notifier->announce(UserId{3}, "Bob", many);
    const auto logged = raw_lines();  // the worker is stuck, so the order is the announcer's
    // 1030 friends less 1024 places leaves six drops, each with its own line.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "queue full, notification dropped"), 6);
    EXPECT_EQ(logged.back(), "user 3 signed in: notifying 1024 friends");
    // User 2 has a browser and no earlier test, so the request gets as far as the full queue and
    // is refused there.
    EXPECT_EQ(notifier->send_test(UserId{2}), TestOutcome::QueueBusy);
    open_gate();
    wait_idle();
    // The job held at the gate plus the 1024 queued ones; neither the six dropped jobs nor the
    // refused test is posted.
    EXPECT_EQ(posted_endpoints().size(), 1u + 1024u);
}

TEST_F(Notifier, TestsHaveACooldownOfThirtySeconds) {
    start(sub_line(2) + "off 3\n" + sub_line(3));
    EXPECT_EQ(notifier->send_test(UserId{4}), TestOutcome::NoDevices);
    EXPECT_EQ(notifier->send_test(UserId{2}), TestOutcome::TestSent);
    clock.advance(10s);
    EXPECT_EQ(notifier->send_test(UserId{2}), TestOutcome::TooSoon);
    // Still NoDevices instead of TooSoon: the first refusal started no cooldown.
    EXPECT_EQ(notifier->send_test(UserId{4}), TestOutcome::NoDevices);
    // Ten seconds after user 2's test, which shows that the cooldown is kept per user.
    EXPECT_EQ(notifier->send_test(UserId{3}), TestOutcome::TestSent);  // sent though switched off
    clock.advance(20s);
    // Exactly 30 seconds after the accepted test, the first moment allowed; the refused attempt at
    // 10 seconds did not extend the wait.
    EXPECT_EQ(notifier->send_test(UserId{2}), TestOutcome::TestSent);
    wait_idle();
    EXPECT_EQ(posted_endpoints(), (std::vector{endpoint(2), endpoint(3), endpoint(2)}));
    EXPECT_EQ(payload_of(0), test_message().payload());
    EXPECT_EQ(payload_of(0),
              R"({"title":"Notifications are on","body":"You will hear here when a friend starts playing Cindral Valdrome.","url":"/notifications","tag":"test"})");
}

TEST_F(Notifier, NoticeCodesOfTheOutcomes) {
    EXPECT_EQ(notice_code(TestOutcome::TestSent), "test-sent");
    EXPECT_EQ(notice_code(TestOutcome::NoDevices), "test-none");
    EXPECT_EQ(notice_code(TestOutcome::TooSoon), "test-soon");
    EXPECT_EQ(notice_code(TestOutcome::QueueBusy), "test-busy");
}

TEST_F(Notifier, MessagesOfTheTable) {
    const PushMessage online = friend_online_message(UserId{42}, "Zed");
    // The tag is optional, and comparing it with text holds only when it has a value, so this also
    // proves that it is set.
    EXPECT_EQ(online.tag, "online-42");
    EXPECT_EQ(online.ttl, 900s);
    EXPECT_EQ(online.url, "/friends");
    EXPECT_EQ(test_message().ttl, 60s);
    EXPECT_EQ(test_message().tag, "test");
}

TEST_F(Notifier, TheWorkerSurvivesAJobThatThrows) {
    start(sub_line(2) + sub_line(3));
    // Only the first post throws, which is the one for user 2, as jobs run in the order of the
    // friends list.
    transport->throw_next = true;
    notifier->announce(UserId{1}, "Ann", {UserId{2}, UserId{3}});
    // Returning in time shows that the job that threw was still marked as finished.
    wait_idle();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[1], "user 2: delivery stopped: transport exploded");
    // The same worker goes on to the next job after the exception.
    EXPECT_EQ(logged[2], "user 3: delivered via fcm.googleapis.com");
}

}  // namespace
}  // namespace push
