/*
 * Keeps the ledger in memory as a next ID and an ordered map of deleted IDs, and rewrites the
 * whole file for a change. Loading takes the text through parse_ledger, which accepts it whole or
 * stops at the first bad line. A change is worked out on the side, given to save(), and put into
 * the members only once the write has succeeded. floor_of joins the two parts into the lowest ID
 * still free.
 */
#include "user_ids.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "stored_number.hpp"

namespace {

std::string line_error(std::size_t line, std::string_view problem) {
    return fmt::format("line {}: {}", line, problem);
}

// The defaults are what an empty text parses to: nothing deleted and a floor of 1.
struct LedgerFile {
    std::uint64_t next = 1;
    std::map<UserId, std::uint64_t> deleted;
};

// The map yields its IDs in ascending order and "next" goes first, which is the order parse_ledger
// insists on when the file is read back.
std::string render_ledger(std::uint64_t next, const std::map<UserId, std::uint64_t>& deleted) {
    std::string text = fmt::format("next {}\n", next);
    for (const auto& [id, when] : deleted) {
        text += fmt::format("deleted {} {}\n", id, when);
    }
    return text;
}

std::expected<LedgerFile, std::string> parse_ledger(std::string_view text) {
    LedgerFile ledger;
    bool seen_next = false;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        const auto fields = split_fields(line);
        if (fields.size() == 2 && fields[0] == "next") {
            if (seen_next || !ledger.deleted.empty()) {
                return std::unexpected(line_error(number, "'next' must come once, first"));
            }
            // The limit is one past the largest ID, because a ledger with no ID left stores
            // 2147483648. Only an upper limit is passed, so zero is refused separately.
            const auto next = parse_stored_decimal(fields[1], kUserIdsSpent);
            if (!next || *next == 0) {
                return std::unexpected(line_error(number, "bad user ID"));
            }
            ledger.next = *next;
            seen_next = true;
        } else if (fields.size() == 3 && fields[0] == "deleted") {
            const auto id = parse_stored_user_id(fields[1]);
            if (!id) {
                return std::unexpected(line_error(number, "bad user ID"));
            }
            const auto when = parse_stored_decimal(fields[2], UINT64_MAX);
            if (!when) {
                return std::unexpected(line_error(number, "bad time"));
            }
            // Accepted IDs only grow, so the map's last key is the previous line's ID and one
            // comparison finds both faults: after 5 and 9, a 7 is out of order and another 9 is a
            // duplicate.
            if (!ledger.deleted.empty() && *id <= ledger.deleted.rbegin()->first) {
                return std::unexpected(line_error(
                    number, *id == ledger.deleted.rbegin()->first ? "duplicate user ID" : "user IDs not in ascending order"));
            }
            ledger.deleted.emplace(*id, *when);
        } else {
            return std::unexpected(line_error(number, "expected 'next ID' or 'deleted ID TIME'"));
        }
    }
    return ledger;
}

// With next 2 and a deleted ID 9 the result is 10; with next 50 and a deleted ID 4 it stays 50.
std::uint64_t floor_of(std::uint64_t next, const std::map<UserId, std::uint64_t>& deleted) {
    std::uint64_t floor = std::max<std::uint64_t>(next, 1);
    if (!deleted.empty()) {
        floor = std::max<std::uint64_t>(floor, std::uint64_t{deleted.rbegin()->first.value} + 1);
    }
    return floor;
}

}  // namespace

std::expected<UserIdLedger, std::string> UserIdLedger::open(std::filesystem::path path) {
    auto text = read_store_file(path, kTokenFileLimit);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    UserIdLedger ledger(std::move(path));
    // The outer result tells whether reading went well, the inner one whether there was a file.
    // Without one the member defaults stand and nothing is created.
    if (*text) {
        auto parsed = parse_ledger(**text);
        if (!parsed) {
            // The path has been moved into the ledger by now, so the message must take it from
            // there.
            return std::unexpected(fmt::format("{}: {}", ledger.path_.string(), parsed.error()));
        }
        ledger.next_ = parsed->next;
        ledger.deleted_ = std::move(parsed->deleted);
    }
    return ledger;
}

std::uint64_t UserIdLedger::floor() const { return floor_of(next_, deleted_); }

std::expected<void, std::string> UserIdLedger::raise(std::uint64_t next) {
    // parse_ledger refuses a larger number, so saving one would leave a file that cannot be opened
    // again.
    next = std::min(next, kUserIdsSpent);
    // The floor is compared, not next_: with next_ at 4 and ID 12 deleted, raise(10) writes
    // nothing, since the floor is already 13.
    if (next <= floor()) {
        return {};
    }
    if (auto saved = save(next, deleted_); !saved) {
        return saved;
    }
    next_ = next;
    return {};
}

std::expected<void, std::string> UserIdLedger::record_deleted(std::span<const UserId> ids, std::uint64_t now) {
    auto deleted = deleted_;
    for (UserId id : ids) {
        deleted.try_emplace(id, now);  // an ID deleted before keeps its first time
    }
    // "next" is raised with them, so that the file says so even if the deleted lines go.
    const std::uint64_t next = floor_of(next_, deleted);
    // Both parts count. If the file held just "deleted 4 0", recording 4 again changes no entry
    // but moves next from 1 to 5, which is saved.
    if (deleted == deleted_ && next == next_) {
        return {};
    }
    if (auto saved = save(next, deleted); !saved) {
        return saved;
    }
    deleted_ = std::move(deleted);
    next_ = next;
    return {};
}

std::expected<void, std::string> UserIdLedger::forget_deleted(std::span<const UserId> ids) {
    auto deleted = deleted_;
    // Erasing an ID that is not listed does nothing, so a call with only such IDs ends at the
    // comparison below without a write.
    for (UserId id : ids) {
        deleted.erase(id);
    }
    if (deleted == deleted_) {
        return {};
    }
    if (auto saved = save(next_, deleted); !saved) {
        return saved;
    }
    deleted_ = std::move(deleted);
    return {};
}

// Touches the file and no member; the callers take over the new values after it succeeds.
std::expected<void, std::string> UserIdLedger::save(std::uint64_t next,
                                                    const std::map<UserId, std::uint64_t>& deleted) const {
    if (auto wrote = write_private(path_, render_ledger(next, deleted), file_limit_); !wrote) {
        return std::unexpected(file_error(path_, wrote.error()));
    }
    return {};
}
