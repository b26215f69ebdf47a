#pragma once
// Every save of a state file (write_private) passes through here, for two readers: the metrics
// time each save, and the clean stop waits for the saves in flight and then lets no new one
// begin, so that the process ends with each change either wholly on disk or never confirmed, and
// no temporary file left behind.
//
// One SaveWatch serves the process, because every store saves through the same free function;
// tests make their own. Thread-safe: one mutex and a condition variable.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>

#include "clock.hpp"

// Told of every save that ran: the file, how long it took (the sync included), and whether it
// succeeded.
using SaveObserver = std::function<void(const std::filesystem::path& path, Duration took, bool succeeded)>;

class SaveWatch {
public:
    void set_observer(SaveObserver observer);

    // A save begins: waits for ever once saves are held (the process is about to end, and the
    // change stays unsaved and unconfirmed).
    void begin();
    // The save that began has ended.
    void end(const std::filesystem::path& path, Duration took, bool succeeded);

    // Lets no new save begin and waits at most `timeout` for those in flight to end. True when
    // none is left. Saves stay held from then on.
    bool hold(Duration timeout);
    std::size_t in_flight() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t in_flight_ = 0;
    bool held_ = false;
    SaveObserver observer_;
};

// The process's watch, which write_private reports to. Never destroyed, since saves may still
// run on other threads while the process ends.
SaveWatch& process_saves();

// One save from start to end on the process's watch.
class SaveScope {
public:
    explicit SaveScope(const std::filesystem::path& path);
    ~SaveScope();
    SaveScope(const SaveScope&) = delete;
    SaveScope& operator=(const SaveScope&) = delete;

    void succeeded() { succeeded_ = true; }

private:
    const std::filesystem::path& path_;
    Instant started_;
    bool succeeded_ = false;
};
