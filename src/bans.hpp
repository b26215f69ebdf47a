#pragma once
// Bans: accounts the operator has suspended, for good or until a time, kept in memory and in a
// private text file rewritten whole after every change (the common state-file rules: 0600,
// through a temporary file, a sync and a rename, read whole under a size limit).
//
// File format, one ban a line, in ascending user ID:
//   USERID SINCE UNTIL REASON
// SINCE is when the ban began and UNTIL when it ends, both in Unix seconds, UNTIL "never" for a
// ban without an end. REASON is the rest of the line after the third space (it may hold single
// spaces, and may be empty, in which case the line ends after UNTIL with no space). A ban is in
// force while the current time is strictly less than UNTIL.
//
// Every change is worked out on a copy and becomes the store's state only once the file holding
// it is written, so a failed save changes nothing in memory or on disk. MemoryBans is
// thread-safe: one mutex, held for each whole operation including the file write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "user_id.hpp"

inline constexpr const char* kBansFileName = "bans.txt";
// The longest reason, in bytes.
inline constexpr std::size_t kMaxBanReason = 200;

struct Ban {
    UserId user;
    std::uint64_t since = 0;
    std::optional<std::uint64_t> until;  // absent: no end
    std::string reason;                  // may be empty

    bool in_force(std::uint64_t now) const { return !until || now < *until; }
    bool operator==(const Ban&) const = default;
};

struct BanError {
    std::string message;

    // "ban store error: {message}"
    std::string to_string() const;
    bool operator==(const BanError&) const = default;
};

// A reason the operator gave: at most 200 bytes of UTF-8 without control characters (C0, DEL,
// C1, U+2028 and U+2029), no leading or trailing space and no two spaces in a row. Refused with
// "the reason ..." texts.
std::expected<std::string, std::string> check_ban_reason(std::string_view text);

// A ban's length: a whole number followed by one unit, "s", "m", "h", "d" or "w" (seconds,
// minutes, hours, days, weeks), or plain seconds. Zero, a sign, blanks, an unknown unit and
// anything longer than 100 years (36525 days) are refused with "bad duration '{}'".
std::expected<std::uint64_t, std::string> parse_ban_duration(std::string_view text);

// The file's text for the bans; the bans from the text or "line {n}: ..." for the first bad line
// (wrong field count, bad user ID, start or end time, an end before the start, a reason that
// check_ban_reason refuses, a duplicate or out-of-order user ID).
std::string render_bans(const std::map<UserId, Ban>& bans);
std::expected<std::map<UserId, Ban>, std::string> parse_bans(std::string_view text);

// `now` is always WallClock::unix_seconds, read by the caller.
class BanStore {
public:
    virtual ~BanStore() = default;

    // Records the ban, replacing any earlier ban of the same user; bans over by the new ban's
    // start are swept with it. Returned once the file holds it. A ban the file could not hold
    // (a user ID out of range, an end before the start, a reason check_ban_reason refuses) is
    // refused with that problem as the message, and nothing is written.
    virtual std::expected<void, BanError> ban(const Ban& ban) = 0;
    // Whether a ban of the user was removed (an expired one counts). Returned once the file no
    // longer holds it.
    virtual std::expected<bool, BanError> unban(UserId user) = 0;
    // The user's ban when it is in force at `now`.
    virtual std::optional<Ban> active(UserId user, std::uint64_t now) const = 0;
    // Every ban in force at `now`, in ascending user ID.
    virtual std::vector<Ban> list(std::uint64_t now) const = 0;
};

class MemoryBans final : public BanStore {
public:
    // Loads the file (missing: an empty store, written at the first change). Bans that ended
    // before `now` are dropped in memory without rewriting the file. Errors: "{path} is larger
    // than 16777216 bytes", "{path}: {io error}", "{path}: line {n}: {problem}".
    static std::expected<std::shared_ptr<MemoryBans>, std::string> open(std::filesystem::path path,
                                                                        std::uint64_t now);

    MemoryBans(std::filesystem::path path, std::map<UserId, Ban> bans);
    MemoryBans(const MemoryBans&) = delete;
    MemoryBans& operator=(const MemoryBans&) = delete;

    std::expected<void, BanError> ban(const Ban& ban) override;
    std::expected<bool, BanError> unban(UserId user) override;
    std::optional<Ban> active(UserId user, std::uint64_t now) const override;
    std::vector<Ban> list(std::uint64_t now) const override;

    // The number of bans held, ended ones not yet swept included.
    std::size_t len() const;
    // Every user the store names.
    std::set<UserId> users() const;
    const std::filesystem::path& path() const { return path_; }
    // The largest file a save may write; by default the limit open() loads under. A save that
    // would exceed it fails as one on a full disk. Lower only in tests.
    void set_file_limit(std::uint64_t bytes);

private:
    template <class T, class Step>
    std::expected<T, BanError> change(Step step);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<UserId, Ban> bans_;
    std::uint64_t file_limit_;
};

template <>
struct fmt::formatter<BanError> : fmt::formatter<std::string_view> {
    auto format(const BanError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
