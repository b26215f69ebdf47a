#pragma once
// The list of open games. Lobby sessions create games, quick-join the first open game with room,
// change the settings of the game they host, leave, and ask which game a user is in. The relay
// keeps a record of each player's fellows and reads, without the lock, a membership version per
// user that changes with every entry into or departure from that user's game, so that it asks
// the directory again only after such a change.
//
// Invariants kept under one mutex: every user is in at most one game, every game has at least
// one player, and the first player of a game is its host. Every operation is atomic as a whole
// and hands out copies only.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "net.hpp"
#include "user_id.hpp"

// Shown in plain decimal. Handed out 1, 2, 3, … in order of creation; never 0.
using GameId = std::uint32_t;

inline constexpr std::uint8_t kMinGameSize = 1;
inline constexpr std::uint8_t kMaxGameSize = 9;
// Seats a quick match may fill: the maximum size minus one, but never more than this.
inline constexpr std::size_t kMaxQuickMatchSeats = 8;

// What the game requests say about a game. Only the sizes are checked here.
struct GameSettings {
    std::string name;      // up to 35 visible bytes, may be empty
    std::string params;    // up to 259 visible bytes, may be empty
    std::string password;  // up to 32 bytes; empty means none
    std::uint32_t custom_flags = 0;
    std::uint32_t system_flags = 0;
    std::uint32_t seed = 0;
    bool is_private = false;
    std::uint8_t min_size = 0;
    std::uint8_t max_size = 0;

    // 1 <= minimum size <= maximum size <= 9.
    bool valid() const { return kMinGameSize <= min_size && min_size <= max_size && max_size <= kMaxGameSize; }
    bool operator==(const GameSettings&) const = default;
};

// One player of a game. The directory looks only at the user ID; the rest is carried for the
// game messages.
struct Player {
    std::string name;    // the persona
    std::string params;  // up to 128 visible bytes
    UserId user;
    IpAddress address;        // IPv4
    IpAddress local_address;  // IPv4
    std::uint32_t flags = 0;

    bool operator==(const Player&) const = default;
};

// A game as stored and as handed out: its players in join order, the first one its host.
struct GameView {
    GameSettings settings;
    std::vector<Player> players;
    GameId id = 0;

    bool operator==(const GameView&) const = default;
};

enum class GameError {
    AlreadyInGame,
    BadSettings,
    NotHost,
    NoGame,
};

std::string_view to_string(GameError error);

// The address a player has inside games: 100.64.0.0 plus the low 22 bits of the user ID, as a
// host-order number (user 1 is 0x64400001, 100.64.0.1) and as an address.
constexpr std::uint32_t virtual_address_bits(UserId user) { return 0x64400000u | (user.value & 0x3FFFFFu); }
IpAddress virtual_address(UserId user);

class GameDirectory {
public:
    GameDirectory() = default;
    GameDirectory(const GameDirectory&) = delete;
    GameDirectory& operator=(const GameDirectory&) = delete;

    // The host as the only player of a new game with the next ID; BadSettings (checked first)
    // or AlreadyInGame when the host is in a game.
    std::expected<GameView, GameError> create(Player host, GameSettings settings);

    // Appends the player to the first game, by ascending ID, that is not private, has no
    // password and has fewer players than min(maximum size − 1, 8). AlreadyInGame when the
    // player is in a game, NoGame when no game has room.
    std::expected<GameView, GameError> quick_join(Player player);

    // Replaces all settings of the game (players and ID stay; the new sizes are not compared
    // with the number of players). BadSettings before NoGame before NotHost.
    std::expected<GameView, GameError> change_settings(UserId user, GameId game, GameSettings settings);

    // Takes the user out of its game; the next player in join order becomes host when the host
    // leaves. The game after the removal, or none when the user was in no game or the game
    // closed because it became empty.
    std::optional<GameView> leave(UserId user);
    // The same, but only while the user is still in game `from`: a kick decided on a copy of
    // the game must not take the player out of a game joined since.
    std::optional<GameView> leave(UserId user, GameId from);

    // A copy of the user's game, or none.
    std::optional<GameView> game_of(UserId user) const;

    // The games open now.
    std::size_t count() const;

    // Without copying the game: the first player of the user's game, in join order and other
    // than the user, whose virtual address is `address_bits` (whom a relay datagram goes to);
    // none when the user is in no game or no such player is in it.
    std::optional<UserId> fellow_at(UserId user, std::uint32_t address_bits) const;

    // A number that changes (under the lock, before the change is visible to anyone) whenever
    // the user enters or leaves a game, or anyone enters or leaves the user's game. Read without
    // the lock. Users whose IDs agree in their low bits share a number, which only costs the
    // reader a needless look at the directory.
    std::uint64_t membership_version(UserId user) const noexcept {
        return versions_[version_slot(user)].load(std::memory_order_acquire);
    }

    // The other players of the user's game in join order (none when the user is in no game),
    // with the membership version they belong to, read together under the lock.
    struct Fellows {
        std::uint64_t version = 0;
        std::vector<UserId> others;
    };
    Fellows fellows_of(UserId user) const;

    // Tests only: the ID the next creation counts on from, to reach the wrap of the counter.
    void test_set_last_id(GameId last);

private:
    GameId next_free_id();
    std::optional<GameView> leave_if(UserId user, std::optional<GameId> from);
    static std::size_t version_slot(UserId user) { return user.value % kVersionSlots; }
    void bump_version(UserId user) { versions_[version_slot(user)].fetch_add(1, std::memory_order_release); }
    void bump_versions(const GameView& game);

    mutable std::mutex mutex_;
    std::map<GameId, GameView> games_;
    // The game each player is in (nodes of `games_` stay put until erased). The map of games is
    // the truth; this index only saves the scan over every game that a lookup by user would
    // otherwise take, which the relay would pay on every datagram.
    std::unordered_map<UserId, GameView*> game_of_user_;
    GameId last_id_ = 0;
    static constexpr std::size_t kVersionSlots = 4096;
    std::array<std::atomic<std::uint64_t>, kVersionSlots> versions_{};
};

template <>
struct fmt::formatter<GameError> : fmt::formatter<std::string_view> {
    auto format(GameError e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
