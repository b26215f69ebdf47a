#pragma once
// Time as parameters: the monotonic Clock for windows and time-outs, the WallClock for stored
// expiries. Limits and stores take them injected so that tests run on fake time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

class WallClock {
public:
    virtual ~WallClock() = default;
    // Whole seconds since 1970-01-01 00:00:00 UTC.
    virtual std::uint64_t unix_seconds() const = 0;
};

class SystemWallClock final : public WallClock {
public:
    // 0 when the calendar clock stands before 1970.
    std::uint64_t unix_seconds() const override;
};

// A monotonic clock that moves only when told to. Copies share one time, so a test keeps a copy
// and advances it after handing another copy (boxed) to the code under test.
class FakeClock final : public Clock {
public:
    FakeClock() : ticks_(std::make_shared<std::atomic<Duration::rep>>(0)) {}
    Instant now() const override { return Instant{} + std::chrono::hours(1) + Duration(ticks_->load()); }
    void advance(Duration by) const { ticks_->fetch_add(by.count()); }
    std::unique_ptr<Clock> boxed() const { return std::make_unique<FakeClock>(*this); }

private:
    std::shared_ptr<std::atomic<Duration::rep>> ticks_;
};

class FakeWallClock final : public WallClock {
public:
    explicit FakeWallClock(std::uint64_t start = 1'800'000'000) : seconds_(start) {}
    std::uint64_t unix_seconds() const override { return seconds_.load(); }
    void set(std::uint64_t seconds) { seconds_.store(seconds); }
    void advance(std::uint64_t seconds) { seconds_.fetch_add(seconds); }

private:
    std::atomic<std::uint64_t> seconds_;
};
