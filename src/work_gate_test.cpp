#include "work_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts.hpp"
#include "password_hash.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Waits (bounded, generously) until the condition holds; the tests observe the gate's own
// counts instead of guessing how long a thread takes to get somewhere.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Slow work injected into a gate: each piece runs until the test releases it.
class SlowWork {
public:
    explicit SlowWork(WorkGate& gate) : gate_(gate) {}
    ~SlowWork() {
        release_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Starts piece `id` on its own thread and returns once it runs or waits in the gate's queue,
    // so that the arrival order is the order of the calls.
    void start(int id) {
        auto released = std::make_shared<std::promise<void>>();
        {
            std::lock_guard lock(mutex_);
            releases_.push_back(released);
        }
        const std::size_t queued = gate_.waiting();
        threads_.emplace_back([this, id, gate = &gate_, done = released->get_future().share()] {
            gate->run([&] {
                {
                    std::lock_guard lock(mutex_);
                    entered_.push_back(id);
                }
                done.wait();
            });
        });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex_);
            return std::ranges::find(entered_, id) != entered_.end() || gate_.waiting() == queued + 1;
        }));
    }
    void release(int id) { releases_.at(static_cast<std::size_t>(id))->set_value(); }
    void release_all() {
        for (auto& release : releases_) {
            try {
                release->set_value();
            } catch (const std::future_error&) {  // released already
            }
        }
    }
    std::vector<int> entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    WorkGate& gate_;
    mutable std::mutex mutex_;
    std::vector<int> entered_;
    std::vector<std::shared_ptr<std::promise<void>>> releases_;
    std::vector<std::thread> threads_;
};

TEST(WorkGate, AtMostItsSlotsRunAndTheOthersGetInInArrivalOrder) {
    WorkGate gate(2);
    SlowWork work(gate);
    for (int id = 0; id < 5; ++id) {
        work.start(id);
    }
    EXPECT_EQ(gate.running(), 2u);
    EXPECT_EQ(gate.waiting(), 3u);
    EXPECT_EQ(work.entered(), (std::vector<int>{0, 1}));

    work.release(1);
    ASSERT_TRUE(eventually([&] { return work.entered().size() == 3; }));
    EXPECT_EQ(work.entered(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(gate.running(), 2u);
    EXPECT_EQ(gate.waiting(), 2u);

    // One freed slot at a time, so that each grant is seen before the next is made.
    work.release(0);
    ASSERT_TRUE(eventually([&] { return work.entered().size() == 4; }));
    work.release(2);
    ASSERT_TRUE(eventually([&] { return work.entered().size() == 5; }));
    EXPECT_EQ(work.entered(), (std::vector<int>{0, 1, 2, 3, 4}));
    work.release(3);
    work.release(4);
    ASSERT_TRUE(eventually([&] { return gate.running() == 0; }));
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(WorkGate, ImpatientCallerLeavesTheQueueAndTakesNoSlot) {
    WorkGate gate(1);
    SlowWork work(gate);
    work.start(0);
    // The one slot is held until the test says so: no wait, long or short, can get in.
    EXPECT_FALSE(gate.enter_within(0ms));
    EXPECT_FALSE(gate.enter_within(20ms));
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(gate.running(), 1u);

    work.start(1);  // waits in the queue
    work.release(0);
    ASSERT_TRUE(eventually([&] { return work.entered().size() == 2; }));
    work.release(1);
    ASSERT_TRUE(eventually([&] { return gate.running() == 0; }));
    {
        auto pass = gate.enter_within(0ms);
        EXPECT_TRUE(pass);
        EXPECT_EQ(gate.running(), 1u);
    }
    EXPECT_EQ(gate.running(), 0u);
}

TEST(WorkGate, PatientCallerGetsTheSlotWhenItIsFreed) {
    WorkGate gate(1);
    SlowWork work(gate);
    work.start(0);
    auto waiting = std::async(std::launch::async, [&] { return gate.enter_within(std::chrono::hours(1)).has_value(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    work.release(0);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(gate.running(), 0u);
}

TEST(WorkGate, ZeroSlotsIsOne) { EXPECT_EQ(WorkGate(0).slots(), 1u); }

TEST(PasswordWorkGate, SlotsFollowTheCoresUpToFour) {
    EXPECT_EQ(password_work_slots(0), 1u);
    EXPECT_EQ(password_work_slots(1), 1u);
    EXPECT_EQ(password_work_slots(3), 3u);
    EXPECT_EQ(password_work_slots(4), 4u);
    EXPECT_EQ(password_work_slots(64), 4u);
    EXPECT_EQ(password_work_gate().slots(), password_work_slots(std::thread::hardware_concurrency()));
}

// The account store's hashing and checking wait for the process-wide gate: with every slot held
// by slow work, a login and a sign-up queue up, and when the slots come free they get the
// answers they would have had anyway.
TEST(PasswordWorkGate, AccountStoreWorkWaitsItsTurnAndAnswersAsBefore) {
    testing_support::TempDir dir;
    const Argon2Cost cheap{256, 1, 1};
    auto store = MemoryAccounts::open(dir / "accounts.txt", std::make_unique<OsEntropy>(), cheap);
    ASSERT_TRUE(store);
    const auto racer = *AccountName::parse("Racer");
    ASSERT_TRUE((*store)->create(racer, "right password"));

    WorkGate& gate = password_work_gate();
    ASSERT_EQ(gate.running(), 0u);
    SlowWork work(gate);
    for (int id = 0; id < static_cast<int>(gate.slots()); ++id) {
        work.start(id);
    }
    auto right = std::async(std::launch::async, [&] { return (*store)->verify(racer, "right password"); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    auto wrong = std::async(std::launch::async, [&] { return (*store)->verify(racer, "wrong password"); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
    auto created = std::async(std::launch::async, [&] { return (*store)->create(*AccountName::parse("Other"), "pw"); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
    EXPECT_EQ(right.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(created.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ((*store)->len(), 1u);

    work.release_all();
    const auto verified = right.get();
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->name.text(), "Racer");
    EXPECT_FALSE(wrong.get());
    EXPECT_TRUE(created.get());
    EXPECT_EQ((*store)->len(), 2u);
}

}  // namespace
