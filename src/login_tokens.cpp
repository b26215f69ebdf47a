#include "login_tokens.hpp"

#include <blake2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <tuple>
#include <unordered_set>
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
    if (text.size() != 2 * kTokenBytes) {
        return false;
    }
    for (std::size_t i = 0; i < kTokenBytes; ++i) {
        const auto high = hex_digit_value(text[2 * i]);
        const auto low = hex_digit_value(text[2 * i + 1]);
        if (!high || !low) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(*high * 16 + *low);
    }
    return true;
}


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
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

LoginToken::~LoginToken() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

TokenHash LoginToken::hash() const {
    TokenHash digest;
    blake2s(digest.bytes.data(), bytes_.data(), nullptr, digest.bytes.size(), bytes_.size(), 0);
    return digest;
}

bool LoginToken::operator==(const LoginToken& other) const {
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::string TokenError::to_string() const { return fmt::format("login token store error: {}", message); }

struct MemoryLoginTokens::Private {};

// What one batch of changes did to memory, in order, so that a failed write can take it back.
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
    enum class Kind { Issue, Redeem, Revoke };
    Change(Kind what, TokenHash of, UserId whose, std::uint64_t at) : kind(what), hash(of), user(whose), now(at) {}

    Kind kind;
    TokenHash hash;  // Issue: the new token's; Redeem: the consumed one's
    UserId user;     // Issue, Revoke
    std::uint64_t now = 0;

    bool settled = false;
    bool removed = false;              // Redeem: the entry was there and is gone
    std::optional<UserId> redeemed;    // Redeem: the user, when the entry was valid
    std::optional<TokenError> failure;  // the write that held the change failed
};

MemoryLoginTokens::MemoryLoginTokens(const Private&, std::filesystem::path path, std::unique_ptr<Entropy> entropy)
    : path_(std::move(path)), entropy_(std::move(entropy)), file_limit_(kTokenFileLimit) {}

std::expected<std::shared_ptr<MemoryLoginTokens>, std::string> MemoryLoginTokens::open(
    std::filesystem::path path, std::uint64_t now, std::unique_ptr<Entropy> entropy) {
    auto store = std::make_shared<MemoryLoginTokens>(Private{}, std::move(path), std::move(entropy));
    auto text = read_store_file(store->path_, kTokenFileLimit);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (*text) {
        if (auto loaded = store->load(**text, now); !loaded) {
            return std::unexpected(fmt::format("{}: {}", store->path_.string(), loaded.error()));
        }
    }
    return store;
}

std::expected<void, std::string> MemoryLoginTokens::load(std::string_view text, std::uint64_t now) {
    std::lock_guard lock(entries_mutex_);
    std::unordered_set<TokenHash> seen;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() != 3) {
            return std::unexpected(fmt::format("line {}: expected hash, user ID and expiry", number));
        }
        const auto hash = TokenHash::from_hex(fields[0]);
        if (!hash) {
            return std::unexpected(fmt::format("line {}: bad hash", number));
        }
        const auto user = parse_stored_user_id(fields[1]);
        if (!user) {
            return std::unexpected(fmt::format("line {}: bad user ID", number));
        }
        const auto expiry = parse_stored_decimal(fields[2], std::numeric_limits<std::uint64_t>::max());
        if (!expiry) {
            return std::unexpected(fmt::format("line {}: bad expiry", number));
        }
        if (!seen.insert(*hash).second) {
            return std::unexpected(fmt::format("line {}: duplicate token", number));
        }
        const Entry entry{*expiry, *user, next_serial_++};
        entries_.push_back(Slot{*hash, entry});
        by_user_[entry.user].push_back(*hash);
        by_expiry_.emplace(entry.expiry, *hash);
    }
    // Sorted once at the end: a file out of order (edited by hand) must not cost a move per line.
    std::ranges::sort(entries_, {}, &Slot::hash);
    // Swept only after the whole file parsed, so that an expired line still has to be well formed
    // and unique.
    sweep_locked(now, nullptr);
    return {};
}

void MemoryLoginTokens::set_lifetime(std::uint64_t seconds) {
    std::lock_guard lock(entries_mutex_);
    lifetime_ = seconds;
}

void MemoryLoginTokens::set_per_user_limit(std::size_t tokens) {
    std::lock_guard lock(entries_mutex_);
    per_user_ = std::max<std::size_t>(tokens, 1);
}

void MemoryLoginTokens::set_file_limit(std::uint64_t bytes) {
    std::lock_guard lock(entries_mutex_);
    file_limit_ = bytes;
}

void MemoryLoginTokens::set_before_write(std::function<void()> hook) {
    std::lock_guard lock(entries_mutex_);
    before_write_ = std::move(hook);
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
        // Nothing to remove and nothing owed to the file: no write to wait for.
        if (!find_locked(change.hash) && !dirty_) {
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
        // As for revoke_user: only when the file is known not to hold it.
        if (!find_locked(change.hash) && !dirty_ && !writing_) {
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
    const Slot* slot = find_locked(hash);
    if (!slot || slot->entry.expiry <= now) {
        return std::nullopt;
    }
    return slot->entry.user;
}

std::expected<void, TokenError> MemoryLoginTokens::revoke_user(UserId user) {
    Change change(Change::Kind::Revoke, TokenHash{}, user, 0);
    {
        std::unique_lock lock(entries_mutex_);
        // Only when the file is known to hold none of the user's tokens: none in memory, no
        // removal owed to the file and none on its way there.
        if (!by_user_.contains(user) && !dirty_ && !writing_) {
            return {};
        }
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

const MemoryLoginTokens::Slot* MemoryLoginTokens::find_locked(const TokenHash& hash) const {
    const auto it = std::ranges::lower_bound(entries_, hash, {}, &Slot::hash);
    return it != entries_.end() && it->hash == hash ? &*it : nullptr;
}

void MemoryLoginTokens::insert_locked(const TokenHash& hash, const Entry& entry, Undo* undo) {
    // A digest is in the file once: a new entry under a digest already held replaces it.
    erase_locked(hash, undo);
    const auto it = std::ranges::lower_bound(entries_, hash, {}, &Slot::hash);
    entries_.insert(it, Slot{hash, entry});
    by_user_[entry.user].push_back(hash);
    by_expiry_.emplace(entry.expiry, hash);
    if (undo) {
        undo->steps.push_back({true, hash, entry});
    }
}

void MemoryLoginTokens::erase_locked(const TokenHash& hash, Undo* undo) {
    const auto it = std::ranges::lower_bound(entries_, hash, {}, &Slot::hash);
    if (it == entries_.end() || it->hash != hash) {
        return;
    }
    const Entry entry = it->entry;
    entries_.erase(it);
    auto held = by_user_.find(entry.user);
    std::erase(held->second, hash);
    if (held->second.empty()) {
        by_user_.erase(held);
    }
    by_expiry_.erase({entry.expiry, hash});
    if (undo) {
        undo->steps.push_back({false, hash, entry});
    }
}

void MemoryLoginTokens::sweep_locked(std::uint64_t now, Undo* undo) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
        const TokenHash hash = by_expiry_.begin()->second;
        erase_locked(hash, undo);
    }
}

bool MemoryLoginTokens::revoke_locked(UserId user, Undo* undo) {
    const auto held = by_user_.find(user);
    if (held == by_user_.end()) {
        return false;
    }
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
                    const Entry& entry = find_locked(hash)->entry;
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
            const Slot* slot = find_locked(change.hash);
            if (!slot) {
                return false;
            }
            if (slot->entry.expiry > change.now) {
                change.redeemed = slot->entry.user;
            }
            change.removed = true;
            erase_locked(change.hash, &undo);
            return true;
        }
        case Change::Kind::Revoke: return revoke_locked(change.user, &undo);
    }
    return false;
}

// Takes the batch back after its write failed, except its removals: a consumed or revoked token
// must not come back, so those stay made and are owed to the file.
void MemoryLoginTokens::fail_batch_locked(const std::vector<Change*>& batch, Undo& undo, const TokenError& error) {
    for (auto step = undo.steps.rbegin(); step != undo.steps.rend(); ++step) {
        if (step->inserted) {
            erase_locked(step->hash, nullptr);
        } else {
            insert_locked(step->hash, step->entry, nullptr);
        }
    }
    for (Change* change : batch) {
        change->failure = error;
        if (change->kind == Change::Kind::Redeem && change->removed) {
            erase_locked(change->hash, nullptr);
            dirty_ = true;
        } else if (change->kind == Change::Kind::Revoke) {
            dirty_ = revoke_locked(change->user, nullptr) || dirty_;
        }
    }
}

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

void MemoryLoginTokens::write_queue(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    const std::vector<Change*> batch = std::exchange(queue_, {});
    Undo undo;
    bool changed = false;
    for (Change* change : batch) {
        changed = apply_locked(*change, undo) || changed;
    }
    if (changed || dirty_) {
        std::expected<void, IoError> wrote;
        // Whatever happens here, the batch is settled and the next writer can take over.
        try {
            render_locked();
            const auto hook = before_write_;
            lock.unlock();
            if (hook) {
                hook();
            }
            wrote = write_private(path_, text_, file_limit_);
        } catch (const std::exception& e) {
            wrote = std::unexpected(IoError{IoKind::Other, e.what()});
        }
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (wrote) {
            dirty_ = false;
        } else {
            fail_batch_locked(batch, undo, TokenError{file_error(path_, wrote.error())});
        }
    }
    for (Change* change : batch) {
        change->settled = true;
    }
    writing_ = false;
    settled_.notify_all();
}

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

}  // namespace

void MemoryLoginTokens::render_locked() {
    // 64 digits, a user ID of at most 10 digits, an expiry of at most 20, two spaces, "\n".
    constexpr std::size_t kLongestLine = 2 * kTokenBytes + 10 + 20 + 3;
    text_.resize_and_overwrite(entries_.size() * kLongestLine, [&](char* begin, std::size_t) {
        char* out = begin;
        for (const Slot& slot : entries_) {
            for (std::uint8_t byte : slot.hash.bytes) {
                std::memcpy(out, kHexPairs[byte].data(), 2);
                out += 2;
            }
            *out++ = ' ';
            out = std::to_chars(out, out + 10, slot.entry.user.value).ptr;
            *out++ = ' ';
            out = std::to_chars(out, out + 20, slot.entry.expiry).ptr;
            *out++ = '\n';
        }
        return static_cast<std::size_t>(out - begin);
    });
}
