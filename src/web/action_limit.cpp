/*
 * Limits each user's changes by refilling lazily: take() brings the user's bucket up to date
 * through refreshed() before it spends a token, so no timer is needed.
 */
#include "web/action_limit.hpp"

#include <algorithm>

namespace web {

Bucket ActionLimit::refreshed(Bucket bucket, Instant now) {
    if (bucket.tokens >= kCapacity) {
        return Bucket{now, kCapacity};
    }
    if (now <= bucket.stamp) {
        return bucket;
    }
    const auto earned = static_cast<std::uint64_t>((now - bucket.stamp) / kRefill);
    if (earned == 0) {
        return bucket;
    }
    const std::uint64_t tokens = std::min<std::uint64_t>(bucket.tokens + earned, kCapacity);
    bucket.tokens = static_cast<std::uint32_t>(tokens);
    // Part intervals carry over: 25 s after empty, 2 tokens are earned and the stamp moves 20 s,
    // leaving 5 s toward the third.
    bucket.stamp = bucket.tokens == kCapacity ? now : bucket.stamp + kRefill * static_cast<Duration::rep>(earned);
    return bucket;
}

bool ActionLimit::take(UserId user, Instant now) {
    std::lock_guard lock(mutex_);
    const std::uint32_t key = user.value;
    // Dropping a full bucket loses nothing, since a new one starts full. Buckets still short of
    // tokens stay, so the map can grow past kPruneAt.
    if (buckets_.size() >= kPruneAt && !buckets_.contains(key)) {
        std::erase_if(buckets_, [now](const auto& item) { return refreshed(item.second, now).tokens >= kCapacity; });
    }
    auto [it, inserted] = buckets_.try_emplace(key, Bucket{now, kCapacity});
    it->second = refreshed(it->second, now);
    if (it->second.tokens == 0) {
        return false;
    }
    --it->second.tokens;
    return true;
}

std::size_t ActionLimit::users() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

}  // namespace web
