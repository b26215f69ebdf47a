#include "settings.hpp"

std::optional<std::vector<std::uint8_t>> MemorySettings::load(UserId user) const {
    std::lock_guard lock(mutex_);
    const auto found = settings_.find(user);
    if (found == settings_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void MemorySettings::save(UserId user, std::span<const std::uint8_t> bytes) {
    // Copied before the lock is taken, so the lock covers only the swap into the map.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    std::lock_guard lock(mutex_);
    settings_.insert_or_assign(user, std::move(copy));
}
