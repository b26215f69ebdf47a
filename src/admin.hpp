#pragma once
// The operator's commands on the running server, as the control socket delivers them: status,
// the players online, kick, ban, unban, the bans, a new password or recovery code for a player,
// deleting an account from every store, and creating one. The running server stays the only
// writer of its files: every change goes through the same stores the lobby and the website use.
//
// Each request is answered with one JSON object (see control_request.hpp). Every action that
// changes something writes one security line "[admin] ..." naming the command, the player and
// the caller's user ID; passwords and recovery codes appear only in the answer, never in a line.
//
// Thread-safe: AdminService keeps no state of its own but its entropy source (under its own
// mutex); every store and service locks for itself, and no two locks are held at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "bans.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "control_request.hpp"
#include "control_socket.hpp"
#include "friends.hpp"
#include "games.hpp"
#include "lobby/friend_service.hpp"
#include "lobby/online_players.hpp"
#include "login_tokens.hpp"
#include "push/subscriptions.hpp"
#include "random.hpp"
#include "recovery_codes.hpp"
#include "serving.hpp"

// One listener as `status` shows it.
struct ListenerStatus {
    std::string name;  // "lobby", "web", ...
    std::string address;  // "tcp/127.0.0.1:10901"
    std::shared_ptr<const ConnectionLimiter> connections;
};

struct AdminServices {
    std::shared_ptr<MemoryAccounts> accounts;
    std::shared_ptr<MemoryLoginTokens> login_tokens;
    std::shared_ptr<MemoryFriends> friends;
    std::shared_ptr<const FriendService> friend_service;
    std::shared_ptr<MemoryBans> bans;
    std::shared_ptr<OnlinePlayers> online;
    std::shared_ptr<const GameDirectory> games;
    std::shared_ptr<const WallClock> wall_clock;
    // The website's stores; null without a website.
    std::shared_ptr<MemoryLoginTokens> web_sessions;
    std::shared_ptr<MemoryRecoveryCodes> recovery;
    std::shared_ptr<push::MemoryPushStore> push;

    std::vector<ListenerStatus> listeners;
    std::string version;
    std::uint64_t started_at = 0;  // Unix seconds
    // More members of the `status` answer (activity counts), filled by whoever keeps them.
    std::function<void(nlohmann::json&)> add_status;
    // Where the security lines go: one text without its line feed.
    Logger security;
};

class AdminService {
public:
    AdminService(AdminServices services, std::unique_ptr<Entropy> entropy);

    // The control socket's handler: one request line in, one answer line out.
    std::string handle_line(std::string_view line, const ControlPeer& peer);
    // The same for a request already read.
    nlohmann::json handle(const ControlRequest& request, const ControlPeer& peer);

private:
    using Answer = std::expected<nlohmann::json, std::string>;

    Answer status() const;
    Answer players() const;
    Answer kick(const ControlRequest& request, const ControlPeer& peer);
    Answer ban(const ControlRequest& request, const ControlPeer& peer);
    Answer unban(const ControlRequest& request, const ControlPeer& peer);
    Answer bans() const;
    Answer reset_password(const ControlRequest& request, const ControlPeer& peer);
    Answer recovery_code(const ControlRequest& request, const ControlPeer& peer);
    Answer delete_account(const ControlRequest& request, const ControlPeer& peer);
    Answer add_account(const ControlRequest& request, const ControlPeer& peer);

    std::expected<VerifiedAccount, std::string> player_named(const ControlRequest& request) const;
    // Ends the player's lobby connections, web sessions and login tokens: what failed, if anything.
    std::vector<std::string> cut_off(UserId user);
    nlohmann::json what_delete_removes(const VerifiedAccount& account) const;
    std::expected<std::string, std::string> random_password();
    void security_line(std::string_view text, const ControlPeer& peer) const;
    std::uint64_t now() const { return services_.wall_clock->unix_seconds(); }

    AdminServices services_;
    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;
};
