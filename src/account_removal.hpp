#pragma once
// Taking an account away from every store, as both the operator's `delete-account` and the
// player's own "Delete account" do: the account store first, which decides (once the account
// and its companions are gone from it, and the ledger holds the deletion, the deletion stands),
// then the lobby connections are hung up, then for the owner and each companion the friend
// relations on both sides (the friends online are told at once), the game's saved log-ins,
// the web sessions, the recovery code, the push subscriptions and any ban; last, the token
// stores' journals are folded into new snapshots, so that no file names the player any more.
//
// Thread-safe as far as its stores are: it keeps no state and holds no lock of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "bans.hpp"
#include "friends.hpp"
#include "login_tokens.hpp"
#include "recovery_codes.hpp"
#include "user_id.hpp"

class FriendService;
class OnlinePlayers;
namespace push {
class MemoryPushStore;
}

struct AccountRemovalStores {
    std::shared_ptr<MemoryAccounts> accounts;
    std::shared_ptr<MemoryLoginTokens> login_tokens;
    std::shared_ptr<MemoryFriends> friends;
    // Each may be null: no bans, no lobby to hang up or tell, no website.
    std::shared_ptr<BanStore> bans;
    std::shared_ptr<const FriendService> friend_service;
    std::shared_ptr<OnlinePlayers> online;
    std::shared_ptr<MemoryLoginTokens> web_sessions;
    std::shared_ptr<MemoryRecoveryCodes> recovery;
    std::shared_ptr<push::MemoryPushStore> push;
};

struct AccountRemoved {
    std::vector<VerifiedAccount> removed;  // the owner first, then the companions
    // The texts of the stores that could not be written; the deletion stands all the same, and
    // what they still hold is finished at the next start.
    std::vector<std::string> failures;
};

// Removes the owner's account and its companions from every store. The account store's error
// (NotAnOwner for an unknown ID or a companion; a write error) when it refused, and then no
// store changed.
std::expected<AccountRemoved, AccountError> remove_account_everywhere(const AccountRemovalStores& stores,
                                                                      UserId owner, std::uint64_t now);
