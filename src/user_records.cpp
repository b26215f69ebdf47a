/*
 * Walks the user IDs named by the given stores and sorts those without an account into two kinds:
 * deleted users, whose records are removed, and unknown ones, whose records are kept and reported.
 * On the way it tracks the highest ID seen anywhere, and at the end it has the accounts reserve
 * everything up to it. A removal that fails becomes a warning and does not stop the check.
 */
#include "user_records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace {

// A few IDs are enough to find the records; all of them would make a line without end.
std::string some_ids(const std::vector<UserId>& ids) {
    constexpr std::size_t kShown = 5;
    std::string text;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
        text += fmt::format("{}{}", i == 0 ? "" : ", ", ids[i]);
    }
    // Six IDs print as the first five and ", ..."; exactly five get no dots.
    if (ids.size() > kShown) {
        text += ", ...";
    }
    return text;
}

}  // namespace

std::expected<UserRecordsReport, std::string> check_user_records(MemoryAccounts& accounts,
                                                                 std::span<const UserRecords> stores) {
    UserRecordsReport report;
    const std::set<UserId> existing = accounts.users();
    const std::set<UserId> deleted = accounts.deleted_users();
    // Zero is below any valid ID, so with no IDs at all the call at the end reserves those below
    // 1, which is none.
    UserId highest{0};
    if (!existing.empty()) {
        highest = std::max(highest, *existing.rbegin());
    }
    if (!deleted.empty()) {
        highest = std::max(highest, *deleted.rbegin());
    }
    for (const auto& store : stores) {
        std::size_t finished = 0;
        std::vector<UserId> orphans;
        for (UserId user : store.users()) {
            // This comes before the branches so that orphans and users removed just now count too.
            highest = std::max(highest, user);
            // Existing accounts are asked first, and the order matters: an ID can be in both sets
            // when its deletion was cut short before the account went, and the records of that
            // account must stay.
            if (existing.contains(user)) {
                continue;
            }
            if (!deleted.contains(user)) {
                orphans.push_back(user);
                continue;
            }
            // After a failure the records still name the user, so a later run meets them again and
            // can retry.
            if (auto removed = store.remove_user(user); !removed) {
                report.warnings.push_back(fmt::format("{}: the records of deleted user {} stay for now: {}", store.file,
                                                      user, removed.error()));
                continue;
            }
            ++finished;
        }
        if (finished > 0) {
            report.events.push_back(
                fmt::format("{}: removed what remained of {} deleted account{}", store.file, finished, finished == 1 ? "" : "s"));
        }
        if (!orphans.empty()) {
            report.warnings.push_back(fmt::format(
                "{}: records of {} user ID{} with no account ({}); they are kept and never given to a new account",
                store.file, orphans.size(), orphans.size() == 1 ? "" : "s", some_ids(orphans)));
        }
    }
    if (auto raised = accounts.reserve_ids_below(std::uint64_t{highest.value} + 1); !raised) {
        return std::unexpected(raised.error().to_string());
    }
    return report;
}
