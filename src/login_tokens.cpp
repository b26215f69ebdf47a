#include "login_tokens.hpp"

#include <blake2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "console.hpp"
#include "lobby/encodings.hpp"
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

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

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

MemoryLoginTokens::MemoryLoginTokens(const Private&, std::filesystem::path path, std::unique_ptr<Entropy> entropy)
    : path_(std::move(path)), entropy_(std::move(entropy)) {}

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
        if (!entries_.emplace(*hash, Entry{*expiry, *user, next_serial_++}).second) {
            return std::unexpected(fmt::format("line {}: duplicate token", number));
        }
    }
    // Checked only after the whole file parsed, so that an expired line still has to be well formed
    // and unique.
    std::erase_if(entries_, [now](const auto& item) { return item.second.expiry <= now; });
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
    const TokenHash hash = token.hash();

    std::lock_guard lock(entries_mutex_);
    std::erase_if(entries_, [now](const auto& item) { return item.second.expiry <= now; });
    std::vector<std::map<TokenHash, Entry>::iterator> held;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.user == user) {
            held.push_back(it);
        }
    }
    if (held.size() >= per_user_) {
        std::ranges::sort(held, [](const auto& a, const auto& b) {
            return std::pair{a->second.expiry, a->second.serial} < std::pair{b->second.expiry, b->second.serial};
        });
        const std::size_t excess = held.size() - (per_user_ - 1);
        for (std::size_t i = 0; i < excess; ++i) {
            entries_.erase(held[i]);
        }
    }
    entries_.insert_or_assign(hash, Entry{saturating_add(now, lifetime_), user, next_serial_++});
    if (auto saved = save_locked(); !saved) {
        return std::unexpected(saved.error());
    }
    return token;
}

std::optional<UserId> MemoryLoginTokens::redeem(const LoginToken& token, std::uint64_t now) {
    const TokenHash hash = token.hash();
    std::optional<Entry> removed;
    std::expected<void, TokenError> saved;
    {
        std::lock_guard lock(entries_mutex_);
        const auto it = entries_.find(hash);
        if (it == entries_.end()) {
            return std::nullopt;
        }
        removed = it->second;
        entries_.erase(it);
        saved = save_locked();
    }
    // A full disk must not stop logins: the answer stands, the failure is only reported.
    if (!saved) {
        write_stderr(fmt::format("{}\n", saved.error()));
    }
    if (removed->expiry <= now) {
        return std::nullopt;
    }
    return removed->user;
}

std::optional<UserId> MemoryLoginTokens::owner(const LoginToken& token, std::uint64_t now) const {
    const TokenHash hash = token.hash();
    std::lock_guard lock(entries_mutex_);
    const auto it = entries_.find(hash);
    if (it == entries_.end() || it->second.expiry <= now) {
        return std::nullopt;
    }
    return it->second.user;
}

std::expected<void, TokenError> MemoryLoginTokens::revoke_user(UserId user) {
    std::lock_guard lock(entries_mutex_);
    const std::size_t removed = std::erase_if(entries_, [user](const auto& item) { return item.second.user == user; });
    if (removed == 0) {
        return {};
    }
    return save_locked();
}

std::size_t MemoryLoginTokens::len() const {
    std::lock_guard lock(entries_mutex_);
    return entries_.size();
}

std::expected<void, TokenError> MemoryLoginTokens::save_locked() const {
    std::string text;
    text.reserve(entries_.size() * 88);
    for (const auto& [hash, entry] : entries_) {
        text += fmt::format("{} {} {}\n", hex(hash.bytes), entry.user, entry.expiry);
    }
    if (auto wrote = write_private(path_, text); !wrote) {
        return std::unexpected(TokenError{file_error(path_, wrote.error())});
    }
    return {};
}
