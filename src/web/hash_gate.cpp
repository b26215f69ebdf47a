/*
 * Counts callers in and out under one mutex: enter() sleeps only while the limit is reached, and
 * each leave() wakes one sleeper to take the freed place.
 */
#include "web/hash_gate.hpp"

namespace web {

HashGate::HashGate(std::unique_ptr<GateWait> wait) : wait_(std::move(wait)) {}

bool HashGate::enter() {
    std::unique_lock lock(mutex_);
    // A time-out leaves the count as it was, so a refused caller must not call leave().
    if (running_ >= kRunning && !wait_->wait(lock, changed_, kWait, [this] { return running_ < kRunning; })) {
        return false;
    }
    ++running_;
    return true;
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
