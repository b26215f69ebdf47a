#pragma once
// A count of events over a sliding window made of fixed buckets: "in the last minute" as 60
// one-second buckets, "in the last hour" as 60 one-minute buckets. The window's total is the sum
// of the buckets that began within the window; the one being filled counts too, so the figure
// covers between window − bucket and window of history.
//
// Thread-safe: one mutex, held for an add or a sum over at most the bucket count. The relay
// adds once per batch of datagrams, not once per datagram.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "clock.hpp"

class RecentCount {
public:
    // `buckets` of `bucket` each; both at least 1 (smaller values are raised to 1).
    RecentCount(Duration bucket, std::size_t buckets, std::shared_ptr<const Clock> clock);

    void add(std::uint64_t count = 1);
    // The events of the window that ends now.
    std::uint64_t total() const;
    Duration window() const { return bucket_ * static_cast<Duration::rep>(counts_.size()); }

private:
    // The number of the bucket that holds `now`, counted from the clock's epoch.
    std::uint64_t bucket_number(Instant now) const;
    // Empties the buckets that the time since the last add has left behind. Under the lock.
    void advance_to(std::uint64_t number);

    Duration bucket_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> counts_;
    std::uint64_t newest_ = 0;  // the bucket number last added to
};

// One minute in seconds, and one hour in minutes, as the status figures use them.
std::unique_ptr<RecentCount> last_minute_count(std::shared_ptr<const Clock> clock);
std::unique_ptr<RecentCount> last_hour_count(std::shared_ptr<const Clock> clock);
