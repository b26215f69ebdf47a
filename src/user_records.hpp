#pragma once
// At start-up, once every store is loaded: the user IDs the stores name, checked against the
// accounts. A user ID is never handed out twice, so the next one is raised above every ID any
// store names (and the ledger remembers it); records of a user whose deletion was decided but
// cut short are removed now, finishing the deletion; and records naming a user with no account
// for any other reason (an older accounts file restored, say) are reported, one line per file,
// and kept: no new account can ever be given their ID.

#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "accounts.hpp"
#include "console.hpp"
#include "user_id.hpp"

// One store other than the accounts, as this check sees it.
struct UserRecords {
    std::string file;  // the store's path, as the lines name it
    std::function<std::set<UserId>()> users;
    // Removes everything of the user from the store; the error's text on failure.
    std::function<std::expected<void, std::string>(UserId)> remove_user;
};

struct UserRecordsReport {
    std::vector<std::string> events;    // standard output, each without its line feed
    std::vector<std::string> warnings;  // after "valdrome-server: warning: "
};

// Removes the records of deleted users, reports the rest that name no account, and raises the
// accounts store's next ID above every ID named. Fails only when the raised ID cannot be saved.
std::expected<UserRecordsReport, std::string> check_user_records(MemoryAccounts& accounts,
                                                                 std::span<const UserRecords> stores);
