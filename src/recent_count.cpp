#include "recent_count.hpp"

#include <algorithm>

RecentCount::RecentCount(Duration bucket, std::size_t buckets, std::shared_ptr<const Clock> clock)
    : bucket_(std::max(bucket, Duration(1))), clock_(std::move(clock)), counts_(std::max<std::size_t>(buckets, 1), 0) {
    newest_ = bucket_number(clock_->now());
}

std::uint64_t RecentCount::bucket_number(Instant now) const {
    return static_cast<std::uint64_t>(now.time_since_epoch() / bucket_);
}

void RecentCount::advance_to(std::uint64_t number) {
    if (number <= newest_) {
        return;
    }
    // Every bucket between the newest one and this one saw nothing; a gap of a whole window or
    // more clears them all.
    const std::uint64_t gap = std::min<std::uint64_t>(number - newest_, counts_.size());
    for (std::uint64_t step = 1; step <= gap; ++step) {
        counts_[(newest_ + step) % counts_.size()] = 0;
    }
    newest_ = number;
}

void RecentCount::add(std::uint64_t count) {
    const std::uint64_t number = bucket_number(clock_->now());
    std::lock_guard lock(mutex_);
    advance_to(number);
    counts_[number % counts_.size()] += count;
}

std::uint64_t RecentCount::total() const {
    const std::uint64_t number = bucket_number(clock_->now());
    std::lock_guard lock(mutex_);
    // Reading must not clear anything, so the buckets past the window are skipped instead.
    std::uint64_t sum = 0;
    for (std::uint64_t age = 0; age < counts_.size(); ++age) {
        if (age > number) {
            break;
        }
        const std::uint64_t bucket = number - age;
        if (bucket > newest_) {
            continue;  // not written since it came round: empty
        }
        if (newest_ - bucket >= counts_.size()) {
            break;
        }
        sum += counts_[bucket % counts_.size()];
    }
    return sum;
}

std::unique_ptr<RecentCount> last_minute_count(std::shared_ptr<const Clock> clock) {
    return std::make_unique<RecentCount>(std::chrono::seconds(1), 60, std::move(clock));
}

std::unique_ptr<RecentCount> last_hour_count(std::shared_ptr<const Clock> clock) {
    return std::make_unique<RecentCount>(std::chrono::minutes(1), 60, std::move(clock));
}
