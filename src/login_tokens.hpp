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
// held together; every file write happens under the entries mutex.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "random.hpp"
#include "user_id.hpp"

// Each byte as two lower-case hexadecimal digits, most significant first.
std::string hex(std::span<const std::uint8_t> bytes);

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
    // A failed save is reported but the new entry stays in memory.
    virtual std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) = 0;

    // Consumes the token, valid or not; its user when it was valid. A failed save is written to
    // standard error and does not change the result.
    virtual std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) = 0;

    // The token's user when it is valid, without consuming it.
    virtual std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const = 0;

    // Removes every token of the user. A failed save is reported; the entries stay removed.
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

    std::expected<LoginToken, TokenError> issue(UserId user, std::uint64_t now) override;
    std::optional<UserId> redeem(const LoginToken& token, std::uint64_t now) override;
    std::optional<UserId> owner(const LoginToken& token, std::uint64_t now) const override;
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

    std::expected<void, std::string> load(std::string_view text, std::uint64_t now);
    std::expected<void, TokenError> save_locked() const;

    const std::filesystem::path path_;

    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;

    mutable std::mutex entries_mutex_;
    std::map<TokenHash, Entry> entries_;  // in the order of the file
    std::uint64_t next_serial_ = 0;
    std::uint64_t lifetime_ = kDefaultLifetime;
    std::size_t per_user_ = kDefaultPerUser;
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
