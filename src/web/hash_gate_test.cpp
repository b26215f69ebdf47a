/*
 * Checks the limit of two, the busy answer, the hand-over of a freed place and the return of a
 * place after an exception. Two held operations fill the gate, and a third caller then has to wait
 * in DrivenWait, whose shared State tells the test that it is there. A latch, promises and
 * condition variables fix the order of events, so no test has to sleep and hope.
 */
#include "web/hash_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace web {
namespace {

// A wait the test drives: it tells when a caller has started waiting, and its time runs out
// only when the test says so.
class DrivenWait final : public GateWait {
public:
    // Shared by the test and the wait object that the gate owns. wait() and expired() take this
    // mutex while the gate's mutex is held, so nothing may take the two in the reverse order.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        bool expired = false;
        std::condition_variable* gate = nullptr;
        std::mutex* gate_mutex = nullptr;
        Duration asked{};
    };

    explicit DrivenWait(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Duration timeout,
              const std::function<bool()>& ready) override {
        {
            std::lock_guard own(state_->mutex);
            ++state_->waiting;
            state_->gate = &changed;
            state_->gate_mutex = lock.mutex();
            state_->asked = timeout;
        }
        state_->changed.notify_all();
        changed.wait(lock, [&] { return ready() || expired(); });
        return ready();
    }

private:
    bool expired() {
        std::lock_guard own(state_->mutex);
        return state_->expired;
    }
    std::shared_ptr<State> state_;
};

void await_waiter(DrivenWait::State& state) {
    std::unique_lock lock(state.mutex);
    ASSERT_TRUE(state.changed.wait_for(lock, std::chrono::seconds(30), [&] { return state.waiting > 0; }));
}

// The time-out passes: under the gate's mutex, so the waiter cannot miss the wake-up.
void expire(DrivenWait::State& state) {
    std::mutex* gate_mutex = nullptr;
    {
        // This lock ends before the gate's mutex is taken; holding both here would reverse the
        // order used in wait() and could deadlock.
        std::lock_guard lock(state.mutex);
        state.expired = true;
        gate_mutex = state.gate_mutex;
    }
    std::lock_guard gate_lock(*gate_mutex);
    state.gate->notify_all();
}

// An operation that holds its place in the gate until released.
struct SlowHash {
    std::latch started{1};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

// Runs the slow hash through the gate on its own thread; returns once it holds its place.
std::future<std::optional<int>> hold(HashGate& gate, SlowHash& hash, int result) {
    auto running = std::async(std::launch::async, [&gate, &hash, result] {
        return gate.run([&hash, result] {
            hash.started.count_down();
            hash.released.wait();
            return result;
        });
    });
    // The latch is counted down from inside run(), so after two calls of hold() the gate is
    // certain to be full.
    hash.started.wait();
    return running;
}

TEST(HashGate, ThirdWaitsAndIsBusyWhenTheWaitRunsOut) {
    auto state = std::make_shared<DrivenWait::State>();
    HashGate gate(std::make_unique<DrivenWait>(state));
    SlowHash one;
    SlowHash two;
    auto first = hold(gate, one, 1);
    auto second = hold(gate, two, 2);
    EXPECT_EQ(gate.running(), 2u);

    bool third_ran = false;
    auto third = std::async(std::launch::async, [&] { return gate.run([&] { third_ran = true; return 3; }); });
    await_waiter(*state);
    // wait() stores the time-out in the same locked block that raises `waiting`, so it is set once
    // await_waiter() has seen the caller.
    EXPECT_EQ(state->asked, std::chrono::seconds(5));
    expire(*state);
    EXPECT_EQ(third.get(), std::nullopt);
    EXPECT_FALSE(third_ran);

    one.release.set_value();
    two.release.set_value();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 2);
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_EQ(gate.run([] { return 4; }), 4);  // free places need no wait
    // Still one: the first two operations and the last one found the count below two and never
    // reached the wait.
    EXPECT_EQ(state->waiting, 1);
}

TEST(HashGate, WaiterRunsWhenAPlaceFreesInTime) {
    auto state = std::make_shared<DrivenWait::State>();
    HashGate gate(std::make_unique<DrivenWait>(state));
    SlowHash one;
    SlowHash two;
    auto first = hold(gate, one, 1);
    auto second = hold(gate, two, 2);
    auto third = std::async(std::launch::async, [&] { return gate.run([] { return 3; }); });
    await_waiter(*state);
    one.release.set_value();
    // Nothing expires the wait here, so the third result can come only after leave() has lowered
    // the count.
    EXPECT_EQ(third.get(), 3);
    two.release.set_value();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 2);
}

TEST(HashGate, PlaceIsGivenBackWhenTheOperationThrows) {
    HashGate gate;
    // The exception passes through run(), where the destructor of Leave gives the place back
    // during unwinding.
    EXPECT_THROW(gate.run([]() -> int { throw std::runtime_error("hash failed"); }), std::runtime_error);
    EXPECT_EQ(gate.running(), 0u);
}

}  // namespace
}  // namespace web
