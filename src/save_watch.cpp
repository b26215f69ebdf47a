/*
 * Counts the saves between begin and end under one mutex. The same condition variable keeps new
 * saves blocked once they are held and wakes hold when the count falls to zero.
 */
#include "save_watch.hpp"

void SaveWatch::set_observer(SaveObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void SaveWatch::begin() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
    ++in_flight_;
}

void SaveWatch::end(const std::filesystem::path& path, Duration took, bool succeeded) {
    SaveObserver observer;
    {
        // Copied out so that the observer runs without the mutex and may itself call in_flight().
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) {
        try {
            observer(path, took, succeeded);
        } catch (...) {
            // A count that failed must not undo a save that succeeded.
        }
    }
    // Counted down after the observer has returned, so a hold that returns true has no observer
    // call still running.
    std::lock_guard lock(mutex_);
    --in_flight_;
    changed_.notify_all();
}

bool SaveWatch::hold(Duration timeout) {
    std::unique_lock lock(mutex_);
    held_ = true;
    return changed_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
}

std::size_t SaveWatch::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

SaveWatch& process_saves() {
    static SaveWatch* const watch = new SaveWatch;
    return *watch;
}

// Keeps a reference, so the caller's path must outlive the scope. The clock starts after begin,
// which leaves time spent blocked there out of the figure.
SaveScope::SaveScope(const std::filesystem::path& path) : path_(path) {
    process_saves().begin();
    started_ = std::chrono::steady_clock::now();
}

SaveScope::~SaveScope() { process_saves().end(path_, std::chrono::steady_clock::now() - started_, succeeded_); }
