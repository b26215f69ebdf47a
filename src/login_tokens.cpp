#include "login_tokens.hpp"

#include <blake2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <tuple>
#include <limits>
#include <utility>
#include <vector>

#include "console.hpp"
#include "hex.hpp"
#include "private_file.hpp"
#include "stored_number.hpp"

namespace {


// Exactly 32 bytes as 64 hexadecimal digits of either case.
bool decode_hex32(std::string_view text, std::span<std::uint8_t, kTokenBytes> out) {
    // Checked before the loop, which reads text[2 * i + 1] up to index 63 without a bounds test of
    // its own.
    if (text.size() != 2 * kTokenBytes) {
        return false;
    }
    for (std::size_t i = 0; i < kTokenBytes; ++i) {
        const auto high = hex_digit_value(text[2 * i]);
        const auto low = hex_digit_value(text[2 * i + 1]);
        if (!high || !low) {
            return false;
        }
        // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167. A bad digit
        // further on leaves the bytes before it written, so callers must ignore `out` when the
        // result is false.
        out[i] = static_cast<std::uint8_t>(*high * 16 + *low);
    }
    return true;
}


// Tests against max - b because a + b itself could wrap: with b = 10, any a above max - 10 yields
// max. A huge lifetime thus gives an expiry at the far end of the range instead of one in the
// past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace

std::optional<TokenHash> TokenHash::from_hex(std::string_view text) {
    TokenHash hash;
    if (!decode_hex32(text, hash.bytes)) {
        return std::nullopt;
    }
    return hash;
}

LoginToken::LoginToken(std::span<const std::uint8_t, kTokenBytes> bytes) {
    std::ranges::copy(bytes, bytes_.begin());
}

std::optional<LoginToken> LoginToken::from_hex(std::string_view text) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    std::optional<LoginToken> token;
    if (decode_hex32(text, bytes)) {
        token.emplace(bytes);
    }
    // Reached on failure too, since a text with one bad digit may already have left most of a
    // secret in this buffer.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

LoginToken::~LoginToken() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

TokenHash LoginToken::hash() const {
    TokenHash digest;
    // The null key with key length 0 selects the plain, unkeyed digest, so the same token gives
    // the same digest after a restart and can be matched with the file.
    blake2s(digest.bytes.data(), bytes_.data(), nullptr, digest.bytes.size(), bytes_.size(), 0);
    return digest;
}

bool LoginToken::operator==(const LoginToken& other) const {
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::string TokenError::to_string() const { return fmt::format("login token store error: {}", message); }

// The header only declares this type. Defining it here keeps other code from creating one, and so
// from calling the public constructor.
struct MemoryLoginTokens::Private {};

// What one batch of changes did to memory, in order, so that a failed write can take it back;
// it is also what the journal is told.
struct MemoryLoginTokens::Undo {
    struct Step {
        bool inserted;  // else erased
        TokenHash hash;
        Entry entry;
    };
    std::vector<Step> steps;
};

// One change waiting for the write that holds it, and its outcome.
struct MemoryLoginTokens::Change {
    enum class Kind { Issue, Redeem, Revoke, Snapshot };
    Change(Kind what, TokenHash of, UserId whose, std::uint64_t at) : kind(what), hash(of), user(whose), now(at) {}

    Kind kind;
    TokenHash hash;  // Issue: the new token's; Redeem: the consumed one's
    UserId user;     // Issue, Revoke
    std::uint64_t now = 0;

    // Written and read under the entries lock. The queue holds a pointer to this object, so its
    // owner must not return before this is true.
    bool settled = false;
    // Kept apart from `redeemed` because an expired token is removed yet yields no user; its
    // removal must still survive a failed write.
    bool removed = false;              // Redeem: the entry was there and is gone
    std::optional<UserId> redeemed;    // Redeem: the user, when the entry was valid
    std::optional<TokenError> failure;  // the write that held the change failed
};

// The files as read at opening: the snapshot's entries, then the journal's last word on each
// digest it names (an entry, or nothing for a removal).
struct MemoryLoginTokens::Loaded {
    std::unordered_map<TokenHash, Entry> entries;
    std::uint64_t snapshot_bytes = 0;
    std::uint64_t journal_bytes = 0;  // the journal's whole lines
};

namespace {

// Every byte's two lower-case digits, so that a digest renders in 32 copies.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t byte = 0; byte < pairs.size(); ++byte) {
        pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F]};
    }
    return pairs;
}();

// 64 digits, a user ID of at most 10 digits, an expiry of at most 20, two spaces, "\n".
constexpr std::size_t kLongestLine = 2 * kTokenBytes + 10 + 20 + 3;

char* put_hash(char* out, const TokenHash& hash) {
    for (std::uint8_t byte : hash.bytes) {
        std::memcpy(out, kHexPairs[byte].data(), 2);
        out += 2;
    }
    return out;
}

// "HASH USER EXPIRY\n", the snapshot's line; `out` has room for kLongestLine.
char* put_line(char* out, const TokenHash& hash, UserId user, std::uint64_t expiry) {
    out = put_hash(out, hash);
    *out++ = ' ';
    out = std::to_chars(out, out + 10, user.value).ptr;
    *out++ = ' ';
    out = std::to_chars(out, out + 20, expiry).ptr;
    *out++ = '\n';
    return out;
}

std::uint64_t decimal_digits(std::uint64_t value) {
    std::uint64_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The length of the entry's line in the snapshot.
std::uint64_t line_length(UserId user, std::uint64_t expiry) {
    return 2 * kTokenBytes + 3 + decimal_digits(user.value) + decimal_digits(expiry);
}

struct ParsedEntry {
    TokenHash hash;
    UserId user;
    std::uint64_t expiry = 0;
};

// The three fields HASH USER EXPIRY; the problem's words otherwise.
std::expected<ParsedEntry, std::string_view> parse_entry(std::string_view hash_field, std::string_view user_field,
                                                         std::string_view expiry_field) {
    const auto hash = TokenHash::from_hex(hash_field);
    if (!hash) {
        return std::unexpected("bad hash");
    }
    const auto user = parse_stored_user_id(user_field);
    if (!user) {
        return std::unexpected("bad user ID");
    }
    const auto expiry = parse_stored_decimal(expiry_field, std::numeric_limits<std::uint64_t>::max());
    if (!expiry) {
        return std::unexpected("bad expiry");
    }
    return ParsedEntry{*hash, *user, *expiry};
}

}  // namespace

MemoryLoginTokens::MemoryLoginTokens(const Private&, std::filesystem::path path, std::unique_ptr<Entropy> entropy)
    : path_(std::move(path)), entropy_(std::move(entropy)), file_limit_(kTokenFileLimit), journal_(journal_path(path_), 0) {}

std::expected<std::shared_ptr<MemoryLoginTokens>, std::string> MemoryLoginTokens::open(
    std::filesystem::path path, std::uint64_t now, std::unique_ptr<Entropy> entropy) {
    auto store = std::make_shared<MemoryLoginTokens>(Private{}, std::move(path), std::move(entropy));
    Loaded loaded;
    auto snapshot = read_store_file(store->path_, kTokenFileLimit);
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    if (*snapshot) {
        if (auto parsed = store->load_snapshot(**snapshot, loaded); !parsed) {
            return std::unexpected(fmt::format("{}: {}", store->path_.string(), parsed.error()));
        }
    }
    const std::filesystem::path journal = journal_path(store->path_);
    auto changes = read_store_file(journal, kTokenFileLimit);
    if (!changes) {
        return std::unexpected(changes.error());
    }
    if (*changes) {
        if (auto replayed = store->replay_journal(**changes, loaded); !replayed) {
            return std::unexpected(fmt::format("{}: {}", journal.string(), replayed.error()));
        }
    }
    std::lock_guard lock(store->entries_mutex_);
    store->adopt_locked(loaded, now);
    return store;
}

std::expected<void, std::string> MemoryLoginTokens::load_snapshot(std::string_view text, Loaded& loaded) {
    std::size_t number = 0;
    loaded.entries.reserve(text.size() / kLongestLine * 2);
    for (std::string_view line : split_lines(text)) {
        ++number;
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() != 3) {
            return std::unexpected(fmt::format("line {}: expected hash, user ID and expiry", number));
        }
        const auto parsed = parse_entry(fields[0], fields[1], fields[2]);
        if (!parsed) {
            return std::unexpected(fmt::format("line {}: {}", number, parsed.error()));
        }
        // Issue order is the file's order: equal expiries push out the earlier line first.
        if (!loaded.entries.try_emplace(parsed->hash, Entry{parsed->expiry, parsed->user, next_serial_++}).second) {
            return std::unexpected(fmt::format("line {}: duplicate token", number));
        }
    }
    loaded.snapshot_bytes = text.size();
    return {};
}

std::expected<void, std::string> MemoryLoginTokens::replay_journal(std::string_view text, Loaded& loaded) {
    std::vector<std::string_view> lines = split_lines(text);
    std::uint64_t whole = text.size();
    if (!text.empty() && !text.ends_with('\n')) {
        // The append that a crash cut short; nobody was told of it.
        print_warning(fmt::format("{}: line {} has no line end, a change never confirmed: dropped",
                                  journal_.path().string(), lines.size()));
        whole -= lines.back().size();
        lines.pop_back();
    }
    std::size_t number = 0;
    for (std::string_view line : lines) {
        ++number;
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() == 4 && fields[0] == "+") {
            const auto parsed = parse_entry(fields[1], fields[2], fields[3]);
            if (!parsed) {
                return std::unexpected(fmt::format("line {}: {}", number, parsed.error()));
            }
            const auto [held, added] =
                loaded.entries.try_emplace(parsed->hash, Entry{parsed->expiry, parsed->user, next_serial_});
            if (added) {
                ++next_serial_;
            } else if (held->second.user != parsed->user || held->second.expiry != parsed->expiry) {
                held->second = Entry{parsed->expiry, parsed->user, next_serial_++};
            }
            continue;
        }
        if (fields.size() == 2 && fields[0] == "-") {
            const auto hash = TokenHash::from_hex(fields[1]);
            if (!hash) {
                return std::unexpected(fmt::format("line {}: bad hash", number));
            }
            loaded.entries.erase(*hash);
            continue;
        }
        return std::unexpected(
            fmt::format("line {}: expected \"+\" with hash, user ID and expiry, or \"-\" with hash", number));
    }
    loaded.journal_bytes = whole;
    return {};
}

void MemoryLoginTokens::adopt_locked(Loaded& loaded, std::uint64_t now) {
    entries_ = std::move(loaded.entries);
    for (const auto& [hash, entry] : entries_) {
        rendered_bytes_ += line_length(entry.user, entry.expiry);
        by_expiry_.emplace(entry.expiry, hash);
    }
    // Each user's digests in issue order, as issuing them one by one would have left them.
    std::vector<std::pair<std::uint64_t, const TokenHash*>> by_serial;
    by_serial.reserve(entries_.size());
    for (const auto& [hash, entry] : entries_) {
        by_serial.emplace_back(entry.serial, &hash);
    }
    std::ranges::sort(by_serial, {}, &std::pair<std::uint64_t, const TokenHash*>::first);
    for (const auto& [serial, hash] : by_serial) {
        by_user_[entries_.at(*hash).user].push_back(*hash);
    }
    snapshot_bytes_ = loaded.snapshot_bytes;
    journal_ = JournalFile(journal_path(path_), loaded.journal_bytes);
    // Swept only after both files parsed, so that an expired line still has to be well formed.
    sweep_locked(now, nullptr);
}

void MemoryLoginTokens::set_lifetime(std::uint64_t seconds) {
    std::lock_guard lock(entries_mutex_);
    // Affects tokens issued from now on; entries already held keep the expiry they were given.
    lifetime_ = seconds;
}

void MemoryLoginTokens::set_per_user_limit(std::size_t tokens) {
    std::lock_guard lock(entries_mutex_);
    // The floor of 1 also protects the eviction arithmetic in apply_locked, where per_user_ - 1
    // would wrap around at 0.
    per_user_ = std::max<std::size_t>(tokens, 1);
}

void MemoryLoginTokens::set_file_limit(std::uint64_t bytes) {
    std::lock_guard lock(entries_mutex_);
    file_limit_ = bytes;
}

void MemoryLoginTokens::set_journal_floor(std::uint64_t bytes) {
    std::lock_guard lock(entries_mutex_);
    journal_floor_ = bytes;
}

void MemoryLoginTokens::set_before_write(std::function<void()> hook) {
    std::lock_guard lock(entries_mutex_);
    before_write_ = std::move(hook);
}

void MemoryLoginTokens::set_write_step_hook(std::function<void(WriteStep)> hook) {
    std::lock_guard lock(entries_mutex_);
    step_hook_ = std::move(hook);
}

std::size_t MemoryLoginTokens::queued() const {
    std::lock_guard lock(entries_mutex_);
    return queue_.size();
}

std::expected<LoginToken, TokenError> MemoryLoginTokens::issue(UserId user, std::uint64_t now) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    {
        std::lock_guard lock(entropy_mutex_);
        if (auto filled = entropy_->fill(bytes); !filled) {
            return std::unexpected(TokenError{filled.error().text});
        }
    }
    LoginToken token(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());

    Change change(Change::Kind::Issue, token.hash(), user, now);
    {
        std::unique_lock lock(entries_mutex_);
        submit(lock, change);
    }
    if (change.failure) {
        return std::unexpected(*change.failure);
    }
    return token;
}

std::optional<UserId> MemoryLoginTokens::redeem(const LoginToken& token, std::uint64_t now) {
    Change change(Change::Kind::Redeem, token.hash(), UserId{}, now);
    {
        std::unique_lock lock(entries_mutex_);
        // Nothing to remove and nothing owed to the journal: no write to wait for.
        if (!find_locked(change.hash) && owed_.empty()) {
            return std::nullopt;
        }
        submit(lock, change);
    }
    // A full disk must not stop logins: the answer stands, the failure is only reported.
    if (change.failure) {
        write_stderr(fmt::format("{}\n", *change.failure));
    }
    return change.redeemed;
}

std::expected<void, TokenError> MemoryLoginTokens::revoke(const LoginToken& token, std::uint64_t now) {
    Change change(Change::Kind::Redeem, token.hash(), UserId{}, now);
    {
        std::unique_lock lock(entries_mutex_);
        // As for revoke_user: only when the files are known not to hold it.
        if (!find_locked(change.hash) && owed_.empty() && !writing_) {
            return {};
        }
        submit(lock, change);
    }
    if (change.failure) {
        return std::unexpected(*change.failure);
    }
    return {};
}

std::optional<UserId> MemoryLoginTokens::owner(const LoginToken& token, std::uint64_t now) const {
    const TokenHash hash = token.hash();
    std::lock_guard lock(entries_mutex_);
    const Entry* entry = find_locked(hash);
    if (!entry || entry->expiry <= now) {
        return std::nullopt;
    }
    return entry->user;
}

std::expected<void, TokenError> MemoryLoginTokens::revoke_user(UserId user) {
    Change change(Change::Kind::Revoke, TokenHash{}, user, 0);
    {
        std::unique_lock lock(entries_mutex_);
        // Only when the files are known to hold none of the user's tokens: none in memory, no
        // removal owed to the journal and none on its way there.
        if (!by_user_.contains(user) && owed_.empty() && !writing_) {
            return {};
        }
        submit(lock, change);
    }
    if (change.failure) {
        return std::unexpected(*change.failure);
    }
    return {};
}

std::expected<void, TokenError> MemoryLoginTokens::write_snapshot_now() {
    Change change(Change::Kind::Snapshot, TokenHash{}, UserId{}, 0);
    {
        std::unique_lock lock(entries_mutex_);
        submit(lock, change);
    }
    if (change.failure) {
        return std::unexpected(*change.failure);
    }
    return {};
}

std::size_t MemoryLoginTokens::len() const {
    std::lock_guard lock(entries_mutex_);
    return entries_.size();
}

std::set<UserId> MemoryLoginTokens::users() const {
    std::lock_guard lock(entries_mutex_);
    std::set<UserId> users;
    for (const auto& [user, hashes] : by_user_) {
        users.insert(users.end(), user);
    }
    return users;
}

std::vector<std::uint64_t> MemoryLoginTokens::expiries(UserId user, std::uint64_t now) const {
    std::lock_guard lock(entries_mutex_);
    std::vector<std::uint64_t> ends;
    if (const auto held = by_user_.find(user); held != by_user_.end()) {
        for (const TokenHash& hash : held->second) {
            const Entry* entry = find_locked(hash);
            if (entry && entry->expiry > now) {
                ends.push_back(entry->expiry);
            }
        }
    }
    std::ranges::sort(ends);
    return ends;
}

const MemoryLoginTokens::Entry* MemoryLoginTokens::find_locked(const TokenHash& hash) const {
    const auto it = entries_.find(hash);
    return it == entries_.end() ? nullptr : &it->second;
}

void MemoryLoginTokens::insert_locked(const TokenHash& hash, const Entry& entry, Undo* undo) {
    // A digest is held once: a new entry under a digest already held replaces it.
    erase_locked(hash, undo);
    entries_.emplace(hash, entry);
    by_user_[entry.user].push_back(hash);
    by_expiry_.emplace(entry.expiry, hash);
    rendered_bytes_ += line_length(entry.user, entry.expiry);
    if (undo) {
        undo->steps.push_back({true, hash, entry});
    }
}

void MemoryLoginTokens::erase_locked(const TokenHash& hash, Undo* undo) {
    const auto it = entries_.find(hash);
    if (it == entries_.end()) {
        return;
    }
    const Entry entry = it->second;
    entries_.erase(it);
    auto held = by_user_.find(entry.user);
    std::erase(held->second, hash);
    if (held->second.empty()) {
        by_user_.erase(held);
    }
    by_expiry_.erase({entry.expiry, hash});
    rendered_bytes_ -= line_length(entry.user, entry.expiry);
    if (undo) {
        undo->steps.push_back({false, hash, entry});
    }
}

void MemoryLoginTokens::sweep_locked(std::uint64_t now, Undo* undo) {
    // The set is ordered by expiry, so the loop can stop at the first live entry. With expiries
    // 100, 150 and 200, a sweep at 150 removes the first two.
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
        // A copy, since erase_locked removes the set element it comes from and goes on using the
        // hash.
        const TokenHash hash = by_expiry_.begin()->second;
        erase_locked(hash, undo);
    }
}

bool MemoryLoginTokens::revoke_locked(UserId user, Undo* undo) {
    const auto held = by_user_.find(user);
    if (held == by_user_.end()) {
        return false;
    }
    // Iterates over a copy because erase_locked shrinks the user's list and deletes it with the
    // last token.
    for (const TokenHash& hash : std::vector<TokenHash>(held->second)) {
        erase_locked(hash, undo);
    }
    return true;
}

// Makes the change in memory; whether anything changed there.
bool MemoryLoginTokens::apply_locked(Change& change, Undo& undo) {
    switch (change.kind) {
        case Change::Kind::Issue: {
            sweep_locked(change.now, &undo);
            if (const auto held = by_user_.find(change.user); held != by_user_.end() && held->second.size() >= per_user_) {
                std::vector<std::tuple<std::uint64_t, std::uint64_t, TokenHash>> oldest;
                for (const TokenHash& hash : held->second) {
                    const Entry& entry = *find_locked(hash);
                    oldest.emplace_back(entry.expiry, entry.serial, hash);
                }
                std::ranges::sort(oldest);
                const std::size_t excess = oldest.size() - (per_user_ - 1);
                for (std::size_t i = 0; i < excess; ++i) {
                    erase_locked(std::get<2>(oldest[i]), &undo);
                }
            }
            insert_locked(change.hash, Entry{saturating_add(change.now, lifetime_), change.user, next_serial_++}, &undo);
            return true;
        }
        case Change::Kind::Redeem: {
            const Entry* entry = find_locked(change.hash);
            if (!entry) {
                return false;
            }
            if (entry->expiry > change.now) {
                change.redeemed = entry->user;
            }
            change.removed = true;
            erase_locked(change.hash, &undo);
            return true;
        }
        case Change::Kind::Revoke: return revoke_locked(change.user, &undo);
        case Change::Kind::Snapshot: return false;
    }
    return false;
}

// Takes the batch back after its write failed, except its removals: a consumed or revoked token
// must not come back, so those stay made and are owed to the journal.
void MemoryLoginTokens::fail_batch_locked(const std::vector<Change*>& batch, Undo& undo, const TokenError& error) {
    for (auto step = undo.steps.rbegin(); step != undo.steps.rend(); ++step) {
        if (step->inserted) {
            erase_locked(step->hash, nullptr);
        } else {
            insert_locked(step->hash, step->entry, nullptr);
        }
    }
    Undo removed;
    for (Change* change : batch) {
        change->failure = error;
        if (change->kind == Change::Kind::Redeem && change->removed) {
            erase_locked(change->hash, &removed);
        } else if (change->kind == Change::Kind::Revoke) {
            revoke_locked(change->user, &removed);
        }
    }
    for (const auto& step : removed.steps) {
        owed_.push_back(Slot{step.hash, step.entry});
    }
}

std::string MemoryLoginTokens::journal_lines_locked(const Undo& undo) const {
    std::string lines;
    // "+ " and a snapshot line, or "- ", the digest and "\n".
    lines.resize_and_overwrite((owed_.size() + undo.steps.size()) * (kLongestLine + 2), [&](char* begin, std::size_t) {
        char* out = begin;
        const auto removal = [&](const TokenHash& hash) {
            *out++ = '-';
            *out++ = ' ';
            out = put_hash(out, hash);
            *out++ = '\n';
        };
        for (const Slot& slot : owed_) {
            removal(slot.hash);
        }
        for (const auto& step : undo.steps) {
            if (!step.inserted) {
                removal(step.hash);
                continue;
            }
            *out++ = '+';
            *out++ = ' ';
            out = put_line(out, step.hash, step.entry.user, step.entry.expiry);
        }
        return static_cast<std::size_t>(out - begin);
    });
    return lines;
}

// Needs the lock held and returns with it held. The caller either becomes the writer or sleeps
// until one finishes. A change queued during a write is not part of it, so its thread may wake
// unsettled, find no writer and take the role itself.
void MemoryLoginTokens::submit(std::unique_lock<std::mutex>& lock, Change& change) {
    queue_.push_back(&change);
    while (!change.settled) {
        if (!writing_) {
            write_queue(lock);
            continue;
        }
        settled_.wait(lock);
    }
}

void MemoryLoginTokens::run_hook(WriteStep step) const {
    std::function<void()> before;
    std::function<void(WriteStep)> hook;
    {
        std::lock_guard lock(entries_mutex_);
        before = before_write_;
        hook = step_hook_;
    }
    if (step == WriteStep::Append && before) {
        before();
    }
    if (hook) {
        hook(step);
    }
}

void MemoryLoginTokens::write_queue(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    const std::vector<Change*> batch = std::exchange(queue_, {});
    Undo undo;
    bool changed = false;
    const std::uint64_t rendered_before = rendered_bytes_;
    for (Change* change : batch) {
        changed = apply_locked(*change, undo) || changed;
    }
    bool snapshot = false;
    if (changed || !owed_.empty()) {
        std::expected<void, FileFailure> wrote;
        // Whatever happens here, the batch is settled and the next writer can take over.
        try {
            if (rendered_bytes_ > file_limit_ && rendered_bytes_ > rendered_before) {
                // The snapshot could not hold it: refused as a full disk would refuse it.
                wrote = std::unexpected(FileFailure{
                    path_, IoError{IoKind::InvalidData, fmt::format("would be larger than {} bytes", file_limit_)}});
            } else {
                wrote = append_locked(lock, undo);
            }
        } catch (const std::exception& e) {
            wrote = std::unexpected(FileFailure{journal_.path(), IoError{IoKind::Other, e.what()}});
        }
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (wrote) {
            owed_.clear();
            snapshot = snapshot_due_locked();
        } else {
            fail_batch_locked(batch, undo, TokenError{file_error(wrote.error().path, wrote.error().error)});
        }
    }
    // Answered now: the journal holds the batch. A snapshot due is written before the next
    // batch; one asked for is answered once written.
    std::vector<Change*> asked;
    for (Change* change : batch) {
        if (change->kind == Change::Kind::Snapshot && !change->failure) {
            asked.push_back(change);
        } else {
            change->settled = true;
        }
    }
    settled_.notify_all();
    if (snapshot || !asked.empty()) {
        auto slots = slots_locked(nullptr);
        const std::uint64_t limit = file_limit_;
        lock.unlock();
        auto wrote = write_snapshot(std::move(slots), limit);
        lock.lock();
        // Nothing is lost when it fails: the journal still holds every change. Tried again
        // once the journal has grown by another floor.
        snapshot_retry_at_ = wrote ? 0 : journal_.size() + journal_floor_;
        const auto error = wrote ? std::nullopt
                                 : std::optional(TokenError{file_error(wrote.error().path, wrote.error().error)});
        if (error && asked.empty()) {
            write_stderr(fmt::format("{}\n", *error));
        }
        for (Change* change : asked) {
            change->failure = error;
            change->settled = true;
        }
    }
    writing_ = false;
    settled_.notify_all();
}

std::expected<void, MemoryLoginTokens::FileFailure> MemoryLoginTokens::append_locked(std::unique_lock<std::mutex>& lock,
                                                                                     const Undo& undo) {
    const std::string lines = journal_lines_locked(undo);
    const std::uint64_t limit = file_limit_;
    // A journal too full to take the lines is folded into a snapshot first, one of what the
    // files hold now: memory without this batch, with the removals still owed undone.
    std::optional<std::vector<Slot>> fold;
    if (lines.size() <= limit && journal_.size() > limit - lines.size()) {
        fold = slots_locked(&undo);
    }
    lock.unlock();
    if (fold) {
        if (auto folded = write_snapshot(std::move(*fold), limit); !folded) {
            return folded;
        }
    }
    run_hook(WriteStep::Append);
    if (auto appended = journal_.append(lines, limit); !appended) {
        return std::unexpected(FileFailure{journal_.path(), appended.error()});
    }
    return {};
}

std::vector<MemoryLoginTokens::Slot> MemoryLoginTokens::slots_locked(const Undo* without) const {
    std::vector<Slot> slots;
    if (!without) {
        slots.reserve(entries_.size());
        for (const auto& [hash, entry] : entries_) {
            slots.push_back(Slot{hash, entry});
        }
        return slots;
    }
    std::unordered_map<TokenHash, Entry> held = entries_;
    for (auto step = without->steps.rbegin(); step != without->steps.rend(); ++step) {
        if (step->inserted) {
            held.erase(step->hash);
        } else {
            held.insert_or_assign(step->hash, step->entry);
        }
    }
    for (const Slot& slot : owed_) {
        held.insert_or_assign(slot.hash, slot.entry);
    }
    slots.reserve(held.size());
    for (const auto& [hash, entry] : held) {
        slots.push_back(Slot{hash, entry});
    }
    return slots;
}

bool MemoryLoginTokens::snapshot_due_locked() const {
    const std::uint64_t journal = journal_.size();
    if (journal < snapshot_retry_at_) {
        return false;
    }
    return journal > std::max(snapshot_bytes_, journal_floor_) || journal > file_limit_ / 2;
}

std::expected<void, MemoryLoginTokens::FileFailure> MemoryLoginTokens::write_snapshot(std::vector<Slot> slots,
                                                                                      std::uint64_t limit) {
    std::ranges::sort(slots, {}, &Slot::hash);
    text_.resize_and_overwrite(slots.size() * kLongestLine, [&](char* begin, std::size_t) {
        char* out = begin;
        for (const Slot& slot : slots) {
            out = put_line(out, slot.hash, slot.entry.user, slot.entry.expiry);
        }
        return static_cast<std::size_t>(out - begin);
    });
    run_hook(WriteStep::Snapshot);
    auto wrote = write_private(path_, text_, limit);
    // The rename must be on disk before the journal is emptied, or a power cut could bring back
    // the old snapshot without the changes the journal held.
    if (wrote) {
        wrote = sync_directory_of(path_);
    }
    if (!wrote) {
        return std::unexpected(FileFailure{path_, wrote.error()});
    }
    snapshot_bytes_ = text_.size();
    run_hook(WriteStep::EmptyJournal);
    if (auto emptied = journal_.clear(); !emptied) {
        // The journal's lines are all in the new snapshot: replayed over it they change nothing.
        return std::unexpected(FileFailure{journal_.path(), emptied.error()});
    }
    return {};
}
