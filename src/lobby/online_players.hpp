#pragma once
// Who is logged in to the lobby right now, one entry per connection, and the way to end those
// connections from outside (an operator's kick, ban or account deletion).
//
// A lobby session joins once a log-in succeeds and holds the returned Presence until it ends;
// dropping the Presence leaves. The session gives with it a hang-up function that ends its
// connection from any thread (it shuts the socket down, so the connection's own thread sees the
// end and the session cleans up as for any closed connection). The registry calls it only while
// the entry is registered, under its own mutex, and the session leaves before its connection's
// socket is closed, so a hang-up never reaches a descriptor that has been reused.
//
// Thread-safe: one mutex, held for each whole operation (hang-ups included, which only shut a
// socket down and never wait).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net.hpp"
#include "user_id.hpp"

using HangUp = std::function<void()>;

struct OnlinePlayer {
    UserId user;
    std::optional<UserId> owner;  // for a companion: the account it plays under
    std::string name;             // the account's name as stored
    std::optional<std::string> persona;
    IpAddress address;
    std::uint64_t since = 0;  // Unix seconds of the log-in

    bool operator==(const OnlinePlayer&) const = default;
};

class OnlinePlayers : public std::enable_shared_from_this<OnlinePlayers> {
public:
    // One connection's entry; leaves the registry when dropped.
    class Presence {
    public:
        Presence() = default;
        Presence(Presence&& other) noexcept;
        Presence& operator=(Presence&& other) noexcept;
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
        ~Presence();

        void set_persona(std::string persona);

    private:
        friend class OnlinePlayers;
        Presence(std::shared_ptr<OnlinePlayers> registry, std::uint64_t key) : registry_(std::move(registry)), key_(key) {}
        void leave();

        std::shared_ptr<OnlinePlayers> registry_;
        std::uint64_t key_ = 0;
    };

    static std::shared_ptr<OnlinePlayers> create() { return std::shared_ptr<OnlinePlayers>(new OnlinePlayers()); }

    Presence join(OnlinePlayer player, HangUp hang_up);

    // Every entry, oldest log-in first.
    std::vector<OnlinePlayer> list() const;
    // The number of connections logged in, and of distinct users with a persona picked.
    std::size_t connections() const;
    std::size_t with_persona() const;
    // Hangs up every connection of the user and of the companions playing under them: how many.
    std::size_t hang_up(UserId user);

private:
    OnlinePlayers() = default;
    struct Entry {
        OnlinePlayer player;
        HangUp hang_up;
    };

    mutable std::mutex mutex_;
    std::uint64_t next_key_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // by joining order
};
