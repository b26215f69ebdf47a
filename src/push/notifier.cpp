/*
 * Turns sign-ins and test requests on the caller's thread into deliveries on a worker thread.
 * announce and send_test build jobs and put them into a JobQueue; run_jobs takes them out and
 * passes each through deliver to deliver_to, which builds a request, posts it and acts on the
 * answer. Both sides hold shares of the queue and the store, while the debounce and cooldown
 * records stay on the caller's side under a mutex each. Every job taken has to be followed by
 * finished, or wait_idle cannot see the queue as idle, and the queue has to be closed before the
 * worker is joined.
 */
#include "push/notifier.hpp"

#include <exception>

#include <fmt/format.h>

#include "metrics.hpp"

namespace push {

namespace {

enum class Outcome { Delivered, Gone, Failed };

// Only 404 and 410 lead to removal. Any status outside these and 200 to 202, such as 429 or 500,
// is a failure that keeps the subscription for later messages.
Outcome outcome_of(int status) {
    if (status >= 200 && status <= 202) {
        return Outcome::Delivered;
    }
    if (status == 404 || status == 410) {
        return Outcome::Gone;
    }
    return Outcome::Failed;
}

// Metrics are optional: a null pointer makes this do nothing, so callers need no check of their
// own.
void count(Metrics* metrics, PushResult result) {
    if (metrics != nullptr) {
        metrics->push_delivery(result);
    }
}

void deliver_to(PushStore& store, const PushSender& sender, const Job& job, const Subscription& subscription,
                PushTransport& transport, const Logger& log, Metrics* metrics) {
    const std::string host = subscription.host();
    auto request = sender.request(subscription, job.message);
    // A request can be refused before any network use, for example for an endpoint the policy does
    // not allow; the subscription then stays in the store.
    if (!request) {
        count(metrics, PushResult::Failed);
        log(fmt::format("user {}: not delivered via {}: {}", job.recipient, host, request.error()));
        return;
    }
    const auto status = transport.post(*request);
    // An error here means that no HTTP status came back, such as a timeout, so it says nothing
    // about the subscription and must not remove it.
    if (!status) {
        count(metrics, PushResult::Failed);
        log(fmt::format("user {}: not delivered via {}: {}", job.recipient, host, status.error()));
        return;
    }
    switch (outcome_of(*status)) {
        case Outcome::Delivered:
            count(metrics, PushResult::Delivered);
            log(fmt::format("user {}: delivered via {}", job.recipient, host));
            return;
        case Outcome::Gone:
            count(metrics, PushResult::Gone);
            log(fmt::format("user {}: subscription at {} gone, removed", job.recipient, host));
            // A removal that fails adds the store's error as a second line and is not tried again
            // here.
            if (auto removed = store.remove(job.recipient, subscription.endpoint); !removed) {
                log(removed.error().to_string());
            }
            return;
        case Outcome::Failed:
            count(metrics, PushResult::Failed);
            log(fmt::format("user {}: not delivered via {}: status {}", job.recipient, host, *status));
            return;
    }
}

// The worker thread: one job at a time until the queue is closed and drained. Nothing a job
// throws may end the thread (or the process).
void run_jobs(JobQueue& queue, PushStore& store, const Logger& log, const PushSender& sender,
              PushTransport& transport, Metrics* metrics) {
    while (auto job = queue.take()) {
        try {
            // An exception leaves deliver at once, so the recipient's remaining browsers are
            // skipped for this job; the next job starts normally.
            deliver(store, sender, *job, transport, log, metrics);
        } catch (const std::exception& error) {
            log(fmt::format("user {}: delivery stopped: {}", job->recipient, error.what()));
        } catch (...) {
            log(fmt::format("user {}: delivery stopped", job->recipient));
        }
        // Placed after the handlers so that a job that threw and was caught is also marked as
        // ended; otherwise wait_idle would run into its timeout.
        queue.finished();
    }
}

// The parameters are taken by value so that the thread owns the sender and transport and keeps its
// own shares of the queue, store and metrics for as long as it runs.
void run_worker(std::shared_ptr<JobQueue> queue, std::shared_ptr<PushStore> store, Logger log, PushSender sender,
                std::unique_ptr<PushTransport> transport, std::shared_ptr<Metrics> metrics) {
    try {
        run_jobs(*queue, *store, log, sender, *transport, metrics.get());
    } catch (...) {
        // Only running out of memory gets here; the queue then fills and drops with its line.
        write_stderr("valdrome-server: warning: the push worker stopped\n");
    }
}

}  // namespace

// The name goes in as it is; escaping is left to PushMessage::payload.
PushMessage friend_online_message(UserId user, std::string_view name) {
    return PushMessage{
        .title = fmt::format("{} is playing Cindral Valdrome", name),
        .body = fmt::format("{} just signed in online. Take Valdrome City by storm together!", name),
        .url = "/friends",
        .tag = fmt::format("online-{}", user),
        .ttl = kFriendOnlineTtl,
    };
}

PushMessage test_message() {
    return PushMessage{
        .title = "Notifications are on",
        .body = "You will hear here when a friend starts playing Cindral Valdrome.",
        .url = "/notifications",
        .tag = "test",
        .ttl = kTestTtl,
    };
}

// The views refer to string literals, so they stay valid for the whole program.
std::string_view notice_code(TestOutcome outcome) {
    switch (outcome) {
        case TestOutcome::TestSent: return "test-sent";
        case TestOutcome::NoDevices: return "test-none";
        case TestOutcome::TooSoon: return "test-soon";
        case TestOutcome::QueueBusy: return "test-busy";
    }
    return "";
}

JobQueue::Put JobQueue::try_put(Job job) {
    {
        std::lock_guard lock(mutex_);
        // Closed is tested before full, so a queue that is both answers Closed and queue_job
        // writes no drop line for it.
        if (closed_) {
            return Put::Closed;
        }
        // The job being delivered has already left jobs_, so with a capacity of 1024 there can be
        // 1024 waiting plus one running.
        if (jobs_.size() >= capacity_) {
            return Put::Full;
        }
        jobs_.push_back(std::move(job));
    }
    // The receiver and wait_idle share this condition variable, so all waiters are woken; waking
    // just one could pick the wrong one and leave the job unnoticed.
    changed_.notify_all();
    return Put::Queued;
}

std::optional<Job> JobQueue::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    // Tests for emptiness rather than closed_, so jobs left at closing are still handed out before
    // the receiver gets nullopt.
    if (jobs_.empty()) {
        return std::nullopt;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the pop, so wait_idle can never find the queue empty while the
    // job just taken looks finished.
    running_ = true;
    return job;
}

void JobQueue::finished() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    changed_.notify_all();
}

void JobQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool JobQueue::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns the condition's value when the wait ends, so an already idle queue gives true at
    // once and a timeout gives false.
    return changed_.wait_for(lock, timeout, [&] { return jobs_.empty() && !running_; });
}

std::size_t JobQueue::size() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void deliver(PushStore& store, const PushSender& sender, const Job& job, PushTransport& transport,
             const Logger& log, Metrics* metrics) {
    for (const Subscription& subscription : store.subscriptions(job.recipient)) {
        deliver_to(store, sender, job, subscription, transport, log, metrics);
    }
}

FriendNotifier::FriendNotifier(std::shared_ptr<PushStore> store, Logger log, std::unique_ptr<Clock> clock,
                               std::shared_ptr<JobQueue> queue)
    : store_(std::move(store)), log_(std::move(log)), clock_(std::move(clock)), queue_(std::move(queue)) {}

std::expected<std::shared_ptr<FriendNotifier>, std::string> FriendNotifier::spawn(
    std::shared_ptr<PushStore> store, Logger log, PushSender sender, std::unique_ptr<PushTransport> transport,
    std::unique_ptr<Clock> clock, std::shared_ptr<Metrics> metrics) {
    auto queue = std::make_shared<JobQueue>(kQueueCapacity);
    auto notifier = std::make_shared<FriendNotifier>(store, log, std::move(clock), queue);
    try {
        // run_worker gets its own share of the queue instead of a pointer to the notifier, so the
        // worker does not keep the notifier alive and its destructor can run.
        notifier->worker_ = std::thread(run_worker, queue, std::move(store), std::move(log), std::move(sender),
                                        std::move(transport), std::move(metrics));
    } catch (const std::system_error&) {
        // The notifier is dropped here with no thread to join, which is why the destructor checks
        // joinable.
        return std::unexpected("failed to spawn thread");
    }
    return notifier;
}

FriendNotifier::~FriendNotifier() {
    // Without closing first, the worker would wait in take for ever and the join would not return.
    queue_->close();
    if (worker_.joinable()) {
        worker_.join();
    }
}

JobQueue::Put FriendNotifier::queue_job(Job job) {
    const JobQueue::Put put = queue_->try_put(std::move(job));
    if (put == JobQueue::Put::Full) {
        log_("queue full, notification dropped");
    }
    return put;
}

void FriendNotifier::signed_in(UserId user, const AccountName& name, const std::vector<UserId>& friends) {
    announce(user, name.text(), friends);
}

void FriendNotifier::announce(UserId user, std::string_view name, const std::vector<UserId>& friends) {
    bool notify = false;
    {
        std::lock_guard lock(debounce_mutex_);
        // The clock is read under the mutex so that the debounce sees times in the order of its
        // calls. It is told of each sign-in, even one without friends, because later decisions
        // depend on it.
        notify = debounce_.signed_in(user, clock_->now());
    }
    if (!notify) {
        return;
    }
    const PushMessage message = friend_online_message(user, name);
    std::size_t queued = 0;
    for (UserId friend_id : friends) {
        // Skips the player, friends with notifications off and friends without a browser, so none
        // of them takes a place in the bounded queue.
        if (friend_id == user || !store_->enabled(friend_id) || store_->subscriptions(friend_id).empty()) {
            continue;
        }
        if (queue_job(Job{friend_id, message}) == JobQueue::Put::Queued) {
            ++queued;
        }
    }
    // Counts accepted jobs, not browsers or dropped jobs: 1030 friends with 1024 free places give
    // 1024.
    if (queued > 0) {
        log_(fmt::format("user {} signed in: notifying {} friends", user, queued));
    }
}

void FriendNotifier::signed_off(UserId user) {
    std::lock_guard lock(debounce_mutex_);
    debounce_.signed_off(user, clock_->now());
}

TestOutcome FriendNotifier::send_test(UserId user) {
    // Checked before the cooldown, so a user without a browser starts none and can test as soon as
    // one is registered.
    if (store_->subscriptions(user).empty()) {
        return TestOutcome::NoDevices;
    }
    const Instant now = clock_->now();
    {
        std::lock_guard lock(cooldown_mutex_);
        // The comparison is strict: 29 seconds after the last test is too soon, exactly 30 is
        // allowed.
        if (const auto last = last_test_.find(user); last != last_test_.end() && now - last->second < kTestCooldown) {
            return TestOutcome::TooSoon;
        }
        // Drops the expired entries of every user, so the map does not keep growing with each user
        // who ever sent a test.
        std::erase_if(last_test_, [&](const auto& entry) { return now - entry.second >= kTestCooldown; });
        last_test_[user] = now;
    }
    return queue_job(Job{user, test_message()}) == JobQueue::Put::Queued ? TestOutcome::TestSent
                                                                           : TestOutcome::QueueBusy;
}

}  // namespace push
