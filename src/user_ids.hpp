#pragma once
// The user-ID ledger: what keeps a user ID from ever being handed out twice, kept beside the
// accounts file in a small private text file ("user-ids.txt", the common state-file rules).
//
// File format:
//   next {ID}                 the lowest ID that may still be handed out (2147483648 when
//                             none is left)
//   deleted {ID} {UNIX-TIME}  an account removed for good, one line per ID, ascending
// Either may be missing; "next" is written first, at most once. "next" is raised before a new
// account with a higher ID is saved, so a crash between the two only skips an ID. A "deleted"
// line is written before the account leaves the accounts file, which decides: once the account
// is gone from it, start-up finishes the removal from every other store for each deleted ID, so
// a deletion cut short by a crash is completed. A crash between the two leaves the account (and
// everything of it) in place with its ID listed here, which only keeps the ID from ever being
// handed out again; deleting that account later goes through as any other.
//
// Not thread-safe: owned by the account store, which calls it under its own lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "private_file.hpp"
#include "user_id.hpp"

inline constexpr const char* kUserIdsFileName = "user-ids.txt";
// What floor() and "next" say once every user ID has been handed out.
inline constexpr std::uint64_t kUserIdsSpent = std::uint64_t{UserId::kMax} + 1;

class UserIdLedger {
public:
    // Loads the file (missing: an empty ledger, written at the first change). Errors:
    // "{path} is larger than 16777216 bytes", "{path}: {io error}", "{path}: line {n}: {problem}".
    static std::expected<UserIdLedger, std::string> open(std::filesystem::path path);

    // The lowest ID the ledger allows to be handed out: max("next", largest deleted ID + 1, 1).
    // kUserIdsSpent (one past the largest ID) when none is left.
    std::uint64_t floor() const;
    bool is_deleted(UserId id) const { return deleted_.contains(id); }
    const std::map<UserId, std::uint64_t>& deleted() const { return deleted_; }

    // Makes sure the file says no ID below `next` is free; writes only when that raises the
    // floor. `next` may be kUserIdsSpent (after the largest ID); above, it counts as that.
    // Errors: "{path}: {io error}". On failure the ledger is as before.
    std::expected<void, std::string> raise(std::uint64_t next);
    // Records the IDs as deleted at `now`, with "next" raised above them. On failure the
    // ledger is as before.
    std::expected<void, std::string> record_deleted(std::span<const UserId> ids, std::uint64_t now);
    // Takes IDs out of the deleted list again (a deletion that could not go ahead). On failure
    // the ledger is as before.
    std::expected<void, std::string> forget_deleted(std::span<const UserId> ids);

    const std::filesystem::path& path() const { return path_; }
    // The largest file a save may write; lower only in tests.
    void set_file_limit(std::uint64_t bytes) { file_limit_ = bytes; }

private:
    explicit UserIdLedger(std::filesystem::path path) : path_(std::move(path)) {}
    std::expected<void, std::string> save(std::uint64_t next, const std::map<UserId, std::uint64_t>& deleted) const;

    std::filesystem::path path_;
    std::uint64_t next_ = 1;  // 1 to kUserIdsSpent
    std::map<UserId, std::uint64_t> deleted_;
    std::uint64_t file_limit_ = kTokenFileLimit;
};
