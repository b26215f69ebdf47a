/*
 * Keeps a bounded table of failure counts and turns each count into a deadline at the moment of
 * failure. record_failure reads the clock, takes the lock, gets a record from record_for, which
 * may first call evict_oldest, and stores the end of the lockout that lockout_after computes.
 * allowed then only compares stored deadlines with the present. The mutex is not recursive, so the
 * helpers that run under it take no lock themselves.
 */
#include "throttle.hpp"

#include <algorithm>
#include <limits>

namespace {

// Doublings beyond this add nothing: every lockout the server uses is capped long before.
constexpr std::uint32_t kMaxDoublings = 20;

// Compares against the room left instead of adding first, so the sum never overflows. `at` must
// not be negative, or the subtraction itself could overflow.
Instant saturating_add(Instant at, Duration by) {
    if (by > Instant::max() - at) {
        return Instant::max();
    }
    return at + by;
}

}  // namespace

LoginThrottle::LoginThrottle(ThrottleSettings settings, std::unique_ptr<Clock> clock)
    : settings_(settings), clock_(std::move(clock)) {}

// Reads only the settings, so it needs no lock. With base 1 s, threshold 5 and cap 900 s, failure
// 14 gives 9 doublings and 512 s; failure 15 gives 1024 s, cut to 900 s.
Duration LoginThrottle::lockout_after(std::uint32_t failures) const {
    if (failures < settings_.threshold) {
        return Duration::zero();
    }
    // The early return above keeps this unsigned subtraction from wrapping.
    const std::uint32_t doublings = std::min(failures - settings_.threshold, kMaxDoublings);
    const Duration::rep base = settings_.base_lockout.count();
    const Duration::rep most = std::numeric_limits<Duration::rep>::max();
    const Duration lockout =
        base > (most >> doublings) ? Duration(most) : Duration(base << doublings);
    return std::min(lockout, settings_.maximum_lockout);
}

// Scans the whole table. Among equally old records the first in the map's unspecified order goes.
// An empty table, possible here with capacity 0, is left alone.
void LoginThrottle::evict_oldest() {
    auto oldest = std::min_element(
        records_.begin(), records_.end(),
        [](const auto& x, const auto& y) { return x.second.last_failure < y.second.last_failure; });
    if (oldest != records_.end()) {
        records_.erase(oldest);
    }
}

LoginThrottle::Record& LoginThrottle::record_for(std::string_view key) {
    if (auto found = records_.find(key); found != records_.end()) {
        return found->second;
    }
    // Room is made before the insertion: a new record still has the default last_failure and could
    // be picked as the oldest itself.
    if (records_.size() >= settings_.capacity) {
        evict_oldest();
    }
    return records_.emplace(std::string(key), Record{}).first->second;
}

void LoginThrottle::record_failure(std::span<const std::string_view> keys) {
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    for (std::string_view key : keys) {
        Record& record = record_for(key);
        // The count stops at its maximum; wrapping to zero would end the lockouts.
        if (record.failures < std::numeric_limits<std::uint32_t>::max()) {
            ++record.failures;
        }
        record.last_failure = now;
        if (record.failures >= settings_.threshold) {
            record.locked_until = saturating_add(now, lockout_after(record.failures));
            lockouts_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void LoginThrottle::record_failure(std::initializer_list<std::string_view> keys) {
    record_failure(std::span(keys.begin(), keys.size()));
}

void LoginThrottle::record_success(std::span<const std::string_view> keys) {
    std::lock_guard lock(mutex_);
    for (std::string_view key : keys) {
        if (auto found = records_.find(key); found != records_.end()) {
            records_.erase(found);
        }
    }
}

void LoginThrottle::record_success(std::initializer_list<std::string_view> keys) {
    record_success(std::span(keys.begin(), keys.size()));
}

// Looks keys up without creating records, so asking never evicts anything. An empty list is
// allowed.
bool LoginThrottle::allowed(std::span<const std::string_view> keys) const {
    const Instant now = clock_->now();
    std::lock_guard lock(mutex_);
    for (std::string_view key : keys) {
        auto found = records_.find(key);
        if (found == records_.end()) {
            continue;
        }
        const auto& until = found->second.locked_until;
        // The deadline itself is already outside the lockout.
        if (until && now < *until) {
            return false;
        }
    }
    return true;
}

bool LoginThrottle::allowed(std::initializer_list<std::string_view> keys) const {
    return allowed(std::span(keys.begin(), keys.size()));
}

std::uint32_t LoginThrottle::failures(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    return found == records_.end() ? 0 : found->second.failures;
}

std::size_t LoginThrottle::len() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}
