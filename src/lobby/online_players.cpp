/*
 * Keeps a locked map from a rising key to each logged-in connection. join adds an entry and hands
 * back a Presence that holds its key; set_persona and leave go back through that Presence to the
 * same entry. Listing, counting and hanging up walk the map under the one mutex.
 */
#include "lobby/online_players.hpp"

#include <set>

OnlinePlayers::Presence::Presence(Presence&& other) noexcept
    : registry_(std::move(other.registry_)), key_(std::exchange(other.key_, 0)) {}

OnlinePlayers::Presence& OnlinePlayers::Presence::operator=(Presence&& other) noexcept {
    if (this != &other) {
        leave();
        registry_ = std::move(other.registry_);
        key_ = std::exchange(other.key_, 0);
    }
    return *this;
}

OnlinePlayers::Presence::~Presence() { leave(); }

void OnlinePlayers::Presence::leave() {
    if (!registry_) {
        return;
    }
    {
        std::lock_guard guard(registry_->mutex_);
        registry_->entries_.erase(key_);
    }
    // Released only after the guard is gone: this may be the last reference, and the registry must
    // not be destroyed while its mutex is locked.
    registry_.reset();
}

void OnlinePlayers::Presence::set_persona(std::string persona) {
    if (!registry_) {
        return;
    }
    std::lock_guard guard(registry_->mutex_);
    if (auto entry = registry_->entries_.find(key_); entry != registry_->entries_.end()) {
        entry->second.player.persona = std::move(persona);
    }
}

OnlinePlayers::Presence OnlinePlayers::join(OnlinePlayer player, HangUp hang_up) {
    std::lock_guard guard(mutex_);
    const std::uint64_t key = next_key_++;
    entries_.emplace(key, Entry{std::move(player), std::move(hang_up)});
    return Presence(shared_from_this(), key);
}

std::vector<OnlinePlayer> OnlinePlayers::list() const {
    std::lock_guard guard(mutex_);
    std::vector<OnlinePlayer> players;
    players.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
        players.push_back(entry.player);
    }
    return players;
}

std::size_t OnlinePlayers::connections() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

std::size_t OnlinePlayers::with_persona() const {
    std::lock_guard guard(mutex_);
    // A set, so a user with a persona on two connections counts once.
    std::set<UserId> users;
    for (const auto& [key, entry] : entries_) {
        if (entry.player.persona) {
            users.insert(entry.player.user);
        }
    }
    return users.size();
}

std::size_t OnlinePlayers::hang_up(UserId user) {
    std::lock_guard guard(mutex_);
    std::size_t ended = 0;
    for (auto& [key, entry] : entries_) {
        if (entry.player.user == user || entry.player.owner == user) {
            if (entry.hang_up) {
                // Runs with the mutex held, which is not recursive: the function must not call the
                // registry or drop a Presence on this thread.
                entry.hang_up();
            }
            // Counts matching entries, including one without a hang-up function.
            ++ended;
        }
    }
    return ended;
}
