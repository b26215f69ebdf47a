#pragma once
// Login tokens: random 32-byte secrets that stand for a user who has logged in. The store keeps
// only the BLAKE2s digest of each token with its owner and expiry, in memory and in a private
// text file, so the file never holds a token itself. The lobby's saved log-ins and the website's
// sessions are two instances of this store.
//
// File format, one entry a line, sorted by the digest:
//   HEX-DIGEST USERID EXPIRY\n
// with 64 hexadecimal digits, a user ID of 1 to 2147483647 and the expiry in Unix seconds. A
// token is valid while the current time is strictly less than its expiry.
//
// Thread safety: MemoryLoginTokens is shared. The entropy mutex and the entries mutex are never
// held together. Changes are written by group commit: a change is made in memory and queued; one
// thread at a time takes everything queued, writes the file once for all of it (without the
// entries mutex, so that lookups and new changes go on meanwhile) and answers each change once
// the file holding it is on disk. Only that thread ever writes, so saves never interleave.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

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
    // Returned only once the file holds it. A failed save is reported and undone: the store is
    // as before (the tokens it would have pushed out included), since nobody ever gets the new
    // token.
    virtual std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) = 0;

    // Consumes the token, valid or not; its user when it was valid. Answered once the file no
    // longer holds it. A failed save is written to standard error and does not change the
    // result; the token stays consumed and the next change writes the file without it.
    virtual std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) = 0;

    // The token's user when it is valid, without consuming it.
    virtual std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const = 0;

    // Consumes the token like redeem, for a caller that must not say it is gone before it is:
    // succeeds only once the file no longer holds it. A failed save is returned; the token
    // stays consumed in memory and the next change writes the file without it.
    virtual std::expected<void, TokenError> revoke(const LoginToken& token, std::uint64_t now) = 0;

    // Removes every token of the user; succeeds only once the file holds none of them. A failed
    // save is reported; the entries stay removed in memory and the next change writes them out.
    virtual std::expected<void, TokenError> revoke_user(UserId user) = 0;
};

inline constexpr const char* kLoginTokensFileName = "login-tokens.txt";
inline constexpr const char* kWebSessionsFileName = "web-sessions.txt";

class MemoryLoginTokens final : public LoginTokenStore {
public:
    static constexpr std::uint64_t kDefaultLifetime = 2592000;  // 30 days
    static constexpr std::size_t kDefaultPerUser = 4;
    static constexpr std::uint64_t kSessionLifetime = 1209600;  // 14 days, the website's sessions
    static constexpr std::size_t kSessionsPerUser = 8;

    // Loads the file (missing: empty store), dropping entries expired at `now` without rewriting
    // the file. Errors: "{path} is larger than 16777216 bytes", "{path}: {io error}",
    // "{path}: line {n}: {problem}".
    static std::expected<std::shared_ptr<MemoryLoginTokens>, std::string> open(
        std::filesystem::path path, std::uint64_t now, std::unique_ptr<Entropy> entropy = std::make_unique<OsEntropy>());

    // Meant to be set once, before the store is shared. A limit below 1 counts as 1.
    void set_lifetime(std::uint64_t seconds);
    void set_per_user_limit(std::size_t tokens);
    // The largest file a save may write; by default the limit open() loads under, so that the
    // store never writes a file it could not open again. A save that would exceed it fails like
    // one on a full disk. Lower only in tests.
    void set_file_limit(std::uint64_t bytes);
    // For tests: called before each file write, on the writing thread, without the entries lock.
    void set_before_write(std::function<void()> hook);
    // For tests: changes queued for the next write.
    std::size_t queued() const;

    std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) override;
    std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) override;
    std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const override;
    std::expected<void, TokenError> revoke(const LoginToken& token, std::uint64_t now) override;
    std::expected<void, TokenError> revoke_user(UserId user) override;

    // The number of entries held, expired ones not yet swept included.
    std::size_t len() const;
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

    std::expected<void, std::string> load(std::string_view text, std::uint64_t now);

    // All of the below need the entries lock. `undo`, when given, records what is changed.
    void insert_locked(const TokenHash& hash, const Entry& entry, Undo* undo);
    const Slot* find_locked(const TokenHash& hash) const;
    void erase_locked(const TokenHash& hash, Undo* undo);
    void sweep_locked(std::uint64_t now, Undo* undo);
    bool revoke_locked(UserId user, Undo* undo);
    bool apply_locked(Change& change, Undo& undo);
    void fail_batch_locked(const std::vector<Change*>& batch, Undo& undo, const TokenError& error);
    // Renders the file into text_.
    void render_locked();
    // Queues the change and returns once a write (by this thread or another) has settled it.
    void submit(std::unique_lock<std::mutex>& lock, Change& change);
    void write_queue(std::unique_lock<std::mutex>& lock);

    const std::filesystem::path path_;

    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;

    mutable std::mutex entries_mutex_;
    // Sorted by digest, the order of the file, in one block of memory so that a save renders
    // it in one sweep.
    std::vector<Slot> entries_;
    std::map<UserId, std::vector<TokenHash>> by_user_;
    std::set<std::pair<std::uint64_t, TokenHash>> by_expiry_;
    std::uint64_t next_serial_ = 0;
    std::uint64_t lifetime_ = kDefaultLifetime;
    std::size_t per_user_ = kDefaultPerUser;
    std::uint64_t file_limit_;

    // Group commit: changes not yet written, whether a write is under way, and whether memory
    // holds removals that the file still lacks (a failed save's).
    std::vector<Change*> queue_;
    bool writing_ = false;
    bool dirty_ = false;
    std::condition_variable settled_;
    std::function<void()> before_write_;
    // The file as last rendered; kept so that its memory is reused rather than faulted in
    // afresh by every save. Only the writing thread touches it.
    std::string text_;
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

template <>
struct fmt::formatter<TokenError> : fmt::formatter<std::string_view> {
    auto format(const TokenError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
