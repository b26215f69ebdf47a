#pragma once
// Every save of a state file (write_private) passes through here, for two readers: the metrics
// time each save, and the clean stop waits for the saves in flight and then lets no new one
// begin, so that the process ends with each change either wholly on disk or never confirmed, and
// no temporary file left behind.
//
// Process-wide, because every store saves through the same free function. The observer is set
// once during start-up, before any thread that saves is running.

#include <chrono>
#include <filesystem>
#include <functional>

#include "clock.hpp"

// Told of every save that ran: the file, how long it took (the sync included), and whether it
// succeeded.
using SaveObserver = std::function<void(const std::filesystem::path& path, Duration took, bool succeeded)>;
void set_save_observer(SaveObserver observer);

// One save from start to end. Entering waits for ever once saves are held: the process is about
// to end, and the change stays unsaved and unconfirmed.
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

// Lets no new save begin and waits at most `timeout` for those in flight to end. True when none
// is left. Saves stay held for the rest of the process.
bool hold_saves(Duration timeout);

// The number of saves running now.
std::size_t saves_in_flight();
