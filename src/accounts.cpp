/*
 * Keeps accounts in memory, indexed by folded name, by user ID and by owner with player number,
 * and writes the whole accounts file after a change. A change is made in memory first, then saved,
 * and the entries are put back if the save fails, so that memory and file agree. Methods ending in
 * _locked expect the caller to hold accounts_mutex_; random bytes have a mutex of their own, and
 * password hashing runs with neither held. New IDs lie above the highest ID in use and not below
 * the floor, which comes from the ledger and from reserve_ids_below.
 */
#include "accounts.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "console.hpp"
#include "password_hash.hpp"
#include "phc_string.hpp"
#include "private_file.hpp"
#include "stored_number.hpp"

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kCompanionSecretBytes = 32;
constexpr std::uint8_t kFirstCompanion = 2;
constexpr std::uint8_t kLastCompanion = 8;
constexpr int kRetriesPerSuffix = 9;

// Compared with the case-folded name, so an entry here must be in lower case or it would never
// match.
constexpr std::array<std::string_view, 6> kReservedNames = {
    "admin", "administrator", "moderator", "server", "support", "system",
};

// The dummy hash only has to cost what a real one costs; its text and salt are arbitrary.
constexpr std::string_view kDummyText = "valdrome dummy password";
constexpr std::array<std::uint8_t, kSaltBytes> kDummySalt = {
    'v', 'a', 'l', 'd', 'r', 'o', 'm', 'e', '-', 'd', 'u', 'm', 'm', 'y', '-', 's',
};

constexpr std::string_view kCompanionPrefix = "companion=";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Folds ASCII letters only, whatever the locale. That is enough for names, since is_name_char
// admits no others.
std::string fold_case(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

// The span points into the caller's text without copying it, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string line_error(std::size_t line, std::string_view problem) {
    return fmt::format("line {}: {}", line, problem);
}


struct CompanionField {
    UserId owner;
    std::uint8_t player;
};

// "companion=12/3" gives owner 12 and player 3; "companion=12/9" is refused because 9 is above
// kLastCompanion. A missing slash is refused as well.
std::optional<CompanionField> parse_companion_field(std::string_view field) {
    if (!field.starts_with(kCompanionPrefix)) {
        return std::nullopt;
    }
    field.remove_prefix(kCompanionPrefix.size());
    const std::size_t slash = field.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto owner = parse_stored_user_id(field.substr(0, slash));
    // The limit of 255 and the range test below keep the number within 2 to 8, so the narrowing
    // cast at the end loses nothing.
    const auto player = parse_stored_decimal(field.substr(slash + 1), 255);
    if (!owner || !player || *player < kFirstCompanion || *player > kLastCompanion) {
        return std::nullopt;
    }
    return CompanionField{*owner, static_cast<std::uint8_t>(*player)};
}

// The names a new companion tries, in order, after the desired one: the owner's name cut to fit
// the suffix "-{player}", then "-{player}-{k}" for k = 1 to 9.
std::vector<std::string> companion_candidates(std::string_view owner, std::uint8_t player) {
    // For the owner "Anna" and player 3 this gives "Anna-3", then "Anna-3-1" to "Anna-3-9", ten
    // names in all. The inner min keeps the unsigned subtraction from wrapping should a suffix be
    // longer than a whole name may be.
    std::vector<std::string> candidates;
    auto with_suffix = [&](const std::string& suffix) {
        const std::size_t room = AccountName::kMaxLength - std::min(suffix.size(), AccountName::kMaxLength);
        return std::string(owner.substr(0, room)) + suffix;
    };
    candidates.push_back(with_suffix(fmt::format("-{}", static_cast<unsigned>(player))));
    for (int k = 1; k <= kRetriesPerSuffix; ++k) {
        candidates.push_back(with_suffix(fmt::format("-{}-{}", static_cast<unsigned>(player), k)));
    }
    return candidates;
}

// One line of the accounts file, checked on its own.
struct ParsedAccountLine {
    AccountName name;
    std::optional<UserId> id;
    // A view into the line that was parsed, so it must be copied before the file's text goes away,
    // as load does.
    std::string_view hash;
    std::optional<CompanionField> companion;
};

// NAME [USERID] HASH [companion=OWNER/PLAYER]; the problem's text on failure. The companion
// field is checked before the user ID.
std::expected<ParsedAccountLine, std::string> parse_account_line(std::string_view line) {
    // The number of fields after the name decides what they mean: one is the hash alone, two are
    // the ID and the hash, three add the companion field. A companion line without an ID therefore
    // cannot be written: its two fields would be read as an ID and a hash.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::unexpected("no space");
    }
    auto name = AccountName::parse(line.substr(0, space));
    if (!name) {
        return std::unexpected(name.error().to_string());
    }
    const std::vector<std::string_view> fields = split_fields(line.substr(space + 1));
    if (fields.size() > 3) {
        return std::unexpected("too many fields");
    }
    std::optional<CompanionField> companion;
    if (fields.size() == 3) {
        companion = parse_companion_field(fields[2]);
        if (!companion) {
            return std::unexpected("bad companion field");
        }
    }
    std::optional<UserId> id;
    if (fields.size() >= 2) {
        id = parse_stored_user_id(fields[0]);
        if (!id) {
            return std::unexpected("bad user ID");
        }
    }
    const std::string_view hash = fields.size() == 1 ? fields[0] : fields[1];
    const auto phc = PhcString::parse(hash);
    if (!phc) {
        return std::unexpected(phc.error().to_string());
    }
    if (phc->algorithm != "argon2id") {
        return std::unexpected("not an Argon2id hash");
    }
    return ParsedAccountLine{std::move(*name), id, hash, companion};
}

}  // namespace

std::string NameError::to_string() const {
    switch (kind) {
        case Kind::Length:
            return fmt::format("name must be {} to {} characters", AccountName::kMinLength, AccountName::kMaxLength);
        case Kind::Characters: return "name has characters other than letters, digits, '_' and '-'";
        case Kind::Reserved: return "name is reserved";
    }
    return "name is invalid";
}

// The length is tested first, so front() is reached only by text of at least kMinLength
// characters. The spelling given is kept in the result; folding serves the reserved-name test here
// and key() later.
std::expected<AccountName, NameError> AccountName::parse(std::string_view text) {
    if (text.size() < kMinLength || text.size() > kMaxLength) {
        return std::unexpected(NameError{NameError::Kind::Length});
    }
    if (!is_ascii_letter(text.front()) || !std::ranges::all_of(text, is_name_char)) {
        return std::unexpected(NameError{NameError::Kind::Characters});
    }
    if (std::ranges::find(kReservedNames, fold_case(text)) != kReservedNames.end()) {
        return std::unexpected(NameError{NameError::Kind::Reserved});
    }
    return AccountName(std::string(text));
}

// Two spellings that differ only in case, such as "Anna" and "ANNA", share one key and so cannot
// both be accounts.
std::string AccountName::key() const { return fold_case(text_); }

std::string AccountError::to_string() const {
    switch (kind) {
        case Kind::NameTaken: return "name already taken";
        case Kind::NotAnOwner: return "account cannot own companions";
        case Kind::Internal: return fmt::format("account store error: {}", message);
    }
    return "account store error";
}

// An empty tag that the constructor asks for. make_shared in open() needs a constructor it can
// call, and the tag limits its callers to code that can name this type.
struct MemoryAccounts::Private {};

// The outcome of finding an existing companion with a desired name: the account as it stands
// afterwards, and the warning to print (after the lock is released) when a rename failed.
struct MemoryAccounts::Renamed {
    VerifiedAccount account;
    std::optional<std::string> warning;
};

MemoryAccounts::MemoryAccounts(const Private&, std::filesystem::path path, std::unique_ptr<Entropy> entropy,
                               Argon2Cost cost)
    : path_(std::move(path)), cost_(cost), entropy_(std::move(entropy)), file_limit_(kLargeStateFileLimit) {}

// Applies to later saves only: open() reads the file with kLargeStateFileLimit, before a caller
// has a store to set a limit on.
void MemoryAccounts::set_file_limit(std::uint64_t bytes) {
    std::lock_guard lock(accounts_mutex_);
    file_limit_ = bytes;
}

std::expected<std::shared_ptr<MemoryAccounts>, std::string> MemoryAccounts::open(std::filesystem::path path,
                                                                                 std::unique_ptr<Entropy> entropy,
                                                                                 Argon2Cost cost) {
    auto store = std::make_shared<MemoryAccounts>(Private{}, std::move(path), std::move(entropy), cost);
    // Hashed at the same cost as new passwords, because verify() runs it for names that do not
    // exist. A failure here stops the opening.
    auto dummy = argon2id_hash(kDummyText, kDummySalt, cost);
    if (!dummy) {
        return std::unexpected(AccountError::internal(dummy.error()).to_string());
    }
    store->dummy_hash_ = std::move(*dummy);

    auto text = read_store_file(store->path_, kLargeStateFileLimit);
    if (!text) {
        return std::unexpected(text.error());
    }
    // No file yet means an empty store. Nothing is written until the first change.
    if (!*text) {
        return store;
    }
    const auto numbered = store->load(**text);
    if (!numbered) {
        return std::unexpected(fmt::format("{}: {}", store->path_.string(), numbered.error()));
    }
    // load() returned true, so it gave out IDs that the file does not hold yet. They are saved at
    // once; otherwise the next start could number those accounts differently.
    if (*numbered) {
        std::lock_guard lock(store->accounts_mutex_);
        if (auto saved = store->save_locked(); !saved) {
            return std::unexpected(saved.error().message);
        }
    }
    return store;
}

// Loading checks each line alone first, then against the lines before it.
std::expected<bool, std::string> MemoryAccounts::load(std::string_view text) {
    // Accounts without an ID wait until the last line is read, because next_id_locked needs the
    // highest ID in the whole file. With lines numbered 5, none and 9, the middle one becomes 10;
    // numbered on the spot it would get 6, which a later line might also claim.
    std::lock_guard lock(accounts_mutex_);
    std::vector<Account> waiting;  // no user ID yet, in file order
    std::unordered_set<std::string> waiting_keys;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        auto parsed = parse_account_line(line);
        if (!parsed) {
            return std::unexpected(line_error(number, parsed.error()));
        }
        if (parsed->id && keys_by_id_.contains(*parsed->id)) {
            return std::unexpected(line_error(number, "duplicate user ID"));
        }
        std::string key = parsed->name.key();
        // Both sets are searched, since a waiting account is not in accounts_ yet and its name
        // could otherwise appear twice.
        if (accounts_.contains(key) || waiting_keys.contains(key)) {
            return std::unexpected(line_error(number, "duplicate name"));
        }
        std::optional<CompanionLink> link;
        if (parsed->companion) {
            link = CompanionLink{parsed->companion->owner, parsed->companion->player};
        }
        // An absent ID becomes a default UserId, which is only a placeholder: such an account goes
        // to the waiting list and gets its real ID before it is inserted.
        Account account{std::move(parsed->name), std::string(parsed->hash), parsed->id.value_or(UserId{}), link};
        if (!parsed->id) {
            waiting_keys.insert(std::move(key));
            waiting.push_back(std::move(account));
            continue;
        }
        insert_locked(std::move(account));
    }
    for (Account& account : waiting) {
        auto id = next_id_locked();
        if (!id) {
            return std::unexpected(id.error().to_string());
        }
        account.id = *id;
        // Remembered because these IDs were chosen before a ledger was attached. If a floor turns
        // out to lie above one of them, renumber_below_floor_locked may still change it.
        numbered_at_open_.insert(account.name.key());
        insert_locked(std::move(account));
    }
    return !waiting.empty();
}

// The separate mutex lets one thread draw random bytes while another uses the accounts.
std::expected<void, AccountError> MemoryAccounts::draw(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(entropy_mutex_);
    if (auto filled = entropy_->fill(buffer); !filled) {
        return std::unexpected(AccountError::internal(filled.error().text));
    }
    return {};
}

// Each call draws a fresh salt, so equal passwords give different hashes. The Argon2 run is slow
// by design, and the callers in this class make it without holding accounts_mutex_, so that other
// requests are not held up.
std::expected<std::string, AccountError> MemoryAccounts::hash_password(std::span<const std::uint8_t> password) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (auto drawn = draw(salt); !drawn) {
        return std::unexpected(drawn.error());
    }
    const std::string_view bytes(reinterpret_cast<const char*>(password.data()), password.size());
    auto hashed = argon2id_hash(bytes, salt, cost_);
    if (!hashed) {
        return std::unexpected(AccountError::internal(hashed.error()));
    }
    return std::move(*hashed);
}

// A password that nobody ever learns: companions are reached only through their owner.
std::expected<std::string, AccountError> MemoryAccounts::hash_companion_secret() {
    std::array<std::uint8_t, kCompanionSecretBytes> secret{};
    if (auto drawn = draw(secret); !drawn) {
        return std::unexpected(drawn.error());
    }
    auto hash = hash_password(secret);
    // Done before the result is looked at, so the secret is wiped whether or not hashing
    // succeeded. OPENSSL_cleanse is used because the compiler may drop a plain memset of a buffer
    // that is not read again.
    OPENSSL_cleanse(secret.data(), secret.size());
    return hash;
}

std::expected<UserId, AccountError> MemoryAccounts::create(const AccountName& name, std::string_view password) {
    {
        // An early look that spares a taken name the cost of hashing. It settles nothing: the lock
        // is released for the hashing, another thread may take the name meanwhile, and
        // insert_new_locked tests it again.
        std::lock_guard lock(accounts_mutex_);
        if (accounts_.contains(name.key())) {
            return std::unexpected(AccountError::name_taken());
        }
    }
    auto hash = hash_password(as_bytes(password));
    if (!hash) {
        return std::unexpected(hash.error());
    }
    std::lock_guard lock(accounts_mutex_);
    return insert_new_locked(name, *hash, std::nullopt);
}

std::optional<VerifiedAccount> MemoryAccounts::verify(const AccountName& name, std::string_view password) {
    // A copy, so that the slow comparison runs without the lock and a change to the account in the
    // meantime cannot disturb it.
    std::optional<Account> found;
    {
        std::lock_guard lock(accounts_mutex_);
        if (auto it = accounts_.find(name.key()); it != accounts_.end()) {
            found = it->second;
        }
    }
    // An unknown name pays for a hash too, so the time taken does not plainly tell it from a wrong
    // password. The outcome of that comparison is ignored.
    if (!found) {
        (void)argon2id_matches(dummy_hash_, password);
        return std::nullopt;
    }
    if (!argon2id_matches(found->hash, password)) {
        return std::nullopt;
    }
    return VerifiedAccount{std::move(found->name), found->id};
}

std::optional<VerifiedAccount> MemoryAccounts::find(UserId id) const {
    std::lock_guard lock(accounts_mutex_);
    const Account* account = find_id_locked(id);
    if (!account) {
        return std::nullopt;
    }
    return VerifiedAccount{account->name, account->id};
}

std::optional<VerifiedAccount> MemoryAccounts::find_by_name(const AccountName& name) const {
    std::lock_guard lock(accounts_mutex_);
    const auto it = accounts_.find(name.key());
    if (it == accounts_.end()) {
        return std::nullopt;
    }
    return VerifiedAccount{it->second.name, it->second.id};
}

// The hash is made before the ID is looked up, so an unknown ID or a companion is refused only
// after that cost. A companion's password cannot be set here.
std::expected<void, AccountError> MemoryAccounts::set_password(UserId id, std::string_view password) {
    auto hash = hash_password(as_bytes(password));
    if (!hash) {
        return std::unexpected(hash.error());
    }
    std::lock_guard lock(accounts_mutex_);
    const Account* found = find_id_locked(id);
    if (!found || found->companion) {
        return std::unexpected(AccountError::not_an_owner());
    }
    Account& account = accounts_.at(found->name.key());
    // The old hash is kept until the save succeeds. Without it, a failed write would leave a
    // password that works until the next start and then stops working.
    std::string old_hash = std::exchange(account.hash, std::move(*hash));
    if (auto saved = save_locked(); !saved) {
        account.hash = std::move(old_hash);
        return std::unexpected(saved.error());
    }
    return {};
}

// Finds the companion of this owner and player number, or creates it. An existing one takes the
// desired name if it can and keeps its old name otherwise, which is a warning and no error. A new
// one is hashed without the lock, so the search for an existing one is made twice.
std::expected<VerifiedAccount, AccountError> MemoryAccounts::companion(UserId owner, std::uint8_t player,
                                                                       const std::optional<AccountName>& desired) {
    // Called once the lock is released, so a slow stderr does not block other users of the store.
    auto settled = [](Renamed renamed) {
        if (renamed.warning) {
            write_stderr(*renamed.warning);
        }
        return std::move(renamed.account);
    };

    std::string owner_name;
    {
        std::unique_lock lock(accounts_mutex_);
        if (const Account* existing = find_companion_locked(owner, player)) {
            Renamed renamed = settle_companion_locked(*existing, desired);
            lock.unlock();
            return settled(std::move(renamed));
        }
        const Account* owner_account = find_id_locked(owner);
        if (!owner_account || owner_account->companion) {
            return std::unexpected(AccountError::not_an_owner());
        }
        // Copied, because the account pointer may not be used once the lock is released.
        owner_name = owner_account->name.text();
    }

    auto hash = hash_companion_secret();
    if (!hash) {
        return std::unexpected(hash.error());
    }

    std::unique_lock lock(accounts_mutex_);
    // Another call for the same owner and player may have created the companion during the
    // hashing. Without this second look there would be two for one number. The hash just made is
    // then dropped.
    if (const Account* existing = find_companion_locked(owner, player)) {
        Renamed renamed = settle_companion_locked(*existing, desired);
        lock.unlock();
        return settled(std::move(renamed));
    }
    std::vector<std::string> candidates;
    if (desired) {
        candidates.push_back(desired->text());
    }
    std::ranges::move(companion_candidates(owner_name, player), std::back_inserter(candidates));
    const CompanionLink link{owner, player};
    for (const std::string& candidate : candidates) {
        // A desired name has been parsed before, but a built one has not. One that breaks the name
        // rules is passed over and the next is tried.
        auto name = AccountName::parse(candidate);
        if (!name) {
            continue;
        }
        auto id = insert_new_locked(*name, *hash, link);
        if (id) {
            return VerifiedAccount{std::move(*name), *id};
        }
        // Only a taken name leads on to the next candidate. Other errors, such as a failed save or
        // no IDs left, would meet the next name as well.
        if (id.error().kind != AccountError::Kind::NameTaken) {
            return std::unexpected(id.error());
        }
    }
    return std::unexpected(AccountError::name_taken());
}

std::expected<UserId, AccountError> MemoryAccounts::next_id() const {
    std::lock_guard lock(accounts_mutex_);
    return next_id_locked();
}

std::size_t MemoryAccounts::len() const {
    std::lock_guard lock(accounts_mutex_);
    return accounts_.size();
}

// Changes memory only; saving is left to the caller. The caller must also have ruled out a
// duplicate name and ID, because emplace keeps an entry that is already there and would leave the
// indexes disagreeing. The key is taken first, since the account is moved away at the end.
void MemoryAccounts::insert_locked(Account account) {
    std::string key = account.name.key();
    keys_by_id_.emplace(account.id, key);
    if (account.companion) {
        companion_keys_.emplace(std::pair{account.companion->owner, account.companion->player}, key);
    }
    accounts_.emplace(std::move(key), std::move(account));
}

// The key must be in accounts_, as the iterator is used without a test. Returning the account lets
// callers change its name or ID and insert it again, or put it back after a failed save. The
// fields that the indexes are built on must not be changed in place.
MemoryAccounts::Account MemoryAccounts::remove_locked(const std::string& key) {
    const auto it = accounts_.find(key);
    Account account = std::move(it->second);
    accounts_.erase(it);
    keys_by_id_.erase(account.id);
    if (account.companion) {
        companion_keys_.erase(std::pair{account.companion->owner, account.companion->player});
    }
    return account;
}

// The pointer leads into accounts_, so it holds only while the lock is held and the entry is not
// removed.
const MemoryAccounts::Account* MemoryAccounts::find_id_locked(UserId id) const {
    const auto it = keys_by_id_.find(id);
    return it == keys_by_id_.end() ? nullptr : &accounts_.at(it->second);
}

const MemoryAccounts::Account* MemoryAccounts::find_companion_locked(UserId owner, std::uint8_t player) const {
    const auto it = companion_keys_.find(std::pair{owner, player});
    return it == companion_keys_.end() ? nullptr : &accounts_.at(it->second);
}

// The lowest ID that may be given out. Without a ledger its part counts as 1, so a reserved floor
// alone can still raise the result.
std::uint64_t MemoryAccounts::floor_locked() const {
    return std::max(reserved_floor_, ledger_ ? ledger_->floor() : std::uint64_t{1});
}

// Counted in 64 bits so that the step past the highest 32-bit ID does not wrap to 0. With 41 as
// the highest ID and a floor of 50 the next is 50; with a floor of 30 it is 42. Nothing is
// reserved here, so the caller must insert the account before it releases the lock.
std::expected<UserId, AccountError> MemoryAccounts::next_id_locked() const {
    std::uint64_t next = keys_by_id_.empty() ? 1 : std::uint64_t{keys_by_id_.rbegin()->first.value} + 1;
    next = std::max(next, floor_locked());
    if (next > UserId::kMax) {
        return std::unexpected(AccountError::internal("no user IDs left"));
    }
    return UserId{static_cast<std::uint32_t>(next)};
}

std::expected<UserId, AccountError> MemoryAccounts::insert_new_locked(const AccountName& name, const std::string& hash,
                                                                      std::optional<CompanionLink> link) {
    std::string key = name.key();
    if (accounts_.contains(key)) {
        return std::unexpected(AccountError::name_taken());
    }
    auto id = next_id_locked();
    if (!id) {
        return std::unexpected(id.error());
    }
    // The ledger first: should the accounts file not follow, the ID is only skipped.
    if (ledger_) {
        // The floor is the first free ID, hence the added one: giving out 42 raises it to 43. If
        // account 42 is removed later, the number is still not given out again.
        if (auto raised = ledger_->raise(std::uint64_t{id->value} + 1); !raised) {
            return std::unexpected(AccountError::internal(std::move(raised.error())));
        }
    }
    // Once a new account is being added, the accounts numbered at opening keep their IDs, whatever
    // floor is set later.
    numbered_at_open_.clear();
    insert_locked(Account{name, hash, *id, link});
    if (auto saved = save_locked(); !saved) {
        // Takes the account out of memory again, as the file does not hold it. The ledger stays
        // raised, so the next attempt gets a higher ID.
        remove_locked(key);
        return std::unexpected(saved.error());
    }
    return *id;
}

MemoryAccounts::Renamed MemoryAccounts::settle_companion_locked(const Account& existing,
                                                                const std::optional<AccountName>& desired) {
    // Copies first: the entry that `existing` points into is replaced below.
    const AccountName old_name = existing.name;
    // Starts out as the unchanged account without a warning; the refusals below add a warning and
    // return the old name.
    Renamed outcome{VerifiedAccount{old_name, existing.id}, std::nullopt};
    if (!desired || *desired == old_name) {
        return outcome;
    }
    auto refuse = [&](const AccountError& error) {
        outcome.warning = fmt::format("companion {} keeps its name, not renamed to {}: {}\n", old_name, *desired,
                                      error.to_string());
        return outcome;
    };
    const std::string old_key = old_name.key();
    const std::string new_key = desired->key();
    // A change of case alone, such as "anna" to "Anna", leaves the key as it is. The entry found
    // under it would then be the companion itself, so this must not count as taken.
    if (new_key != old_key && accounts_.contains(new_key)) {
        return refuse(AccountError::name_taken());
    }
    // Taken out and inserted again rather than edited, because the name decides the key that all
    // the indexes use. From here on `existing` must not be touched.
    Account account = remove_locked(old_key);
    account.name = *desired;
    insert_locked(std::move(account));
    if (auto saved = save_locked(); !saved) {
        // Puts the old name back under its old key, so that memory matches the file that could not
        // be replaced.
        Account restored = remove_locked(new_key);
        restored.name = old_name;
        insert_locked(std::move(restored));
        return refuse(saved.error());
    }
    outcome.account.name = *desired;
    return outcome;
}

// Writes the accounts in the order of their keys, not of their IDs, in the form parse_account_line
// reads: an owner has three parts on its line and a companion four, the last being for example
// "companion=12/3". An ID is always written, so a saved file needs no numbering when it is opened
// again.
std::expected<void, AccountError> MemoryAccounts::save_locked() const {
    std::string text;
    for (const auto& [key, account] : accounts_) {
        text += fmt::format("{} {} {}", account.name, account.id, account.hash);
        if (account.companion) {
            text += fmt::format(" {}{}/{}", kCompanionPrefix, account.companion->owner,
                                static_cast<unsigned>(account.companion->player));
        }
        text += '\n';
    }
    if (auto wrote = write_private(path_, text, file_limit_); !wrote) {
        return std::unexpected(AccountError::internal(file_error(path_, wrote.error())));
    }
    return {};
}

namespace {

void print_notes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        write_stderr(note);
    }
}

}  // namespace

// Attaches the ledger and brings the accounts into line with it. Accounts numbered at opening that
// fall below its floor get new IDs, and the ledger is then raised above the highest ID in use.
std::expected<void, AccountError> MemoryAccounts::use_ledger(UserIdLedger ledger) {
    std::unique_lock lock(accounts_mutex_);
    ledger_ = std::move(ledger);
    // The floor as the ledger came, before it is raised over the accounts numbered at opening.
    auto settled = renumber_below_floor_locked(floor_locked());
    if (!settled) {
        // After a failure the store goes on without a ledger, as it was before the call.
        ledger_.reset();
        return std::unexpected(std::move(settled.error()));
    }
    lock.unlock();
    print_notes(*settled);
    return {};
}

// The floor can only go up, and it is capped at kUserIdsSpent. The ledger is raised before
// accounts are renumbered. On a failure the floor held in memory returns to its old value, but a
// ledger already raised stays raised.
std::expected<void, AccountError> MemoryAccounts::reserve_ids_below(std::uint64_t floor) {
    std::unique_lock lock(accounts_mutex_);
    const std::uint64_t before = reserved_floor_;
    reserved_floor_ = std::max(reserved_floor_, std::min(floor, kUserIdsSpent));
    if (ledger_) {
        if (auto raised = ledger_->raise(reserved_floor_); !raised) {
            reserved_floor_ = before;
            return std::unexpected(AccountError::internal(std::move(raised.error())));
        }
    }
    auto settled = renumber_below_floor_locked(reserved_floor_);
    if (!settled) {
        reserved_floor_ = before;
        return std::unexpected(std::move(settled.error()));
    }
    lock.unlock();
    print_notes(*settled);
    return {};
}

std::expected<std::vector<std::string>, AccountError> MemoryAccounts::renumber_below_floor_locked(
    std::uint64_t floor) {
    // Looks only at accounts that were numbered at opening; an ID that stood in the file is left
    // alone even below the floor. With a floor of 50, accounts numbered 3 and 4 become 50 and 51
    // if no ID above 4 is in use. Sorting by old ID keeps their order.
    std::vector<std::pair<UserId, std::string>> below;  // old ID and key, in ID order
    for (const std::string& key : numbered_at_open_) {
        const Account& account = accounts_.at(key);
        if (account.id.value < floor) {
            below.emplace_back(account.id, key);
        }
    }
    std::ranges::sort(below);
    std::vector<std::pair<UserId, std::string>> moved;
    // Goes backwards through the moves and gives each account its old ID. The keys still fit,
    // since renumbering does not change names.
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            Account account = remove_locked(it->second);
            account.id = it->first;
            insert_locked(std::move(account));
        }
    };
    for (const auto& [old_id, key] : below) {
        Account account = remove_locked(key);
        auto id = next_id_locked();
        if (!id) {
            // This account is out of the indexes and not yet listed in `moved`, so undo would miss
            // it. It goes back first, with its old ID.
            insert_locked(std::move(account));
            undo();
            return std::unexpected(id.error());
        }
        account.id = *id;
        insert_locked(std::move(account));
        moved.emplace_back(old_id, key);
    }
    // Done even when nothing was renumbered, so that the ledger's floor also covers the accounts
    // that kept their IDs. It comes before the save for the same reason as in insert_new_locked: a
    // failure after it merely skips IDs.
    if (ledger_ && !keys_by_id_.empty()) {
        if (auto raised = ledger_->raise(std::uint64_t{keys_by_id_.rbegin()->first.value} + 1); !raised) {
            undo();
            return std::unexpected(AccountError::internal(std::move(raised.error())));
        }
    }
    std::vector<std::string> notes;
    if (moved.empty()) {
        return notes;
    }
    if (auto saved = save_locked(); !saved) {
        undo();
        return std::unexpected(std::move(saved.error()));
    }
    // Returned rather than printed, because the lock is still held here; the callers release it
    // and then print.
    for (const auto& [old_id, key] : moved) {
        notes.push_back(fmt::format("account {} numbered again: user ID {} was taken, it is now {}\n",
                                    accounts_.at(key).name, old_id, accounts_.at(key).id));
    }
    return notes;
}

// Removes an owner together with its companions, as one change: the ledger records the IDs, the
// entries leave memory, then the file is saved. A companion's own ID is refused, so a companion
// goes only with its owner.
std::expected<std::vector<VerifiedAccount>, AccountError> MemoryAccounts::remove_account(UserId owner,
                                                                                         std::uint64_t now) {
    std::lock_guard lock(accounts_mutex_);
    const Account* found = find_id_locked(owner);
    if (!found || found->companion) {
        return std::unexpected(AccountError::not_an_owner());
    }
    // Every companion that names the owner, by player number: a file may hold two for one number.
    std::vector<std::tuple<std::uint8_t, UserId, std::string>> companions;
    // Searches the accounts themselves, since companion_keys_ can hold just one key for an owner
    // and player number.
    for (const auto& [key, account] : accounts_) {
        if (account.companion && account.companion->owner == owner) {
            companions.emplace_back(account.companion->player, account.id, key);
        }
    }
    std::ranges::sort(companions);
    // Keys and IDs are copied out in the same order, owner first, before any entry is removed and
    // `found` stops being valid. If owner 12 has player 3 as ID 15 and player 2 as ID 20, the
    // order is 12, 20, 15.
    std::vector<std::string> keys = {found->name.key()};
    std::vector<UserId> ids = {owner};
    for (const auto& [player, id, key] : companions) {
        keys.push_back(key);
        ids.push_back(id);
    }

    // Only what this removal adds to the ledger is taken back should it fail: an ID recorded
    // before is a deletion still to be finished.
    std::vector<UserId> newly_deleted;
    if (ledger_) {
        // Must run before record_deleted, after which all these IDs would count as deleted and
        // none as new.
        std::ranges::copy_if(ids, std::back_inserter(newly_deleted), [&](UserId id) { return !ledger_->is_deleted(id); });
        if (auto recorded = ledger_->record_deleted(ids, now); !recorded) {
            return std::unexpected(AccountError::internal(std::move(recorded.error())));
        }
    }
    std::vector<Account> removed;
    for (const std::string& key : keys) {
        removed.push_back(remove_locked(key));
    }
    if (auto saved = save_locked(); !saved) {
        // The accounts return to memory as they were, and the ledger forgets the IDs it has just
        // recorded. Should that fail too, the caller learns both problems from one message.
        for (Account& account : removed) {
            insert_locked(std::move(account));
        }
        std::string message = saved.error().message;
        if (ledger_) {
            if (auto forgot = ledger_->forget_deleted(newly_deleted); !forgot) {
                message += fmt::format("; the deletion stays recorded in the user-ID ledger: {}", forgot.error());
            }
        }
        return std::unexpected(AccountError::internal(std::move(message)));
    }
    numbered_at_open_.clear();
    std::vector<VerifiedAccount> gone;
    for (Account& account : removed) {
        gone.push_back(VerifiedAccount{std::move(account.name), account.id});
    }
    return gone;
}

std::vector<VerifiedAccount> MemoryAccounts::companions_of(UserId owner) const {
    std::lock_guard lock(accounts_mutex_);
    std::vector<VerifiedAccount> companions;
    // The map is ordered by owner and then by player number, so one owner's companions stand side
    // by side. Companion numbers start at 2, so a search from player 0 lands on the first of them,
    // and the walk ends at the next owner.
    for (auto it = companion_keys_.lower_bound({owner, 0}); it != companion_keys_.end() && it->first.first == owner;
         ++it) {
        const Account& account = accounts_.at(it->second);
        companions.push_back(VerifiedAccount{account.name, account.id});
    }
    return companions;
}

// Empty for an unknown ID and for an owner alike, so an empty result does not show that the
// account exists.
std::optional<UserId> MemoryAccounts::owner_of(UserId user) const {
    std::lock_guard lock(accounts_mutex_);
    const Account* account = find_id_locked(user);
    if (!account || !account->companion) {
        return std::nullopt;
    }
    return account->companion->owner;
}

std::set<UserId> MemoryAccounts::users() const {
    std::lock_guard lock(accounts_mutex_);
    std::set<UserId> users;
    for (const auto& [id, key] : keys_by_id_) {
        // IDs come in ascending order, so the hint at the end is right each time and no search is
        // needed. Companions are included.
        users.insert(users.end(), id);
    }
    return users;
}

// Empty when no ledger is attached, since deletions are recorded nowhere else in this store.
std::set<UserId> MemoryAccounts::deleted_users() const {
    std::lock_guard lock(accounts_mutex_);
    std::set<UserId> deleted;
    if (ledger_) {
        for (const auto& [id, when] : ledger_->deleted()) {
            deleted.insert(deleted.end(), id);
        }
    }
    return deleted;
}
