#pragma once
// The per-user game settings that the lobby's "ussv" saves and "usld" loads back: opaque bytes
// per user ID. Memory only: settings live as long as the process.
//
// Thread-safe: MemorySettings takes its one mutex for the length of one load or save.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "user_id.hpp"

class UserSettingsStore {
public:
    virtual ~UserSettingsStore() = default;

    // A copy of the bytes last saved for the user, or none.
    virtual std::optional<std::vector<std::uint8_t>> load(UserId user) const = 0;
    // Replaces whatever the user had saved.
    virtual void save(UserId user, std::span<const std::uint8_t> bytes) = 0;
};

class MemorySettings final : public UserSettingsStore {
public:
    std::optional<std::vector<std::uint8_t>> load(UserId user) const override;
    void save(UserId user, std::span<const std::uint8_t> bytes) override;

private:
    mutable std::mutex mutex_;
    std::unordered_map<UserId, std::vector<std::uint8_t>> settings_;
};
