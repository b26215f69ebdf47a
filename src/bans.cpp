/*
 * Turns ban records into lines of text and back, and keeps the live records in a map that mirrors
 * a file. When a store is opened, parse_bans hands the text line by line to parse_ban_line, which
 * ends in check_ban; MemoryBans::ban runs the same check, so a ban accepted at run time has a line
 * the parser accepts. Both ban and unban go through change, which saves an edited copy before it
 * replaces bans_. mutex_ guards bans_ and file_limit_.
 */
#include "bans.hpp"

#include <utility>

#include "private_file.hpp"
#include "stored_number.hpp"

namespace {

constexpr std::string_view kNever = "never";
constexpr std::uint64_t kDay = 86400;
// A hundred years of 365.25 days: longer than anyone means to ban for, short enough that
// since + length never comes near the end of 64-bit time.
constexpr std::uint64_t kLongestBan = 36525 * kDay;

std::string line_error(std::size_t line, std::string_view problem) {
    return fmt::format("line {}: {}", line, problem);
}

// The code point that starts at `at` in valid UTF-8, and its length in bytes.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    // The cast is needed where char is signed: 0xE2 would become negative, pass the test below and
    // be taken for ASCII.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The shift leaves only the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        // Each further byte adds six bits. For E2 80 A8 the code goes from 2 to 0x80 to 0x2028.
        code = code << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    return {code, length};
}

// C0 and C1 controls, DEL, and the two Unicode line breaks: anything that would split or garble
// the one line a reason is shown on.
bool is_control(std::uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

std::optional<std::uint64_t> parse_time(std::string_view text) { return parse_stored_decimal(text, UINT64_MAX); }

std::expected<void, std::string> check_ban(const Ban& ban) {
    if (ban.user.value == 0 || ban.user.value > UserId::kMax) {
        return std::unexpected("bad user ID");
    }
    // Equal times pass; such a ban is already over at its own start, because in_force needs now to
    // be below until.
    if (ban.until && *ban.until < ban.since) {
        return std::unexpected("the ban ends before it begins");
    }
    if (auto reason = check_ban_reason(ban.reason); !reason) {
        return std::unexpected(std::move(reason.error()));
    }
    return {};
}

// USERID SINCE UNTIL[ REASON]: the ban, or the problem.
std::expected<Ban, std::string> parse_ban_line(std::string_view line) {
    const std::size_t first = line.find(' ');
    // Without a first space this stays npos, so the one check below covers both missing
    // separators.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::unexpected("expected user ID, start, end and reason");
    }
    const std::size_t third = line.find(' ', second + 1);
    const auto user = parse_stored_user_id(line.substr(0, first));
    if (!user) {
        return std::unexpected("bad user ID");
    }
    Ban ban{*user, 0, std::nullopt, {}};
    const auto since = parse_time(line.substr(first + 1, second - first - 1));
    if (!since) {
        return std::unexpected("bad start time");
    }
    ban.since = *since;
    // With no third space the count is npos and the field runs to the end of the line: "6 7 never"
    // gives "never".
    const std::string_view until = line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    if (until != kNever) {
        const auto end = parse_time(until);
        if (!end) {
            return std::unexpected("bad end time");
        }
        ban.until = *end;
    }
    if (third != std::string_view::npos) {
        // An empty reason is written without the space before it.
        const std::string_view reason = line.substr(third + 1);
        if (reason.empty()) {
            return std::unexpected("a space with no reason after it");
        }
        ban.reason = std::string(reason);
    }
    // Runs once the fields are read, so a malformed time is reported ahead of a bad reason on the
    // same line.
    if (auto checked = check_ban(ban); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return ban;
}

}  // namespace

std::string BanError::to_string() const { return fmt::format("ban store error: {}", message); }

std::expected<std::string, std::string> check_ban_reason(std::string_view text) {
    if (text.size() > kMaxBanReason) {
        return std::unexpected(fmt::format("the reason is longer than {} bytes", kMaxBanReason));
    }
    // Must come before the loop: code_point_at trusts the lead byte and reads the bytes after it
    // without a bounds check.
    if (!is_valid_utf8(text)) {
        return std::unexpected("the reason is not UTF-8");
    }
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = code_point_at(text, at);
        if (is_control(code)) {
            return std::unexpected("the reason has control characters");
        }
        at += length;
    }
    // Only U+0020 counts as a space in these two checks; a no-break space, for example, passes.
    if (text.starts_with(' ') || text.ends_with(' ')) {
        return std::unexpected("the reason begins or ends with a space");
    }
    if (text.find("  ") != std::string_view::npos) {
        return std::unexpected("the reason has two spaces in a row");
    }
    return std::string(text);
}

// The last character picks the unit and is cut off, then the rest is read as digits: "2w" is 2
// times 604800, or 1209600.
std::expected<std::uint64_t, std::string> parse_ban_duration(std::string_view text) {
    const auto refuse = [&] { return std::unexpected(fmt::format("bad duration '{}'", text)); };
    std::string_view digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = kDay; break;
            case 'w': unit = 7 * kDay; break;
            default: unit = 0; break;
        }
        if (unit != 0) {
            digits.remove_suffix(1);
        } else {
            unit = 1;  // plain seconds, or an unknown unit that the digit check refuses
        }
    }
    // The length limit counts leading zeros too, so "007" is fine but 21 digits are refused
    // whatever their value.
    if (digits.empty() || digits.size() > 20) {
        return refuse();
    }
    std::uint64_t count = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return refuse();
        }
        count = count * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so count is at most 3155760000 before the next multiplication
        // by ten and cannot wrap.
        if (count > kLongestBan) {
            return refuse();
        }
    }
    // Dividing the cap avoids forming a product that is too large. For weeks the quotient is 5217,
    // so 5218 is refused.
    if (count == 0 || count > kLongestBan / unit) {
        return refuse();
    }
    return count * unit;
}

// The map's key order gives the ascending user IDs that parse_bans insists on.
std::string render_bans(const std::map<UserId, Ban>& bans) {
    std::string text;
    for (const auto& [user, ban] : bans) {
        text += fmt::format("{} {} ", user, ban.since);
        text += ban.until ? std::to_string(*ban.until) : std::string(kNever);
        if (!ban.reason.empty()) {
            text += ' ';
            text += ban.reason;
        }
        text += '\n';
    }
    return text;
}

std::expected<std::map<UserId, Ban>, std::string> parse_bans(std::string_view text) {
    std::map<UserId, Ban> bans;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        auto ban = parse_ban_line(line);
        if (!ban) {
            return std::unexpected(line_error(number, ban.error()));
        }
        // Comes before the order check, which lets an equal ID through; emplace would then drop
        // the second line silently.
        if (bans.contains(ban->user)) {
            return std::unexpected(line_error(number, "duplicate user ID"));
        }
        // The last key is the largest so far and, as the order is enforced, also the previous
        // line's user.
        if (!bans.empty() && ban->user < bans.rbegin()->first) {
            return std::unexpected(line_error(number, "user IDs not in ascending order"));
        }
        const UserId user = ban->user;
        bans.emplace(user, std::move(*ban));
    }
    return bans;
}

std::expected<std::shared_ptr<MemoryBans>, std::string> MemoryBans::open(std::filesystem::path path,
                                                                        std::uint64_t now) {
    auto text = read_store_file(path, kTokenFileLimit);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    std::map<UserId, Ban> bans;
    // No text means there is no file: the map stays empty and nothing is written.
    if (*text) {
        auto parsed = parse_bans(**text);
        if (!parsed) {
            return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
        }
        bans = std::move(*parsed);
    }
    // Filtering after the parse means that ended bans must still be well formed, unique and in
    // order.
    std::erase_if(bans, [&](const auto& entry) { return !entry.second.in_force(now); });
    return std::make_shared<MemoryBans>(std::move(path), std::move(bans));
}

// The save limit starts equal to the read limit, so a save cannot produce a file that open() would
// refuse for its size.
MemoryBans::MemoryBans(std::filesystem::path path, std::map<UserId, Ban> bans)
    : path_(std::move(path)), bans_(std::move(bans)), file_limit_(kTokenFileLimit) {}

void MemoryBans::set_file_limit(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    file_limit_ = bytes;
}

// Runs step on a copy of the map and commits it only if step and the save both succeed. The lock
// covers the whole run, so step must not call a public method that takes the mutex, which is not
// recursive.
template <class T, class Step>
std::expected<T, BanError> MemoryBans::change(Step step) {
    std::lock_guard lock(mutex_);
    std::map<UserId, Ban> copy = bans_;
    std::expected<T, BanError> result = step(copy);
    // An unchanged copy skips the save, as when unban finds nobody or an identical ban is recorded
    // again.
    if (!result || copy == bans_) {
        return result;
    }
    if (auto written = write_private(path_, render_bans(copy), file_limit_); !written) {
        return std::unexpected(BanError{file_error(path_, written.error())});
    }
    bans_ = std::move(copy);
    return result;
}

std::expected<void, BanError> MemoryBans::ban(const Ban& ban) {
    if (auto checked = check_ban(ban); !checked) {
        return std::unexpected(BanError{std::move(checked.error())});
    }
    // The sweep measures against the new ban's start and not a clock, so a start at 105 drops a
    // ban that ended at 105.
    return change<void>([&](std::map<UserId, Ban>& bans) -> std::expected<void, BanError> {
        // Bans over by the time this one begins go with it.
        std::erase_if(bans, [&](const auto& entry) { return !entry.second.in_force(ban.since); });
        // Stored after the sweep: in the other order, a ban whose end equals its start would sweep
        // itself away.
        bans[ban.user] = ban;
        return {};
    });
}

std::expected<bool, BanError> MemoryBans::unban(UserId user) {
    return change<bool>([&](std::map<UserId, Ban>& bans) -> std::expected<bool, BanError> {
        return bans.erase(user) > 0;
    });
}

std::optional<Ban> MemoryBans::active(UserId user, std::uint64_t now) const {
    std::lock_guard lock(mutex_);
    const auto found = bans_.find(user);
    // Checked at each lookup because nothing removes a ban at the moment it ends.
    if (found == bans_.end() || !found->second.in_force(now)) {
        return std::nullopt;
    }
    return found->second;
}

// Only the end is compared, so a ban whose start lies after now is listed too.
std::vector<Ban> MemoryBans::list(std::uint64_t now) const {
    std::lock_guard lock(mutex_);
    std::vector<Ban> bans;
    for (const auto& [user, ban] : bans_) {
        if (ban.in_force(now)) {
            bans.push_back(ban);
        }
    }
    return bans;
}

std::size_t MemoryBans::len() const {
    std::lock_guard lock(mutex_);
    return bans_.size();
}

// Unlike list, this can name users whose bans have ended but are still held.
std::set<UserId> MemoryBans::users() const {
    std::lock_guard lock(mutex_);
    std::set<UserId> users;
    for (const auto& [user, ban] : bans_) {
        users.insert(user);
    }
    return users;
}
