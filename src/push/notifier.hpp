#pragma once
// Tells a player's friends, by Web Push, that the player has signed in to the lobby.
//
// FriendNotifier is the friend service's presence observer. A sign-in that SignInDebounce finds
// worth announcing becomes one job per friend who has notifications on and a browser
// registered; jobs go into a bounded queue (1024) without waiting, and one worker thread
// delivers them one at a time, in order, to every browser of the recipient, logging each
// outcome and removing subscriptions the push service reports gone (404, 410). Presence calls
// and tests take only the notifier's two short mutexes and the store's lock: they never wait
// for the network, and a full queue drops the job with a log line.
//
// Log lines go through the logger (which writes "[push] {text}"); they name endpoint hosts only,
// never whole endpoints. The worker catches everything a job throws.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "console.hpp"
#include "lobby/friend_service.hpp"
#include "push/debounce.hpp"
#include "push/message.hpp"
#include "push/sender.hpp"
#include "push/subscriptions.hpp"
#include "user_id.hpp"

class Metrics;

namespace push {

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::chrono::seconds kTestCooldown{30};
inline constexpr std::chrono::seconds kFriendOnlineTtl{900};
inline constexpr std::chrono::seconds kTestTtl{60};

struct Job {
    UserId recipient;
    PushMessage message;
};

// "{name} is playing Cindral Valdrome", tag "online-{user}", to "/friends", held 15 minutes.
PushMessage friend_online_message(UserId user, std::string_view name);
// "Notifications are on", tag "test", to "/notifications", held one minute.
PushMessage test_message();

enum class TestOutcome { TestSent, NoDevices, TooSoon, QueueBusy };

// The notice code the notifications page shows for the outcome: "test-sent", "test-none",
// "test-soon", "test-busy".
std::string_view notice_code(TestOutcome outcome);

// A bounded first-in first-out queue of jobs: many senders that never wait, one receiver that
// does. Closing it lets the receiver take what is left and then end.
class JobQueue {
public:
    enum class Put { Queued, Full, Closed };

    explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

    Put try_put(Job job);
    // The next job, waiting for one; nullopt once the queue is closed and empty. The job counts
    // as running until `finished`.
    std::optional<Job> take();
    void finished();
    void close();
    // Waits until no job is queued or running, at most `timeout`; whether that happened.
    bool wait_idle(std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool closed_ = false;
};

// One job on the worker: every browser of the recipient, in list order; a failure for one does
// not stop the others and nothing is retried. Each outcome is counted in `metrics` when given.
void deliver(PushStore& store, const PushSender& sender, const Job& job, PushTransport& transport,
             const Logger& log, Metrics* metrics = nullptr);

class FriendNotifier final : public PresenceObserver {
public:
    // Starts the worker, which owns the sender and the transport; "failed to spawn thread"
    // when it cannot be started.
    static std::expected<std::shared_ptr<FriendNotifier>, std::string> spawn(
        std::shared_ptr<PushStore> store, Logger log, PushSender sender, std::unique_ptr<PushTransport> transport,
        std::unique_ptr<Clock> clock, std::shared_ptr<Metrics> metrics = nullptr);

    // Closes the queue; the worker delivers what is queued and ends, and is joined here.
    ~FriendNotifier() override;
    FriendNotifier(const FriendNotifier&) = delete;
    FriendNotifier& operator=(const FriendNotifier&) = delete;

    void signed_in(UserId user, const AccountName& name, const std::vector<UserId>& friends) override;
    void signed_off(UserId user) override;
    // The same as signed_in, for a name already known as text.
    void announce(UserId user, std::string_view name, const std::vector<UserId>& friends);

    // Queues a test notification to every browser of the user (whether or not notifications
    // are on), at most one accepted test per user every 30 seconds.
    TestOutcome send_test(UserId user);

    // Waits until every queued job has been delivered, at most `timeout` (tests, tools and the
    // clean stop).
    bool wait_idle(std::chrono::milliseconds timeout) { return queue_->wait_idle(timeout); }
    // Takes no new job; the worker delivers what is queued and ends (the clean stop).
    void close() { queue_->close(); }

    FriendNotifier(std::shared_ptr<PushStore> store, Logger log, std::unique_ptr<Clock> clock,
                   std::shared_ptr<JobQueue> queue);

private:
    // Queued, or logged as dropped when the queue is full (a closed queue drops silently).
    JobQueue::Put queue_job(Job job);

    std::shared_ptr<PushStore> store_;
    Logger log_;
    std::unique_ptr<Clock> clock_;
    std::shared_ptr<JobQueue> queue_;
    std::mutex debounce_mutex_;
    SignInDebounce debounce_;
    std::mutex cooldown_mutex_;
    std::map<UserId, Instant> last_test_;
    std::thread worker_;
};

}  // namespace push
