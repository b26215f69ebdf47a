#include "save_watch.hpp"

#include <condition_variable>
#include <mutex>

namespace {

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    bool held = false;
    SaveObserver observer;
};

Watch& watch() {
    // Never destroyed: saves may still run on other threads while the process exits.
    static Watch* const instance = new Watch;
    return *instance;
}

}  // namespace

void set_save_observer(SaveObserver observer) {
    std::lock_guard lock(watch().mutex);
    watch().observer = std::move(observer);
}

SaveScope::SaveScope(const std::filesystem::path& path) : path_(path) {
    Watch& w = watch();
    std::unique_lock lock(w.mutex);
    w.changed.wait(lock, [&w] { return !w.held; });
    ++w.in_flight;
    started_ = std::chrono::steady_clock::now();
}

SaveScope::~SaveScope() {
    const Duration took = std::chrono::steady_clock::now() - started_;
    Watch& w = watch();
    SaveObserver observer;
    {
        std::lock_guard lock(w.mutex);
        observer = w.observer;
    }
    if (observer) {
        try {
            observer(path_, took, succeeded_);
        } catch (...) {
            // A count that failed must not undo a save that succeeded.
        }
    }
    std::lock_guard lock(w.mutex);
    --w.in_flight;
    w.changed.notify_all();
}

bool hold_saves(Duration timeout) {
    Watch& w = watch();
    std::unique_lock lock(w.mutex);
    w.held = true;
    return w.changed.wait_for(lock, timeout, [&w] { return w.in_flight == 0; });
}

std::size_t saves_in_flight() {
    std::lock_guard lock(watch().mutex);
    return watch().in_flight;
}
