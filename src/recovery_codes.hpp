#pragma once
// Recovery codes: at most one per account, a 20-symbol secret shown to its player once, with
// which a forgotten password is reset on the website. Issuing a new code replaces the old one;
// a code stays valid until it is replaced. The store keeps only the BLAKE2s digest of each code,
// in memory and in a private text file, so the file never holds a code itself.
//
// File format, one line per user with a code, in ascending user-ID order:
//   USERID HEX-DIGEST\n
// with a user ID of 1 to 2147483647 and 64 hexadecimal digits (written lower-case, read in
// either case).
//
// A reset spends the code it used: `replace` takes that code and, from the moment it returns,
// the code matches no more, whatever else happens. When the next code cannot be drawn or saved,
// the user is left with no code (the website offers a new one) rather than with the used one.
// Should the file not take even that removal, it stays owed: memory has no code for the user
// and the next successful save writes the file without it.
//
// Thread safety: MemoryRecoveryCodes is shared. The entropy mutex and the codes mutex are never
// held together; saves happen under the codes mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "random.hpp"
#include "user_id.hpp"

inline constexpr std::size_t kRecoveryCodeSymbols = 20;
// Crockford's Base32 symbols: no I, L, O or U.
inline constexpr std::string_view kRecoveryAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The BLAKE2s-256 digest of a code's 20 ASCII symbols.
struct CodeHash {
    std::array<std::uint8_t, 32> bytes{};

    // 64 hexadecimal digits, either case.
    static std::optional<CodeHash> from_hex(std::string_view text);
    // Compares all 32 bytes, without stopping at the first difference.
    bool same_as(const CodeHash& other) const;
};

// A secret: wiped when dropped, never to be logged. Shown to its player once, by display().
class RecoveryCode {
public:
    // Symbol i is the alphabet's symbol at the low five bits of byte i.
    static RecoveryCode from_random(std::span<const std::uint8_t, kRecoveryCodeSymbols> bytes);
    // What a player typed: ASCII whitespace and "-" skipped, lower case read as upper case, I and
    // L as 1, O as 0. Any other character outside the alphabet, or other than exactly 20
    // symbols, is not a code.
    static std::optional<RecoveryCode> read_typed(std::string_view typed);

    RecoveryCode(const RecoveryCode& other) = default;
    RecoveryCode& operator=(const RecoveryCode& other) = default;
    ~RecoveryCode();

    // Five groups of four symbols joined by "-": 24 characters.
    std::string display() const;
    CodeHash hash() const;

private:
    RecoveryCode() = default;
    std::array<char, kRecoveryCodeSymbols> symbols_{};
};

struct RecoveryError {
    enum class Kind {
        Internal,        // entropy or file failure: the message says which
        CodeNotCurrent,  // replace: the code given is not (or no longer) the user's
    };
    Kind kind = Kind::Internal;
    std::string message;

    // "recovery code store error: {message}"
    std::string to_string() const;
    bool operator==(const RecoveryError&) const = default;
};

template <>
struct fmt::formatter<RecoveryError> : fmt::formatter<std::string_view> {
    auto format(const RecoveryError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

class RecoveryCodeStore {
public:
    virtual ~RecoveryCodeStore() = default;
    // A new code for the user, replacing any previous one. On failure nothing changes: the old
    // code, if any, stays valid.
    virtual std::expected<RecoveryCode, RecoveryError> issue(UserId user) = 0;
    // Whether the user has a code and it is this one. The code stays valid.
    virtual bool matches(UserId user, const RecoveryCode& code) const = 0;
    virtual bool has_code(UserId user) const = 0;
    // After a reset done with `used`, which must still be the user's code (else CodeNotCurrent
    // and nothing changes): `used` stops matching in every case, and the user's next code is
    // returned. If that code cannot be made or saved, the user has no code and the error says
    // why. Of two resets racing with one code, only one gets past this.
    virtual std::expected<RecoveryCode, RecoveryError> replace(UserId user, const RecoveryCode& used) = 0;
};

class MemoryRecoveryCodes final : public RecoveryCodeStore {
public:
    // Loads the file (missing: empty store). Errors: "{path}: {io error}" (an oversized file:
    // "{path}: larger than 16777216 bytes") and "{path}: line {n}: {problem}".
    static std::expected<std::shared_ptr<MemoryRecoveryCodes>, std::string> open(
        std::filesystem::path path, std::unique_ptr<Entropy> entropy = std::make_unique<OsEntropy>());

    // The largest file a save may write; by default the limit open() loads under, so that the
    // store never writes a file it could not open again. A save that would exceed it fails like
    // one on a full disk. Lower only in tests.
    void set_file_limit(std::uint64_t bytes);

    std::expected<RecoveryCode, RecoveryError> issue(UserId user) override;
    bool matches(UserId user, const RecoveryCode& code) const override;
    bool has_code(UserId user) const override;
    std::expected<RecoveryCode, RecoveryError> replace(UserId user, const RecoveryCode& used) override;

    // The number of users with a code.
    std::size_t len() const;
    // Every user with a code.
    std::set<UserId> users() const;
    // Whether the user had a code, which no longer matches. On failure nothing changes.
    std::expected<bool, RecoveryError> remove(UserId user);
    const std::filesystem::path& path() const { return path_; }

    // Only open() makes stores; the constructor is public for std::make_shared.
    struct Private;
    MemoryRecoveryCodes(const Private&, std::filesystem::path path, std::map<UserId, CodeHash> codes,
                        std::unique_ptr<Entropy> entropy);

private:
    std::expected<RecoveryCode, RecoveryError> draw_code();
    // Writes the whole map; the caller holds codes_mutex_.
    std::expected<void, RecoveryError> save_locked();

    const std::filesystem::path path_;
    mutable std::mutex codes_mutex_;
    std::map<UserId, CodeHash> codes_;
    std::uint64_t file_limit_;
    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;
};
