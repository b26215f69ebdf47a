/*
 * Removes an owner and its companions, with the account store deciding first: if it refuses, its
 * error is returned and no other store is touched. After that nothing stops the run. The owner's
 * connection is hung up, each removed ID passes through the remaining stores, and a store that
 * fails adds its text to the failures in the result while the next one still gets its turn.
 */
#include "account_removal.hpp"

#include "lobby/friend_service.hpp"
#include "lobby/online_players.hpp"
#include "push/subscriptions.hpp"

namespace {

// Works on one ID at a time and never returns early, so one ID can add several failure texts.
void remove_from_the_rest(const AccountRemovalStores& stores, UserId gone, std::vector<std::string>& failures) {
    // A successful removal yields the users who were linked to the ID, and those are the ones
    // whose friend view is refreshed.
    auto linked = stores.friends->remove_user(gone);
    if (!linked) {
        failures.push_back(linked.error().to_string());
    } else if (stores.friend_service) {
        for (UserId other : *linked) {
            stores.friend_service->refresh(other);
        }
    }
    if (auto revoked = stores.login_tokens->revoke_user(gone); !revoked) {
        failures.push_back(revoked.error().to_string());
    }
    if (stores.web_sessions) {
        if (auto revoked = stores.web_sessions->revoke_user(gone); !revoked) {
            failures.push_back(revoked.error().to_string());
        }
    }
    if (stores.recovery) {
        if (auto dropped = stores.recovery->remove(gone); !dropped) {
            failures.push_back(dropped.error().to_string());
        }
    }
    if (stores.push) {
        if (auto dropped = stores.push->remove_user(gone); !dropped) {
            failures.push_back(dropped.error().to_string());
        }
    }
    if (stores.bans) {
        if (auto dropped = stores.bans->unban(gone); !dropped) {
            failures.push_back(dropped.error().to_string());
        }
    }
}

}  // namespace

std::expected<AccountRemoved, AccountError> remove_account_everywhere(const AccountRemovalStores& stores,
                                                                      UserId owner, std::uint64_t now) {
    auto removed = stores.accounts->remove_account(owner, now);
    if (!removed) {
        return std::unexpected(std::move(removed.error()));
    }
    AccountRemoved result{std::move(*removed), {}};
    if (stores.online) {
        stores.online->hang_up(owner);
    }
    for (const auto& gone : result.removed) {
        remove_from_the_rest(stores, gone.id, result.failures);
    }
    // The journals of the token stores still hold the player's digests, issued and removed
    // again; a new snapshot empties them.
    for (const auto& tokens : {stores.login_tokens, stores.web_sessions}) {
        // The web sessions may be null, while the log-in tokens were already used without a test
        // above.
        if (tokens) {
            if (auto folded = tokens->write_snapshot_now(); !folded) {
                result.failures.push_back(folded.error().to_string());
            }
        }
    }
    return result;
}
