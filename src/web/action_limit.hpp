#pragma once
// How fast a logged-in player may change things (friends, notifications): a token bucket per
// user of 30 tokens that earns one back every 10 seconds, so 30 changes in a burst and then one
// every 10 seconds. Buckets live in memory only; once 4096 users hold one, full buckets are
// dropped before a new user gets theirs.
//
// Thread-safe: one mutex over the map.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "clock.hpp"
#include "user_id.hpp"

namespace web {

struct Bucket {
    Instant stamp;
    std::uint32_t tokens = 0;
};

class ActionLimit {
public:
    static constexpr Duration kRefill = std::chrono::seconds(10);
    static constexpr std::uint32_t kCapacity = 30;
    static constexpr std::size_t kPruneAt = 4096;

    // Whether the user may act now; takes one token when so.
    bool take(UserId user, Instant now);
    // The bucket with the tokens earned since its stamp.
    static Bucket refreshed(Bucket bucket, Instant now);

    std::size_t users() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Bucket> buckets_;
};

}  // namespace web
