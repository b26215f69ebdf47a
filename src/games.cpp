/*
 * Keeps the open games and who is in them, in memory, with one mutex held for each whole directory
 * operation. games_ owns each game by ID, and game_of_user_ points from a user to their game, so a
 * user is in at most one game and every join or leave must update both. Membership changes also
 * raise a version per affected user, which fellows_of returns with the list. Callers get copies of
 * a game, not references into the maps.
 */
#include "games.hpp"

#include <algorithm>

std::string_view to_string(GameError error) {
    switch (error) {
        case GameError::AlreadyInGame: return "already in a game";
        case GameError::BadSettings: return "bad game settings";
        case GameError::NotHost: return "not the session host";
        case GameError::NoGame: return "no game found";
    }
    return "unknown game error";
}

// Worked out from the user ID alone, so nothing is stored and fellow_at can compare the same bits.
IpAddress virtual_address(UserId user) { return IpAddress::v4(virtual_address_bits(user)); }

namespace {

// Quick match leaves at least one place unfilled: a maximum of 4 gives 3, unless
// kMaxQuickMatchSeats is lower. A maximum of 0 is handled apart because the unsigned subtraction
// would wrap to a huge number.
std::size_t quick_match_seats(const GameSettings& settings) {
    const std::size_t below_maximum = settings.max_size == 0 ? 0 : settings.max_size - 1u;
    return std::min(below_maximum, kMaxQuickMatchSeats);
}

bool open_for_quick_match(const GameView& game) {
    return !game.settings.is_private && game.settings.password.empty() &&
           game.players.size() < quick_match_seats(game.settings);
}

}  // namespace

// Call with the mutex held.
GameId GameDirectory::next_free_id() {
    // After 4294967295 creations the counter wraps; an ID that is still open, and 0, which
    // the lobby never names a game by, are passed over. The number of open games is bounded by
    // the number of users, so a free ID is always found.
    do {
        ++last_id_;
    } while (last_id_ == 0 || games_.contains(last_id_));
    return last_id_;
}

std::expected<GameView, GameError> GameDirectory::create(Player host, GameSettings settings) {
    if (!settings.valid()) {
        return std::unexpected(GameError::BadSettings);
    }
    std::lock_guard guard(mutex_);
    if (game_of_user_.contains(host.user)) {
        return std::unexpected(GameError::AlreadyInGame);
    }
    const GameId id = next_free_id();
    // Copied before the host is moved into the game, because the maps and the version still need
    // it.
    const UserId user = host.user;
    GameView game{std::move(settings), {}, id};
    game.players.push_back(std::move(host));
    GameView& stored = games_.emplace(id, std::move(game)).first->second;
    // Points into games_, so elements there must keep their address while other games come and go.
    game_of_user_.emplace(user, &stored);
    bump_version(user);
    return stored;
}

std::expected<GameView, GameError> GameDirectory::quick_join(Player player) {
    std::lock_guard guard(mutex_);
    if (game_of_user_.contains(player.user)) {
        return std::unexpected(GameError::AlreadyInGame);
    }
    auto found = std::ranges::find_if(games_, [](const auto& entry) { return open_for_quick_match(entry.second); });
    if (found == games_.end()) {
        return std::unexpected(GameError::NoGame);
    }
    // Must come before the player is moved on the next line.
    game_of_user_.emplace(player.user, &found->second);
    found->second.players.push_back(std::move(player));
    // The newcomer is already in the list, so their version rises along with the others'.
    bump_versions(found->second);
    return found->second;
}

std::expected<GameView, GameError> GameDirectory::change_settings(UserId user, GameId game, GameSettings settings) {
    if (!settings.valid()) {
        return std::unexpected(GameError::BadSettings);
    }
    std::lock_guard guard(mutex_);
    auto found = games_.find(game);
    if (found == games_.end()) {
        return std::unexpected(GameError::NoGame);
    }
    // The first player is the host. When they leave, the next in joining order takes over.
    if (found->second.players.front().user != user) {
        return std::unexpected(GameError::NotHost);
    }
    found->second.settings = std::move(settings);
    return found->second;
}

std::optional<GameView> GameDirectory::leave(UserId user) { return leave_if(user, std::nullopt); }

std::optional<GameView> GameDirectory::leave(UserId user, GameId from) { return leave_if(user, from); }

// With `from` given, a leave meant for an earlier game cannot take the user out of their present
// one.
std::optional<GameView> GameDirectory::leave_if(UserId user, std::optional<GameId> from) {
    std::lock_guard guard(mutex_);
    auto member = game_of_user_.find(user);
    if (member == game_of_user_.end() || (from && member->second->id != *from)) {
        return std::nullopt;
    }
    GameView& game = *member->second;
    game_of_user_.erase(member);
    std::erase_if(game.players, [user](const Player& player) { return player.user == user; });
    // The leaver is no longer among the players, so the call for the whole game would miss them.
    bump_version(user);
    bump_versions(game);
    // The last player out closes the game. The empty result then looks the same as for a user who
    // was in no game.
    if (game.players.empty()) {
        games_.erase(game.id);
        return std::nullopt;
    }
    return game;
}

std::size_t GameDirectory::count() const {
    std::lock_guard lock(mutex_);
    return games_.size();
}

std::optional<GameView> GameDirectory::game_of(UserId user) const {
    std::lock_guard guard(mutex_);
    auto member = game_of_user_.find(user);
    if (member == game_of_user_.end()) {
        return std::nullopt;
    }
    return *member->second;
}

// Looks only among the user's own game, and their own address finds nobody.
std::optional<UserId> GameDirectory::fellow_at(UserId user, std::uint32_t address_bits) const {
    std::lock_guard guard(mutex_);
    auto member = game_of_user_.find(user);
    if (member == game_of_user_.end()) {
        return std::nullopt;
    }
    for (const Player& player : member->second->players) {
        if (player.user != user && virtual_address_bits(player.user) == address_bits) {
            return player.user;
        }
    }
    return std::nullopt;
}

GameDirectory::Fellows GameDirectory::fellows_of(UserId user) const {
    std::lock_guard guard(mutex_);
    // Read under the same lock as the list, so version and fellows belong together, even for a
    // user in no game.
    Fellows fellows{membership_version(user), {}};
    auto member = game_of_user_.find(user);
    if (member == game_of_user_.end()) {
        return fellows;
    }
    for (const Player& player : member->second->players) {
        if (player.user != user) {
            fellows.others.push_back(player.user);
        }
    }
    return fellows;
}

// Call with the mutex held.
void GameDirectory::bump_versions(const GameView& game) {
    for (const Player& player : game.players) {
        bump_version(player.user);
    }
}

// Setting 4294967295 makes the next creation wrap, pass over 0 and take 1 if it is free.
void GameDirectory::test_set_last_id(GameId last) {
    std::lock_guard guard(mutex_);
    last_id_ = last;
}
