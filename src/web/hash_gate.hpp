#pragma once
// Bounds the website's password work (Argon2id hashing and checking) to two operations at a
// time, so that a flood of logins cannot exhaust the machine. A third caller waits, at most five
// seconds in total, for one of the two to finish, and otherwise gets "busy" (nullopt).
//
// Thread-safe: one mutex over the count, with a condition variable; the operation itself runs
// outside the lock.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "clock.hpp"

namespace web {

// How a caller waits for a free place: the system's timed wait, or in tests one they drive.
class GateWait {
public:
    virtual ~GateWait() = default;
    // Waits on the condition variable until `ready` holds or the time-out has passed; returns
    // `ready()` at the end. Called with the lock held, returns with it held.
    virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Duration timeout,
                      const std::function<bool()>& ready) = 0;
};

class SystemGateWait final : public GateWait {
public:
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Duration timeout,
              const std::function<bool()>& ready) override {
        return changed.wait_for(lock, timeout, ready);
    }
};

class HashGate {
public:
    static constexpr std::size_t kRunning = 2;
    static constexpr Duration kWait = std::chrono::seconds(5);

    explicit HashGate(std::unique_ptr<GateWait> wait = std::make_unique<SystemGateWait>());
    HashGate(const HashGate&) = delete;
    HashGate& operator=(const HashGate&) = delete;

    // The operation's result, or nullopt when two others kept running for the whole wait.
    template <class Operation>
    auto run(Operation&& operation) -> std::optional<std::invoke_result_t<Operation>> {
        if (!enter()) {
            return std::nullopt;
        }
        Leave leave{this};
        return std::optional<std::invoke_result_t<Operation>>(std::forward<Operation>(operation)());
    }

    std::size_t running() const;

    // Told how long each caller waited for its place (zero when one was free, the whole wait
    // when it gave up). Set before the gate is used.
    void set_wait_observer(std::function<void(Duration)> observer) { observe_wait_ = std::move(observer); }

private:
    struct Leave {
        HashGate* gate;
        ~Leave() { gate->leave(); }
    };
    bool enter();
    void leave();

    std::unique_ptr<GateWait> wait_;
    std::function<void(Duration)> observe_wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
};

}  // namespace web
