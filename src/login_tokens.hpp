#pragma once
// Login tokens: random 32-byte secrets that stand for a user who has logged in. The store keeps
// only the BLAKE2s digest of each token with its owner and expiry, in memory and in two private
// text files, so that neither ever holds a token itself. The lobby's saved log-ins and the
// website's sessions are two instances of this store.
//
// The snapshot, the store's own file (login-tokens.txt), one entry a line, sorted by the digest:
//   HEX-DIGEST USERID EXPIRY\n
// with 64 hexadecimal digits, a user ID of 1 to 2147483647 and the expiry in Unix seconds. A
// token is valid while the current time is strictly less than its expiry.
//
// The journal beside it (login-tokens.journal, see journal_file.hpp): every change since the
// snapshot was written, in the order made, one line for each entry that came or went:
//   + HEX-DIGEST USERID EXPIRY\n     an entry issued (the snapshot's fields)
//   - HEX-DIGEST\n                   an entry removed: redeemed, revoked, pushed out or expired
// Each line sets or removes one digest outright, so replaying a line that the snapshot already
// holds changes nothing: a "+" of a digest held with the same fields, or a "-" of one not held.
// Opening loads the snapshot, then replays the journal over it. A last journal line without
// its line end is an append that a crash cut short, which was never confirmed: it is dropped
// with one warning line. Any other bad line, in either file, stops the opening.
//
// Writes: a change is answered once the journal holding it is synced. When the journal has
// grown past the snapshot's size (and past a floor of 4 KiB, so that a small store is not
// rewritten at every change), or past half the file limit, the snapshot is written anew from
// memory through its temporary file, synced and renamed, the directory synced, and only then is
// the journal emptied: a crash at any point leaves files that load to every confirmed change.
// Neither file is ever written past the 16 MiB that the loader reads; a change that would make
// the snapshot larger than that is refused like one on a full disk.
//
// Thread safety: MemoryLoginTokens is shared. The entropy mutex and the entries mutex are never
// held together. Changes are written by group commit: a change is made in memory and queued; one
// thread at a time takes everything queued, appends it to the journal once for all of it
// (without the entries mutex, so that lookups and new changes go on meanwhile) and answers each
// change once the journal holding it is on disk; that thread then writes the snapshot if one is
// due, before the next batch. Only that thread ever writes, so writes never interleave.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <unordered_map>
#include <set>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "journal_file.hpp"
#include "hex.hpp"
#include "random.hpp"
#include "user_id.hpp"

inline constexpr std::size_t kTokenBytes = 32;

// The BLAKE2s-256 digest of a token's bytes: what the store is keyed by and what the file holds.
struct TokenHash {
    std::array<std::uint8_t, kTokenBytes> bytes{};

    // 64 hexadecimal digits, either case.
    static std::optional<TokenHash> from_hex(std::string_view text);

    auto operator<=>(const TokenHash&) const = default;
};

template <>
struct std::hash<TokenHash> {
    std::size_t operator()(const TokenHash& h) const noexcept {
        // The digest is uniformly random already; its first bytes make a fine hash.
        std::size_t value = 0;
        for (std::size_t i = 0; i < sizeof value; ++i) {
            value = (value << 8) | h.bytes[i];
        }
        return value;
    }
};

// A secret: wiped when dropped, compared in constant time, never to be logged. Its text form
// (game packets, cookies) is hex() of the 32 bytes.
class LoginToken {
public:
    explicit LoginToken(std::span<const std::uint8_t, kTokenBytes> bytes);
    // 64 hexadecimal digits, either case; nullopt for anything else.
    static std::optional<LoginToken> from_hex(std::string_view text);

    LoginToken(const LoginToken& other) = default;
    LoginToken& operator=(const LoginToken& other) = default;
    ~LoginToken();

    std::span<const std::uint8_t, kTokenBytes> bytes() const { return bytes_; }
    TokenHash hash() const;

    bool operator==(const LoginToken& other) const;

private:
    std::array<std::uint8_t, kTokenBytes> bytes_{};
};

struct TokenError {
    std::string message;

    // "login token store error: {message}"
    std::string to_string() const;
    bool operator==(const TokenError&) const = default;
};

// `now` is always WallClock::unix_seconds, read by the caller.
class LoginTokenStore {
public:
    virtual ~LoginTokenStore() = default;

    // A new token for the user, valid until now + lifetime. Sweeps expired entries of every user
    // and, when the user holds the most tokens allowed, drops their earliest-expiring ones first.
    // Returned only once it is on disk. A failed save is reported and undone: the store is as
    // before (the tokens it would have pushed out included), since nobody ever gets the new
    // token.
    virtual std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) = 0;

    // Consumes the token, valid or not; its user when it was valid. Answered once its removal is
    // on disk. A failed save is written to standard error and does not change the result; the
    // token stays consumed and the next change writes its removal.
    virtual std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) = 0;

    // The token's user when it is valid, without consuming it.
    virtual std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const = 0;

    // Consumes the token like redeem, for a caller that must not say it is gone before it is:
    // succeeds only once the file no longer holds it. A failed save is returned; the token
    // stays consumed in memory and the next change writes the file without it.
    virtual std::expected<void, TokenError> revoke(const LoginToken& token, std::uint64_t now) = 0;

    // Removes every token of the user; succeeds only once their removal is on disk. A failed save
    // is reported; the entries stay removed in memory and the next change writes them out.
    virtual std::expected<void, TokenError> revoke_user(UserId user) = 0;

    // The user's tokens valid at `now`, by expiry: how many and when each ends.
    virtual std::vector<std::uint64_t> expiries(UserId user, std::uint64_t now) const = 0;
};

inline constexpr const char* kLoginTokensFileName = "login-tokens.txt";
inline constexpr const char* kWebSessionsFileName = "web-sessions.txt";

class MemoryLoginTokens final : public LoginTokenStore {
public:
    static constexpr std::uint64_t kDefaultLifetime = 2592000;  // 30 days
    static constexpr std::size_t kDefaultPerUser = 4;
    static constexpr std::uint64_t kSessionLifetime = 1209600;  // 14 days, the website's sessions
    static constexpr std::size_t kSessionsPerUser = 8;
    // No snapshot is written for a journal smaller than this, whatever the snapshot's size.
    static constexpr std::uint64_t kJournalFloor = 4 * 1024;

    // Loads the snapshot (missing: empty store) and replays the journal beside it (missing: no
    // changes), then drops entries expired at `now` without writing either file. Errors, for
    // either file: "{path} is larger than 16777216 bytes", "{path}: {io error}",
    // "{path}: line {n}: {problem}". A journal whose last line has no line end loads without
    // that line, and "valdrome-server: warning: {journal}: line {n} has no line end, a change
    // never confirmed: dropped" goes to standard error.
    static std::expected<std::shared_ptr<MemoryLoginTokens>, std::string> open(
        std::filesystem::path path, std::uint64_t now, std::unique_ptr<Entropy> entropy = std::make_unique<OsEntropy>());

    // Meant to be set once, before the store is shared. A limit below 1 counts as 1.
    void set_lifetime(std::uint64_t seconds);
    void set_per_user_limit(std::size_t tokens);
    // The largest snapshot or journal a write may leave; by default the limit open() loads
    // under, so that the store never writes a file it could not open again. A change that would
    // need a larger snapshot fails like one on a full disk. Lower only in tests.
    void set_file_limit(std::uint64_t bytes);
    // The journal's size below which no snapshot is written (kJournalFloor). Lower only in tests.
    void set_journal_floor(std::uint64_t bytes);
    // For tests: called before each append to the journal, on the writing thread, without the
    // entries lock.
    void set_before_write(std::function<void()> hook);
    // For tests: called on the writing thread, without the entries lock, before each step of a
    // write: the journal's append, the snapshot's write and, once the new snapshot is in place,
    // the journal's emptying.
    enum class WriteStep { Append, Snapshot, EmptyJournal };
    void set_write_step_hook(std::function<void(WriteStep)> hook);
    // For tests: changes queued for the next write.
    std::size_t queued() const;

    std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) override;
    std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) override;
    std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const override;
    std::expected<void, TokenError> revoke(const LoginToken& token, std::uint64_t now) override;
    std::expected<void, TokenError> revoke_user(UserId user) override;

    // Writes the snapshot now and empties the journal, as a write does once the journal has
    // grown (for tests and tools); anything owed is appended first. Fails with the file error.
    std::expected<void, TokenError> write_snapshot_now();

    // The number of entries held, expired ones not yet swept included.
    std::size_t len() const;
    // Every user the store names, expired entries not yet swept included.
    std::set<UserId> users() const;
    std::vector<std::uint64_t> expiries(UserId user, std::uint64_t now) const override;
    // The snapshot's path; the journal is journal_path() of it.
    const std::filesystem::path& path() const { return path_; }

    // Only open() makes stores; the constructor is public for std::make_shared.
    struct Private;
    MemoryLoginTokens(const Private&, std::filesystem::path path, std::unique_ptr<Entropy> entropy);

private:
    struct Entry {
        std::uint64_t expiry = 0;
        UserId user;
        std::uint64_t serial = 0;  // issue order, so that equal expiries evict the older first
    };
    struct Slot {
        TokenHash hash;
        Entry entry;
    };
    struct Undo;
    struct Change;
    struct Loaded;

    std::expected<void, std::string> load_snapshot(std::string_view text, Loaded& loaded);
    std::expected<void, std::string> replay_journal(std::string_view text, Loaded& loaded);
    void adopt_locked(Loaded& loaded, std::uint64_t now);

    // All of the below need the entries lock. `undo`, when given, records what is changed.
    void insert_locked(const TokenHash& hash, const Entry& entry, Undo* undo);
    const Entry* find_locked(const TokenHash& hash) const;
    void erase_locked(const TokenHash& hash, Undo* undo);
    void sweep_locked(std::uint64_t now, Undo* undo);
    bool revoke_locked(UserId user, Undo* undo);
    bool apply_locked(Change& change, Undo& undo);
    void fail_batch_locked(const std::vector<Change*>& batch, Undo& undo, const TokenError& error);
    // The journal lines of the removals owed and of the batch's steps, in order.
    std::string journal_lines_locked(const Undo& undo) const;
    bool snapshot_due_locked() const;
    // The entries for a snapshot: memory's, or with `without` what the files hold while that
    // batch is not yet written (its steps taken back, the removals owed not yet made).
    std::vector<Slot> slots_locked(const Undo* without) const;
    struct FileFailure {
        std::filesystem::path path;
        IoError error;
    };
    // Appends the batch's lines (and those owed) to the journal, folding a journal too full for
    // them into a snapshot first. Called with the lock, returns without it.
    std::expected<void, FileFailure> append_locked(std::unique_lock<std::mutex>& lock, const Undo& undo);
    // Writes the snapshot of the entries, then empties the journal; without the lock. Only for
    // entries that are exactly what the snapshot and the journal say together, so that the
    // journal replayed over the new snapshot changes nothing.
    std::expected<void, FileFailure> write_snapshot(std::vector<Slot> slots, std::uint64_t limit);
    // Queues the change and returns once a write (by this thread or another) has settled it.
    void submit(std::unique_lock<std::mutex>& lock, Change& change);
    void write_queue(std::unique_lock<std::mutex>& lock);
    void run_hook(WriteStep step) const;

    const std::filesystem::path path_;

    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;

    mutable std::mutex entries_mutex_;
    std::unordered_map<TokenHash, Entry> entries_;
    std::map<UserId, std::vector<TokenHash>> by_user_;
    std::set<std::pair<std::uint64_t, TokenHash>> by_expiry_;
    std::uint64_t next_serial_ = 0;
    std::uint64_t lifetime_ = kDefaultLifetime;
    std::size_t per_user_ = kDefaultPerUser;
    std::uint64_t file_limit_;
    std::uint64_t journal_floor_ = kJournalFloor;
    // The size the snapshot of memory would have, kept up to date with every entry.
    std::uint64_t rendered_bytes_ = 0;

    // Group commit: changes not yet written, whether a write is under way, and the removals made
    // in memory that the journal still lacks (those of a failed write), written with the next.
    std::vector<Change*> queue_;
    bool writing_ = false;
    std::vector<Slot> owed_;
    std::condition_variable settled_;
    std::function<void()> before_write_;
    std::function<void(WriteStep)> step_hook_;

    // Only the writing thread touches these.
    JournalFile journal_;
    std::uint64_t snapshot_bytes_ = 0;  // the snapshot's size on disk
    // After a failed snapshot the next try waits until the journal has grown by another floor,
    // so that a snapshot that cannot be written does not cost every change a whole rendering.
    std::uint64_t snapshot_retry_at_ = 0;
    // The snapshot as last rendered; kept so that its memory is reused.
    std::string text_;
};

template <>
struct fmt::formatter<TokenError> : fmt::formatter<std::string_view> {
    auto format(const TokenError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
