/*
 * Keeps the count behind the gate: entering takes a place under the mutex or gives up, and each
 * successful entry needs exactly one leave.
 */
#include "web/hash_gate.hpp"

namespace web {

HashGate::HashGate(std::unique_ptr<GateWait> wait) : wait_(std::move(wait)) {}

bool HashGate::enter() {
    const Instant began = std::chrono::steady_clock::now();
    bool entered = false;
    {
        std::unique_lock lock(mutex_);
        // The wait object is asked only when no place is free; at a count of 1 the caller goes
        // straight in.
        entered = running_ < kRunning || wait_->wait(lock, changed_, kWait, [this] { return running_ < kRunning; });
        if (entered) {
            ++running_;
        }
    }
    if (observe_wait_) {
        observe_wait_(std::chrono::steady_clock::now() - began);
    }
    return entered;
}

void HashGate::leave() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    changed_.notify_one();
}

std::size_t HashGate::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace web
