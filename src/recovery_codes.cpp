#include "recovery_codes.hpp"

#include <blake2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "login_tokens.hpp"
#include "private_file.hpp"
#include "stored_number.hpp"

namespace {

// The alphabet's index of a typed character, with the readings players are allowed: lower case
// as upper case, I and L as 1, O as 0. Nothing for characters outside it.
std::optional<std::size_t> typed_symbol(char c) {
    // Upper-casing comes first, so that a typed l or o also reaches the replacements below.
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    if (c == 'I' || c == 'L') {
        c = '1';
    } else if (c == 'O') {
        c = '0';
    }
    const std::size_t at = kRecoveryAlphabet.find(c);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return at;
}

// These characters are ignored wherever they stand. The hyphen is among them so that the output of
// display can be typed back as shown.
bool skipped_when_typed(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-';
}

// Writes one line per user in the map's order, so equal maps give equal text. parse_codes reads
// this format back.
std::string render_codes(const std::map<UserId, CodeHash>& codes) {
    std::string text;
    text.reserve(codes.size() * 76);
    for (const auto& [user, hash] : codes) {
        text += fmt::format("{} {}\n", user.value, hex(hash.bytes));
    }
    return text;
}

// One bad line rejects the whole text and no partial map gets out. Lines are counted from 1 for
// the error messages.
std::expected<std::map<UserId, CodeHash>, std::string> parse_codes(std::string_view text) {
    std::map<UserId, CodeHash> codes;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return std::unexpected(fmt::format("line {}: expected user ID and hash", number));
        }
        const auto user = parse_stored_user_id(line.substr(0, space));
        if (!user) {
            return std::unexpected(fmt::format("line {}: bad user ID", number));
        }
        const auto hash = CodeHash::from_hex(line.substr(space + 1));
        if (!hash) {
            return std::unexpected(fmt::format("line {}: bad hash", number));
        }
        // emplace refuses a key that is already present, so a repeated user is an error rather
        // than one hash silently winning.
        if (!codes.emplace(*user, *hash).second) {
            return std::unexpected(fmt::format("line {}: duplicate user ID", number));
        }
    }
    return codes;
}

RecoveryError internal(std::string message) { return RecoveryError{RecoveryError::Kind::Internal, std::move(message)}; }

}  // namespace

// Leaves the parsing to TokenHash and copies its bytes over, so both kinds of hash accept the same
// hex text.
std::optional<CodeHash> CodeHash::from_hex(std::string_view text) {
    const auto digest = TokenHash::from_hex(text);
    if (!digest) {
        return std::nullopt;
    }
    CodeHash hash;
    std::ranges::copy(digest->bytes, hash.bytes.begin());
    return hash;
}

bool CodeHash::same_as(const CodeHash& other) const {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a hash matched.
    return CRYPTO_memcmp(bytes.data(), other.bytes.data(), bytes.size()) == 0;
}

RecoveryCode RecoveryCode::from_random(std::span<const std::uint8_t, kRecoveryCodeSymbols> bytes) {
    RecoveryCode code;
    for (std::size_t i = 0; i < kRecoveryCodeSymbols; ++i) {
        // The mask keeps the low five bits: 0xE3 becomes 3. As 256 is a multiple of 32, uniform
        // bytes pick each of the 32 positions equally often.
        code.symbols_[i] = kRecoveryAlphabet[bytes[i] & 0x1F];
    }
    return code;
}

std::optional<RecoveryCode> RecoveryCode::read_typed(std::string_view typed) {
    RecoveryCode code;
    std::size_t count = 0;
    for (char c : typed) {
        if (skipped_when_typed(c)) {
            continue;
        }
        const auto symbol = typed_symbol(c);
        // The count is tested before the write below, so a surplus symbol is refused instead of
        // landing past the end of the array. Separators after a complete code are still accepted.
        if (!symbol || count == kRecoveryCodeSymbols) {
            return std::nullopt;  // the partial code is wiped as it goes
        }
        // Stores the alphabet's own character, not the typed one: a typed o is kept as 0 and so
        // hashes like the issued code.
        code.symbols_[count++] = kRecoveryAlphabet[*symbol];
    }
    // Catches codes that are too short, including empty input or separators alone.
    if (count != kRecoveryCodeSymbols) {
        return std::nullopt;
    }
    return code;
}

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimized away.
RecoveryCode::~RecoveryCode() { OPENSSL_cleanse(symbols_.data(), symbols_.size()); }

std::string RecoveryCode::display() const {
    std::string text;
    text.reserve(kRecoveryCodeSymbols + 4);
    for (std::size_t i = 0; i < kRecoveryCodeSymbols; ++i) {
        // Puts a hyphen before symbols 4, 8 and so on, but never at the start or the end.
        if (i > 0 && i % 4 == 0) {
            text += '-';
        }
        text += symbols_[i];
    }
    return text;
}

CodeHash RecoveryCode::hash() const {
    CodeHash digest;
    // Hashes the bare symbols without hyphens and without a key, hence the null pointer and the
    // final 0. Changing this would make every stored hash stop matching.
    blake2s(digest.bytes.data(), symbols_.data(), nullptr, digest.bytes.size(), symbols_.size(), 0);
    return digest;
}

std::string RecoveryError::to_string() const { return fmt::format("recovery code store error: {}", message); }

struct MemoryRecoveryCodes::Private {};

std::expected<std::shared_ptr<MemoryRecoveryCodes>, std::string> MemoryRecoveryCodes::open(
    std::filesystem::path path, std::unique_ptr<Entropy> entropy) {
    auto text = read_limited(path, kTokenFileLimit);
    if (!text) {
        return std::unexpected(file_error(path, text.error()));
    }
    std::map<UserId, CodeHash> codes;
    // A successful read can still hold no text, and then the store starts with no codes. A failed
    // read or a bad line makes open fail instead.
    if (*text) {
        auto parsed = parse_codes(**text);
        if (!parsed) {
            return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
        }
        codes = std::move(*parsed);
    }
    return std::make_shared<MemoryRecoveryCodes>(Private{}, std::move(path), std::move(codes), std::move(entropy));
}

MemoryRecoveryCodes::MemoryRecoveryCodes(const Private&, std::filesystem::path path,
                                         std::map<UserId, CodeHash> codes, std::unique_ptr<Entropy> entropy)
    : path_(std::move(path)), codes_(std::move(codes)), file_limit_(kTokenFileLimit), entropy_(std::move(entropy)) {}

// Affects only later saves; what is already in the file is not checked against the new limit.
void MemoryRecoveryCodes::set_file_limit(std::uint64_t bytes) {
    std::lock_guard lock(codes_mutex_);
    file_limit_ = bytes;
}

std::expected<RecoveryCode, RecoveryError> MemoryRecoveryCodes::draw_code() {
    std::array<std::uint8_t, kRecoveryCodeSymbols> bytes{};
    std::expected<void, IoError> filled;
    {
        // The block releases the entropy lock before the code is built, and no path here takes
        // codes_mutex_ while holding it.
        std::lock_guard lock(entropy_mutex_);
        filled = entropy_->fill(bytes);
    }
    if (!filled) {
        return std::unexpected(internal(filled.error().text));
    }
    RecoveryCode code = RecoveryCode::from_random(bytes);
    // The code can be rebuilt from these bytes, so they are wiped once it exists.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return code;
}

// Callers hold codes_mutex_. It writes whatever codes_ contains now, so the map must be changed
// before the call and put back by the caller if a failure has to undo it.
std::expected<void, RecoveryError> MemoryRecoveryCodes::save_locked() {
    if (auto written = write_private(path_, render_codes(codes_), file_limit_); !written) {
        return std::unexpected(internal(file_error(path_, written.error())));
    }
    return {};
}

// Gives the user a new code in place of any earlier one. The caller gets it only after the file
// has taken its hash.
std::expected<RecoveryCode, RecoveryError> MemoryRecoveryCodes::issue(UserId user) {
    auto code = draw_code();
    if (!code) {
        return code;
    }
    std::lock_guard lock(codes_mutex_);
    const auto found = codes_.find(user);
    // Copied by value, because the assignment below overwrites the entry found refers to.
    const std::optional<CodeHash> previous =
        found == codes_.end() ? std::nullopt : std::optional<CodeHash>(found->second);
    codes_[user] = code->hash();
    // A failed save restores the old hash, or removes the entry if there was none, so an earlier
    // code keeps working.
    if (auto saved = save_locked(); !saved) {
        if (previous) {
            codes_[user] = *previous;
        } else {
            codes_.erase(user);
        }
        return std::unexpected(saved.error());
    }
    return code;
}

std::expected<RecoveryCode, RecoveryError> MemoryRecoveryCodes::replace(UserId user, const RecoveryCode& used) {
    // Drawn first, since the two locks are never held together; spent if the code is not current.
    auto next = draw_code();
    std::lock_guard lock(codes_mutex_);
    const auto found = codes_.find(user);
    // A user without a code and a wrong code give the same error. The check and the change share
    // one lock, so of two simultaneous calls with the same code only one can succeed.
    if (found == codes_.end() || !found->second.same_as(used.hash())) {
        return std::unexpected(RecoveryError{RecoveryError::Kind::CodeNotCurrent, "the code is not the user's"});
    }
    if (next) {
        found->second = next->hash();
        auto saved = save_locked();
        if (saved) {
            return next;
        }
        // Turns a failed save into the same state as a failed draw, so both go through the removal
        // below.
        next = std::unexpected(saved.error());
    }
    // No next code: the used one goes all the same. If the file does not take the removal
    // either, the next save that succeeds writes it.
    codes_.erase(user);
    (void)save_locked();
    // Reports why no next code exists; the result of the second save is not passed on.
    return std::unexpected(next.error());
}

// Only compares and leaves the code valid; replace is what uses it up. A user without a code never
// matches.
bool MemoryRecoveryCodes::matches(UserId user, const RecoveryCode& code) const {
    std::lock_guard lock(codes_mutex_);
    const auto found = codes_.find(user);
    return found != codes_.end() && found->second.same_as(code.hash());
}

bool MemoryRecoveryCodes::has_code(UserId user) const {
    std::lock_guard lock(codes_mutex_);
    return codes_.contains(user);
}

std::size_t MemoryRecoveryCodes::len() const {
    std::lock_guard lock(codes_mutex_);
    return codes_.size();
}

std::set<UserId> MemoryRecoveryCodes::users() const {
    std::lock_guard lock(codes_mutex_);
    std::set<UserId> users;
    for (const auto& [user, hash] : codes_) {
        users.insert(users.end(), user);
    }
    return users;
}

std::expected<bool, RecoveryError> MemoryRecoveryCodes::remove(UserId user) {
    std::lock_guard lock(codes_mutex_);
    const auto found = codes_.find(user);
    if (found == codes_.end()) {
        return false;
    }
    const CodeHash previous = found->second;
    codes_.erase(found);
    if (auto saved = save_locked(); !saved) {
        codes_.emplace(user, previous);
        return std::unexpected(saved.error());
    }
    return true;
}
