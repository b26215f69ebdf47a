#pragma once
// A gate that lets at most a fixed number of pieces of work run at once; the others wait their
// turn, first come first served. The password hashing of the whole process runs through one
// (password_work_gate, password_hash.hpp) so that a flood of logins holds a bounded amount of
// Argon2id memory however many connections send one; a caller with a time limit of its own (the
// website's two-at-once HashGate) waits with enter_within and gives up when its patience ends.
//
// Thread safety: every member may be called from any thread. A Pass is released by its holder.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "clock.hpp"

class WorkGate {
public:
    // At least one slot, whatever is asked for.
    explicit WorkGate(std::size_t slots);
    WorkGate(const WorkGate&) = delete;
    WorkGate& operator=(const WorkGate&) = delete;

    // A slot held; it goes to the next waiter (or back to the gate) when the pass is dropped.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass();

    private:
        friend class WorkGate;
        explicit Pass(WorkGate* gate) : gate_(gate) {}
        WorkGate* gate_;
    };

    // Waits for a slot as long as it takes.
    Pass enter();
    // Waits for a slot at most `patience` (measured on the system's monotonic clock); nothing
    // when none came free in that time, and then the caller has left the queue.
    std::optional<Pass> enter_within(Duration patience);

    // Runs the work holding a slot and returns what it returns.
    template <class Work>
    decltype(auto) run(Work&& work) {
        const Pass pass = enter();
        return std::forward<Work>(work)();
    }

    std::size_t slots() const { return slots_; }
    // How many hold a slot and how many wait for one, right now (for tests and reports).
    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
    };

    // Waits for a slot, at most `patience` when given.
    std::optional<Pass> take_turn(std::optional<Duration> patience);
    void leave();

    const std::size_t slots_;
    mutable std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<Waiter*> queue_;  // in arrival order; a freed slot goes straight to the front
};
