#include "work_gate.hpp"

#include <algorithm>

WorkGate::WorkGate(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

WorkGate::Pass::~Pass() {
    if (gate_ != nullptr) {
        gate_->leave();
    }
}

WorkGate::Pass WorkGate::enter() { return *take_turn(std::nullopt); }

std::optional<WorkGate::Pass> WorkGate::enter_within(Duration patience) { return take_turn(patience); }

std::optional<WorkGate::Pass> WorkGate::take_turn(std::optional<Duration> patience) {
    std::unique_lock lock(mutex_);
    if (running_ < slots_ && queue_.empty()) {
        ++running_;
        return Pass(this);
    }
    Waiter waiter;
    queue_.push_back(&waiter);
    const auto granted = [&] { return waiter.granted; };
    if (!patience) {
        waiter.wake.wait(lock, granted);
        return Pass(this);
    }
    if (waiter.wake.wait_for(lock, *patience, granted)) {
        return Pass(this);
    }
    // Not granted, so still queued: a slot handed over always pops its waiter under the lock.
    queue_.erase(std::ranges::find(queue_, &waiter));
    return std::nullopt;
}

void WorkGate::leave() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        --running_;
        return;
    }
    // The slot passes to the longest waiter without ever being free, so nobody overtakes it.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->wake.notify_one();
}

std::size_t WorkGate::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t WorkGate::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}
