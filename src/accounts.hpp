#pragma once
// The account store: names, user IDs, Argon2id password hashes and companion accounts (extra
// players who play under an owner's login), kept in memory and in a private text file that is
// rewritten whole after every change.
//
// File format, one account a line, sorted by the names' keys in byte order:
//   NAME USERID PHC-HASH[ companion=OWNER/PLAYER]\n
// A line of only NAME and PHC-HASH is an account still without an ID; opening numbers it and
// writes the file back.
//
// Thread safety: MemoryAccounts is shared by every connection. It has two mutexes that are
// never held together, one around the entropy source and one around the accounts; Argon2id work
// runs with neither held, so a slow hash never blocks another thread's lookup.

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
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "password_hash.hpp"
#include "random.hpp"
#include "user_id.hpp"
#include "user_ids.hpp"

struct NameError {
    enum class Kind {
        Length,      // "name must be 3 to 16 characters"
        Characters,  // "name has characters other than letters, digits, '_' and '-'"
        Reserved,    // "name is reserved"
    };
    Kind kind;

    std::string to_string() const;
    bool operator==(const NameError&) const = default;
};

// A valid account name, kept in the case in which it was given. Names are the same name for
// every purpose of the store when their keys are equal; operator== compares the exact text.
class AccountName {
public:
    static constexpr std::size_t kMinLength = 3;
    static constexpr std::size_t kMaxLength = 16;

    // 3 to 16 bytes; an ASCII letter first, then letters, digits, "_" or "-"; not reserved
    // ("admin", "administrator", "moderator", "server", "support", "system" in any case).
    // Checked in that order.
    static std::expected<AccountName, NameError> parse(std::string_view text);

    const std::string& text() const { return text_; }
    // The name with ASCII letters folded to lower case.
    std::string key() const;

    bool operator==(const AccountName&) const = default;

private:
    explicit AccountName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// What the store gives out about an account; callers never see hashes.
struct VerifiedAccount {
    AccountName name;  // as stored, with its case
    UserId id;

    bool operator==(const VerifiedAccount&) const = default;
};

struct AccountError {
    enum class Kind {
        NameTaken,   // "name already taken"
        NotAnOwner,  // "account cannot own companions"
        Internal,    // "account store error: {message}"
    };
    Kind kind;
    std::string message;  // Internal only

    static AccountError name_taken() { return {Kind::NameTaken, {}}; }
    static AccountError not_an_owner() { return {Kind::NotAnOwner, {}}; }
    static AccountError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    std::string to_string() const;
    bool operator==(const AccountError&) const = default;
};

// Passwords are byte strings; the store neither keeps nor logs them.
class AccountStore {
public:
    virtual ~AccountStore() = default;

    // A new ordinary account with the next user ID. NameTaken when the name's key exists.
    virtual std::expected<UserId, AccountError> create(const AccountName& name, std::string_view password) = 0;

    // The account when the name exists and the password matches. An unknown name costs the same
    // time as a wrong password; a wrong password, an unknown name and an unreadable hash all
    // give nullopt.
    virtual std::optional<VerifiedAccount> verify(const AccountName& name, std::string_view password) = 0;

    virtual std::optional<VerifiedAccount> find(UserId id) const = 0;
    // The account whose key equals the name's key, with its stored capitals.
    virtual std::optional<VerifiedAccount> find_by_name(const AccountName& name) const = 0;

    // Replaces the hash of an ordinary account. NotAnOwner for an unknown ID or a companion.
    virtual std::expected<void, AccountError> set_password(UserId id, std::string_view password) = 0;

    // The owner's companion for the player number (2 to 8, checked by the caller), made on first
    // use. A desired name names a new companion, or renames an existing one when free (a rename
    // that fails is reported on standard error and the companion keeps its name). NotAnOwner
    // when the owner is no account or a companion; NameTaken when no name could be found.
    virtual std::expected<VerifiedAccount, AccountError> companion(UserId owner, std::uint8_t player,
                                                                   const std::optional<AccountName>& desired) = 0;
    // The owner's companions, by player number.
    virtual std::vector<VerifiedAccount> companions_of(UserId owner) const = 0;
};


class MemoryAccounts final : public AccountStore {
public:
    // Loads the accounts file (missing: empty store) and numbers accounts without an ID, saving
    // the file at once when it did. Errors: "{path} is larger than 67108864 bytes",
    // "{path}: {io error}", "{path}: line {n}: {problem}".
    static std::expected<std::shared_ptr<MemoryAccounts>, std::string> open(
        std::filesystem::path path, std::unique_ptr<Entropy> entropy = std::make_unique<OsEntropy>(),
        Argon2Cost cost = {});

    std::expected<UserId, AccountError> create(const AccountName& name, std::string_view password) override;
    std::optional<VerifiedAccount> verify(const AccountName& name, std::string_view password) override;
    std::optional<VerifiedAccount> find(UserId id) const override;
    std::optional<VerifiedAccount> find_by_name(const AccountName& name) const override;
    std::expected<void, AccountError> set_password(UserId id, std::string_view password) override;
    std::expected<VerifiedAccount, AccountError> companion(UserId owner, std::uint8_t player,
                                                           const std::optional<AccountName>& desired) override;

    // The ID the next new account gets: the largest user ID plus one (1 when empty), but not
    // below the reserved floor or the ledger's; Internal "no user IDs left" past 2147483647.
    std::expected<UserId, AccountError> next_id() const;
    // The number of accounts, companions included.
    std::size_t len() const;
    // The largest file a change may write; by default the limit open() loads under, so that
    // the store never writes a file it could not open again. A change that would exceed it
    // fails like one on a full disk. Lower only in tests.
    void set_file_limit(std::uint64_t bytes);
    const std::filesystem::path& path() const { return path_; }

    // Takes the user-ID ledger (loaded by the caller), before the store is shared. From then on
    // new IDs start above the ledger's floor, its "next" is raised before each new account is
    // saved (a save that then fails leaves that ID skipped, as a crash would), and
    // remove_account records deletions in it first. Raises the ledger at once to above every ID
    // in the store; an error when that cannot be written.
    //
    // use_ledger and reserve_ids_below are for start-up: an account that opening numbered (a line
    // without an ID) and whose new ID falls below the raised floor is numbered again above it,
    // and the accounts file saved, since nobody can have seen the ID it got at opening.
    std::expected<void, AccountError> use_ledger(UserIdLedger ledger);
    // Raises the lowest ID the store will hand out to at least `floor` (kUserIdsSpent: none
    // left), writing the ledger when one is in use and it is raised. On failure nothing changes
    // but the ledger, which may stay raised.
    std::expected<void, AccountError> reserve_ids_below(std::uint64_t floor);
    // Removes an ordinary account and its companions for good. With a ledger every removed ID is
    // recorded there as deleted at `now` (WallClock::unix_seconds) first; then the accounts file
    // is written without them (when that fails, the ledger is put back as far as it can be).
    // Returns the removed accounts, the owner first, then the companions by player number.
    // NotAnOwner for an unknown ID or a companion. On failure the store is as before.
    std::expected<std::vector<VerifiedAccount>, AccountError> remove_account(UserId owner, std::uint64_t now);
    std::vector<VerifiedAccount> companions_of(UserId owner) const override;
    // A companion's owner; nullopt for an ordinary account or an unknown ID.
    std::optional<UserId> owner_of(UserId user) const;
    // Every user ID in the store.
    std::set<UserId> users() const;
    // The IDs the ledger records as deleted (none without a ledger).
    std::set<UserId> deleted_users() const;

    // Only open() makes stores; the constructor is public for std::make_shared.
    struct Private;
    MemoryAccounts(const Private&, std::filesystem::path path, std::unique_ptr<Entropy> entropy, Argon2Cost cost);

private:
    struct CompanionLink {
        UserId owner;
        std::uint8_t player = 0;
        bool operator==(const CompanionLink&) const = default;
    };
    struct Account {
        AccountName name;
        std::string hash;  // the PHC string as stored
        UserId id;
        std::optional<CompanionLink> companion;
    };
    struct Renamed;

    // Fills the empty store from the file's text; true when accounts without an ID were numbered.
    std::expected<bool, std::string> load(std::string_view text);

    std::expected<std::string, AccountError> hash_password(std::span<const std::uint8_t> password);
    std::expected<std::string, AccountError> hash_companion_secret();
    std::expected<void, AccountError> draw(std::span<std::uint8_t> buffer);

    // All of the below need the accounts lock.
    void insert_locked(Account account);
    Account remove_locked(const std::string& key);
    const Account* find_id_locked(UserId id) const;
    const Account* find_companion_locked(UserId owner, std::uint8_t player) const;
    std::expected<UserId, AccountError> next_id_locked() const;
    std::expected<UserId, AccountError> insert_new_locked(const AccountName& name, const std::string& hash,
                                                          std::optional<CompanionLink> link);
    Renamed settle_companion_locked(const Account& existing, const std::optional<AccountName>& desired);
    std::expected<void, AccountError> save_locked() const;
    // Gives the accounts that opening numbered and whose IDs are below `floor` new IDs (above
    // every ID and the store's floor), raises the ledger above every ID and saves; on failure
    // memory is as before. The notes to print, once the lock is released, about the accounts
    // numbered again.
    std::expected<std::vector<std::string>, AccountError> renumber_below_floor_locked(std::uint64_t floor);
    std::uint64_t floor_locked() const;

    const std::filesystem::path path_;
    const Argon2Cost cost_;
    std::string dummy_hash_;

    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;

    mutable std::mutex accounts_mutex_;
    std::map<std::string, Account> accounts_;  // by key: the order of the file
    std::map<UserId, std::string> keys_by_id_;  // the largest ID last
    std::map<std::pair<UserId, std::uint8_t>, std::string> companion_keys_;
    std::uint64_t file_limit_;
    // What keeps IDs from being handed out twice: the ledger once use_ledger gave it, and the
    // floor that reserve_ids_below raised.
    std::optional<UserIdLedger> ledger_;
    std::uint64_t reserved_floor_ = 1;
    // The accounts that opening numbered, by key, until start-up is over.
    std::set<std::string> numbered_at_open_;
};

template <>
struct fmt::formatter<AccountName> : fmt::formatter<std::string_view> {
    auto format(const AccountName& name, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(name.text(), ctx);
    }
};

template <>
struct fmt::formatter<NameError> : fmt::formatter<std::string_view> {
    auto format(const NameError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<AccountError> : fmt::formatter<std::string_view> {
    auto format(const AccountError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
