// The web crash storm (see crash_storm.hpp): players log in and out, log out everywhere, make
// new recovery codes and subscribe and unsubscribe browsers for notifications on the website over
// HTTPS while the server is killed; the web-session, recovery-code and push-subscription files
// are then read by the checker below, in the formats the server must write.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <argon2.h>

#include <fmt/format.h>

#include "support/browser_push.hpp"
#include "support/crash_storm.hpp"
#include "support/process.hpp"
#include "support/web_client.hpp"
#include "testing/test_certificates.hpp"
#include "user_id.hpp"

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kFailuresKept = 20;
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr std::string_view kHost = kWebHost;
const std::filesystem::path kSessionsFile = "web-sessions.txt";
const std::filesystem::path kSessionsJournal = "web-sessions.journal";
const std::filesystem::path kCodesFile = "recovery-codes.txt";
const std::filesystem::path kPushFile = "push-subscriptions.txt";
// What the server writes: sessions valid for 14 days. The storm keeps each player below the
// eight sessions a player may hold, so that none is ever pushed out.
constexpr std::uint64_t kSessionLifetime = 1209600;
constexpr std::size_t kMostSessions = 6;
// What the server keeps of a player's browsers: the newest eight.
constexpr std::size_t kMostBrowsers = 8;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Counts each failure but keeps the text of the first 20 alone: 25 failures give failures 25 and
// 20 entries in failed. The text is moved last, after progress has read it.
void add_failure(CrashStormReport& report, const std::function<void(std::string_view)>& progress, std::string what) {
    ++report.failures;
    if (progress) {
        progress(fmt::format("FAILURE: {}", what));
    }
    if (report.failed.size() < kFailuresKept) {
        report.failed.push_back(std::move(what));
    }
}

// ---------------------------------------------------------------------------------------------
// The files, read strictly in the formats the server must write

std::vector<std::string_view> pieces(std::string_view text, char at) {
    // The views point into the caller's text, which must outlive them. Separators are not merged:
    // "a  b" split at a space gives "a", "" and "b", and an empty text gives one empty piece. The
    // result is therefore never empty, and a doubled space breaks the field count.
    std::vector<std::string_view> out;
    for (;;) {
        const auto end = text.find(at);
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(end + 1);
    }
}

// Reads plain decimal digits alone: no sign, no leading zero but in "0" itself, and at most 20
// characters, the length of the largest 64-bit value. largest must be at least 9, or largest -
// digit could wrap.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t largest) {
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With largest 25, "26" reaches value 2 and digit
        // 6, (25 - 6) / 10 is 1 and 2 is refused; "25" gives (25 - 5) / 10 = 2 and passes. For a
        // character below '0' digit wraps, but the range test comes first and refuses it.
        if (c < '0' || c > '9' || value > (largest - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool lower_hex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whole lines, each ended by "\n"; a missing file has none.
std::expected<std::vector<std::string_view>, std::string> file_lines(const std::string& text) {
    if (text.empty()) {
        return std::vector<std::string_view>{};
    }
    // A file cut in the middle of its last line is caught here, before a shortened field could
    // pass for a whole one.
    if (!text.ends_with('\n')) {
        return std::unexpected("the last line has no line end");
    }
    // The last line end is dropped so that pieces does not add an empty line: "a\nb\n" gives two
    // lines, not three. The lines point into text.
    return pieces(std::string_view(text).substr(0, text.size() - 1), '\n');
}

// One browser's push subscription as the page script posts it and the file must hold it.
struct StormBrowser {
    std::string endpoint;
    BrowserPushKeys keys;
    bool operator==(const StormBrowser&) const = default;
};

// A player's notifications: the browsers oldest first, and whether they are switched off.
struct PushState {
    bool off = false;
    std::vector<StormBrowser> browsers;
    bool operator==(const PushState&) const = default;
};

struct WebOnDisk {
    std::map<std::uint32_t, std::set<std::string>> sessions;  // user, digests
    std::size_t session_lines = 0;
    std::size_t sessions_already_held = 0;  // journal lines the snapshot held already
    std::map<std::uint32_t, std::string> codes;  // user, digest
    std::map<std::uint32_t, PushState> push;     // users with a line
    std::size_t subscription_lines = 0;
};

// The snapshot and the journal of the sessions (see read_token_files), every expiry at most 14
// days ahead and not past.
std::expected<void, std::string> read_sessions(const std::string& snapshot, const std::string& journal,
                                               std::uint64_t now, WebOnDisk& disk) {
    auto sessions = read_token_files(snapshot, journal, &disk.sessions_already_held);
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    for (const auto& [digest, session] : *sessions) {
        if (session.expiry <= now || session.expiry > now + kSessionLifetime + 60) {
            return std::unexpected(
                fmt::format("session {}: expiry {} is not within 14 days of {}", digest.substr(0, 8), session.expiry, now));
        }
        disk.sessions[session.user].insert(digest);
        ++disk.session_lines;
    }
    return {};
}

// "USER DIGEST" in ascending user order.
std::expected<void, std::string> read_codes(const std::string& text, WebOnDisk& disk) {
    auto lines = file_lines(text);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    // Starting at 0 refuses user 0 on the first line, and the strict order refuses a second code
    // for one user.
    std::uint64_t previous = 0;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        const auto fields = pieces((*lines)[n], ' ');
        const auto user = fields.size() == 2 ? number(fields[0], UserId::kMax) : std::nullopt;
        if (!user || *user <= previous || !lower_hex64(fields[1])) {
            return std::unexpected(fmt::format("line {}: not USER DIGEST after the line before", n + 1));
        }
        previous = *user;
        disk.codes.emplace(static_cast<std::uint32_t>(*user), std::string(fields[1]));
    }
    return {};
}

bool visible_ascii(std::string_view text, std::size_t longest) {
    return !text.empty() && text.size() <= longest &&
           std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

// Base64url of `bytes` bytes without padding, in its one canonical spelling (unused low bits of
// the last symbol zero).
bool base64url_of(std::string_view text, std::size_t bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t symbols = (bytes * 8 + 5) / 6;
    if (text.size() != symbols || text.find_first_not_of(kAlphabet) != std::string_view::npos) {
        return false;
    }
    const auto unused = symbols * 6 - bytes * 8;
    return (kAlphabet.find(text.back()) & ((1u << unused) - 1)) == 0;
}

// "off USER" and "sub USER ENDPOINT P256DH AUTH" in ascending user order, each user's off line
// before its sub lines, every endpoint once, the keys as 65 bytes (an uncompressed point, which
// begins with 0x04, so with "B") and 16 bytes.
std::expected<void, std::string> read_push(const std::string& text, WebOnDisk& disk) {
    auto lines = file_lines(text);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    std::uint64_t previous = 0;
    std::set<std::string_view> endpoints;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        const auto fields = pieces((*lines)[n], ' ');
        const bool off = fields.size() == 2 && fields[0] == "off";
        const bool sub = fields.size() == 5 && fields[0] == "sub";
        const auto user = off || sub ? number(fields[1], UserId::kMax) : std::nullopt;
        if (!user || *user == 0) {
            return std::unexpected(fmt::format("line {}: not 'off USER' or 'sub USER ENDPOINT P256DH AUTH'", n + 1));
        }
        if (*user < previous || (*user == previous && off)) {
            return std::unexpected(fmt::format("line {}: user {} out of order", n + 1, *user));
        }
        previous = *user;
        auto& state = disk.push[static_cast<std::uint32_t>(*user)];
        if (off) {
            state.off = true;
            continue;
        }
        if (!visible_ascii(fields[2], 1024) || !fields[3].starts_with('B') || !base64url_of(fields[3], 65) ||
            !base64url_of(fields[4], 16)) {
            return std::unexpected(fmt::format("line {}: not a subscription", n + 1));
        }
        if (!endpoints.insert(fields[2]).second) {
            return std::unexpected(fmt::format("line {}: an endpoint a second time", n + 1));
        }
        state.browsers.push_back({std::string(fields[2]), {std::string(fields[3]), std::string(fields[4])}});
        ++disk.subscription_lines;
    }
    return {};
}

std::expected<WebOnDisk, std::string> read_web_files(const std::filesystem::path& dir) {
    WebOnDisk disk;
    for (const auto& file : {kSessionsFile, kSessionsJournal, kCodesFile, kPushFile}) {
        struct stat info {};
        if (::stat((dir / file).c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) {
            return std::unexpected(fmt::format("{} has mode {:o}, not 600", file.string(), info.st_mode & 0777));
        }
    }
    if (auto read = read_sessions(read_file(dir / kSessionsFile), read_file(dir / kSessionsJournal), unix_now(), disk);
        !read) {
        return std::unexpected(fmt::format("{}: {}", kSessionsFile.string(), read.error()));
    }
    if (auto read = read_codes(read_file(dir / kCodesFile), disk); !read) {
        return std::unexpected(fmt::format("{}: {}", kCodesFile.string(), read.error()));
    }
    if (auto read = read_push(read_file(dir / kPushFile), disk); !read) {
        return std::unexpected(fmt::format("{}: {}", kPushFile.string(), read.error()));
    }
    return disk;
}

// ---------------------------------------------------------------------------------------------
// The players

enum class WebChange {
    Login,
    Logout,
    Everywhere,
    NewCode,
    Reset,
    WrongLogin,
    WrongNewCode,
    WrongReset,
    Subscribe,
    Unsubscribe,
    Settings,
    Forget,
    WrongSubscribe,
};

bool push_change(WebChange change) {
    return change == WebChange::Subscribe || change == WebChange::Unsubscribe || change == WebChange::Settings ||
           change == WebChange::Forget || change == WebChange::WrongSubscribe;
}

std::string_view change_name(WebChange change) {
    switch (change) {
        case WebChange::Login: return "login";
        case WebChange::Logout: return "logout";
        case WebChange::Everywhere: return "log out everywhere";
        case WebChange::NewCode: return "new recovery code";
        case WebChange::WrongLogin: return "login with a wrong password";
        case WebChange::WrongNewCode: return "new code with a wrong password";
        case WebChange::Reset: return "password reset with the recovery code";
        case WebChange::WrongReset: return "reset with a wrong code";
        case WebChange::Subscribe: return "subscribe a browser";
        case WebChange::Unsubscribe: return "unsubscribe a browser";
        case WebChange::Settings: return "switch notifications";
        case WebChange::Forget: return "remove all browsers";
        case WebChange::WrongSubscribe: return "subscribe a browser the server must refuse";
    }
    return "?";
}

struct WebPlayer {
    int index = 0;
    IpAddress from;
    std::string name;
    std::string password;
    std::uint32_t id = 0;
    std::set<std::string> sessions;             // digests the file must hold for the player
    std::map<std::string, std::string> held;    // digest to token, for the sessions whose cookie we have
    std::optional<std::string> code;            // digest the file must hold; none before the first
    std::string shown_code;                     // that code as shown, "" when it never was
    bool check_password = false;                // a reset changed the password since the last check
    std::string reset_password;                 // the password a cut-off reset would have set
    PushState push;                             // what the push-subscription file must hold
    std::uint64_t browsers_made = 0;            // numbers the player's browsers' endpoints
    bool collecting = false;                    // this trial mostly subscribes browsers
    std::mt19937_64 random;

    // One trial's outcome.
    std::optional<WebChange> cut_off;  // the change the kill cut off
    std::optional<std::string> cut_off_session;  // the session a cut-off logout ended
    std::optional<PushState> push_if_done;       // what the cut-off change would leave of the notifications
    std::uint64_t sessions_confirmed = 0;
    std::uint64_t codes_confirmed = 0;
    std::uint64_t refused_confirmed = 0;
    std::uint64_t resets_confirmed = 0;
    std::uint64_t push_confirmed = 0;
    std::uint64_t oldest_dropped = 0;  // subscriptions that pushed the oldest browser out
    std::uint64_t limited_confirmed = 0;  // push changes refused by the action limit
    std::vector<std::string> problems;

    // below must be at least 1, as below - 1 would wrap at 0. Each player draws from its own
    // generator, so the order of threads does not change its sequence.
    std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); }
};

// Also false for an empty or malformed hash, so an account without a line in the file fails
// wherever its password is checked.
bool verifies(const std::string& hash, const std::string& password) {
    return argon2id_verify(hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// The password hash of each account by name, from the accounts file's "NAME ID HASH..." lines.
std::map<std::string, std::string> password_hashes(const std::string& accounts) {
    std::map<std::string, std::string> hashes;
    for (const auto line : pieces(accounts, '\n')) {
        const auto fields = pieces(line, ' ');
        if (fields.size() >= 3) {
            hashes.emplace(std::string(fields[0]), std::string(fields[2]));
        }
    }
    return hashes;
}

// The checks of one player against the files after a kill; the cut-off change's outcome is
// adopted.
void check_player(WebPlayer& player, const WebOnDisk& disk, const std::string& hash, CrashStormReport& report,
                  const std::function<void(std::string)>& fail) {
    const auto found_sessions = disk.sessions.contains(player.id) ? disk.sessions.at(player.id) : std::set<std::string>{};
    const auto found_code = disk.codes.contains(player.id) ? std::optional(disk.codes.at(player.id)) : std::nullopt;
    std::set<std::string> extra;
    std::ranges::set_difference(found_sessions, player.sessions, std::inserter(extra, extra.end()));
    std::set<std::string> missing;
    std::ranges::set_difference(player.sessions, found_sessions, std::inserter(missing, missing.end()));
    const auto cut = player.cut_off;
    bool done = false;
    bool sessions_fit = extra.empty() && missing.empty();
    if (cut == WebChange::Login && missing.empty() && extra.size() == 1) {
        sessions_fit = done = true;  // the new session, whose cookie never came
    } else if (cut == WebChange::Logout && extra.empty() && missing.size() == 1 &&
               missing.contains(*player.cut_off_session)) {
        sessions_fit = done = true;
    } else if (cut == WebChange::Everywhere && found_sessions.empty() && !player.sessions.empty()) {
        sessions_fit = done = true;
    } else if (cut == WebChange::Reset && missing.size() == player.sessions.size() && extra.size() <= 1 &&
               !(extra.empty() && missing.empty())) {
        sessions_fit = done = true;  // every session ended, perhaps the new one started
    }
    if (!sessions_fit) {
        fail(fmt::format("player {} (user {}): the session file holds {} sessions not made and lacks {} confirmed "
                         "ones (cut off: {})",
                         player.name, player.id, extra.size(), missing.size(), cut ? change_name(*cut) : "nothing"));
    }
    if (found_code != player.code) {
        if ((cut == WebChange::NewCode || cut == WebChange::Reset || cut == WebChange::Everywhere) && found_code) {
            done = true;  // the new code, never shown
        } else {
            fail(fmt::format("player {} (user {}): the recovery-code file holds {} where {} was confirmed (cut off: "
                             "{})",
                             player.name, player.id, found_code ? "another code" : "no code",
                             player.code ? "a code" : "none", cut ? change_name(*cut) : "nothing"));
        }
    }
    if (player.check_password || cut == WebChange::Reset) {
        if (!verifies(hash, player.password)) {
            if (cut == WebChange::Reset && verifies(hash, player.reset_password)) {
                player.password = player.reset_password;
                done = true;
            } else {
                fail(fmt::format("player {} (user {}) does not verify with its password (cut off: {})", player.name,
                                 player.id, cut ? change_name(*cut) : "nothing"));
            }
        }
        player.check_password = false;
    }
    const auto found_push = disk.push.contains(player.id) ? disk.push.at(player.id) : PushState{};
    if (found_push != player.push) {
        if (cut && player.push_if_done && found_push == *player.push_if_done) {
            done = true;
        } else {
            const auto absent_from = [](const PushState& from, const PushState& in) {
                return std::ranges::count_if(from.browsers, [&](const StormBrowser& browser) {
                    return std::ranges::find(in.browsers, browser) == in.browsers.end();
                });
            };
            const auto not_confirmed = absent_from(found_push, player.push);
            const auto lost = absent_from(player.push, found_push);
            fail(fmt::format("player {} (user {}): the push-subscription file holds {} subscriptions not confirmed and "
                             "lacks {} confirmed ones{}, notifications {} where {} was confirmed (cut off: {})",
                             player.name, player.id, not_confirmed, lost,
                             not_confirmed == 0 && lost == 0 && found_push.off == player.push.off
                                 ? ", in another order"
                                 : "",
                             found_push.off ? "off" : "on", player.push.off ? "off" : "on",
                             cut ? change_name(*cut) : "nothing"));
        }
    }
    if (done) {
        ++report.cut_off_done;
    }
    // Adopt what the files say.
    if (found_code != player.code) {
        player.shown_code.clear();
    }
    player.sessions = found_sessions;
    std::erase_if(player.held, [&](const auto& entry) { return !found_sessions.contains(entry.first); });
    player.code = found_code;
    player.push = found_push;
    player.cut_off.reset();
    player.cut_off_session.reset();
    player.push_if_done.reset();
}

class WebStorm {
public:
    WebStorm(IpAddress server, std::filesystem::path ca, std::string push_prefix, std::atomic<bool>& killing)
        : server_(server), ca_(std::move(ca)), push_prefix_(std::move(push_prefix)), killing_(killing) {}

    // Signs the player up through the website and subscribes one browser: its first session,
    // code and subscription are confirmed. A second subscription is refused: the same keys on an
    // endpoint outside the policy.
    void sign_up(WebPlayer& player) const {
        WebClient client(server_, player.from, ca_);
        const auto page = client.request("/signup", "", std::nullopt);
        const auto anon = page.cookie("__Host-anon");
        if (!page.answered || !anon) {
            player.problems.push_back(fmt::format("the sign-up page for {} did not come: {}", player.name, page.status));
            return;
        }
        const auto answer = client.request(
            "/signup", "__Host-anon=" + *anon,
            fmt::format("name={}&password={}&confirm={}&csrf={}", player.name, player.password, player.password,
                        csrf_of(page.body)));
        const auto token = answer.cookie("__Host-session");
        const auto code = recovery_code_of(answer.body);
        if (!answer.answered || answer.status != 200 || !token || !code) {
            player.problems.push_back(fmt::format("signing {} up gave {}: {}", player.name, answer.status, answer.body));
            return;
        }
        const auto digest = session_digest(*token);
        player.sessions.insert(digest);
        player.held.emplace(digest, *token);
        player.code = code_digest(*code);
        player.shown_code = *code;

        const std::string cookies = "__Host-session=" + *token;
        const auto notifications = client.request("/notifications", cookies, std::nullopt);
        const auto csrf = csrf_of(notifications.body);
        const auto keys = new_browser_keys();
        if (notifications.status != 200 || csrf.empty() || !keys) {
            player.problems.push_back(fmt::format("no notifications page for {} ({}) or no keys: {}", player.name,
                                                  notifications.status, keys ? "" : keys.error()));
            return;
        }
        const StormBrowser browser{new_endpoint(player), *keys};
        const auto subscribed =
            client.request("/notifications/subscribe", cookies, subscribe_form(csrf, browser.endpoint, browser.keys));
        const auto refused = client.request("/notifications/subscribe", cookies,
                                            subscribe_form(csrf, refused_endpoint(browser.endpoint), browser.keys));
        if (subscribed.status != 204 || refused.status != 422) {
            player.problems.push_back(fmt::format("subscribing a browser of {} gave {}, and one outside the policy {}",
                                                  player.name, subscribed.status, refused.status));
            return;
        }
        player.push.browsers = {browser};
    }

    // The endpoint that a browser's subscription names for the policy's test prefix, and the
    // same path on a scheme and host that the policy allows nowhere.
    std::string new_endpoint(WebPlayer& player) const {
        return fmt::format("{}{}-{}", push_prefix_, player.name, player.browsers_made++);
    }
    static std::string refused_endpoint(std::string_view endpoint) {
        return fmt::format("https://{}", endpoint.substr(endpoint.find("://") + 3));
    }

    // Changes until the kill (or a failure) stops the player.
    void run(WebPlayer& player) const {
        WebClient client(server_, player.from, ca_);
        bool wrong_tried = false;
        // Now and then a trial in which the player mostly adds browsers, so that some come to
        // hold more than the server keeps.
        player.collecting = player.pick(3) == 0;
        while (!killing_) {
            const auto change = next_change(player, wrong_tried);
            wrong_tried = wrong_tried || change == WebChange::WrongLogin || change == WebChange::WrongNewCode ||
                          change == WebChange::WrongReset;
            if (!apply(client, player, change)) {
                return;
            }
        }
    }

private:
    static WebChange next_change(WebPlayer& player, bool wrong_tried) {
        if (player.held.empty()) {
            return WebChange::Login;
        }
        if (player.sessions.size() >= kMostSessions) {
            return WebChange::Everywhere;
        }
        if (player.collecting && player.pick(10) < 7) {
            return WebChange::Subscribe;
        }
        const std::size_t roll = player.pick(30);
        if (roll == 0 && !wrong_tried) {
            constexpr WebChange kWrong[] = {WebChange::WrongLogin, WebChange::WrongNewCode, WebChange::WrongReset};
            return kWrong[player.pick(3)];
        }
        if (roll < 8) {
            return WebChange::Login;
        }
        if (roll < 13) {
            return WebChange::Logout;
        }
        if (roll < 15) {
            return WebChange::Everywhere;
        }
        if (roll < 20) {
            return roll >= 18 && !player.shown_code.empty() ? WebChange::Reset : WebChange::NewCode;
        }
        if (roll < 24) {
            return WebChange::Subscribe;
        }
        if (roll < 26) {
            return WebChange::Unsubscribe;
        }
        if (roll < 28) {
            return WebChange::Settings;
        }
        return roll < 29 ? WebChange::Forget : WebChange::WrongSubscribe;
    }

    // A page's answer that the kill may have cut off: false (and the player stops) when there
    // was none; a missing answer without a kill is a problem.
    bool came(const WebAnswer& answer, WebPlayer& player, std::optional<WebChange> change) const {
        if (answer.answered) {
            return true;
        }
        // killing_ is set before the server is killed, so an answer lost to the kill finds it true
        // here.
        if (!killing_) {
            player.problems.push_back(fmt::format("player {}: no answer while the server ran", player.name));
        } else if (change) {
            // A change without an answer may or may not have been written; check_player finds out
            // which.
            player.cut_off = *change;
        }
        return false;
    }

    // One change; false when the player stops for this trial.
    bool apply(WebClient& client, WebPlayer& player, WebChange change) const {
        const bool anonymous = change == WebChange::Login || change == WebChange::WrongLogin ||
                               change == WebChange::Reset || change == WebChange::WrongReset;
        const bool logged_in_change = !anonymous;
        std::string cookies;
        std::string digest;
        std::string csrf;
        if (logged_in_change) {
            auto chosen = player.held.begin();
            std::advance(chosen, static_cast<long>(player.pick(player.held.size())));
            digest = chosen->first;
            cookies = "__Host-session=" + chosen->second;
            const std::string_view at = push_change(change) ? "/notifications" : "/account";
            const auto page = client.request(at, cookies, std::nullopt);
            if (!came(page, player, std::nullopt)) {
                return false;
            }
            csrf = csrf_of(page.body);
            if (page.status != 200 || csrf.empty()) {
                player.problems.push_back(fmt::format("player {}: a confirmed session was not taken by {} ({})",
                                                      player.name, at, page.status));
                return false;
            }
            if (push_change(change)) {
                return shows(page.body, player) && apply_push(client, player, change, cookies, csrf);
            }
        } else {
            const bool reset = change == WebChange::Reset || change == WebChange::WrongReset;
            const auto page = client.request(reset ? "/forgot" : "/login", "", std::nullopt);
            if (!came(page, player, std::nullopt)) {
                return false;
            }
            const auto anon = page.cookie("__Host-anon");
            csrf = csrf_of(page.body);
            if (!anon || csrf.empty()) {
                player.problems.push_back(fmt::format("player {}: the login page without its form", player.name));
                return false;
            }
            cookies = "__Host-anon=" + *anon;
        }
        const std::string wrong = player.password + "x";
        // Resets take turns between two passwords.
        const std::string next_password = player.password.ends_with('r')
                                              ? player.password.substr(0, player.password.size() - 1)
                                              : player.password + "r";
        std::string form;
        std::string_view path;
        switch (change) {
            case WebChange::Login:
            case WebChange::WrongLogin:
                path = "/login";
                form = fmt::format("name={}&password={}&csrf={}", player.name,
                                   change == WebChange::Login ? player.password : wrong, csrf);
                break;
            case WebChange::Logout: path = "/logout"; form = "csrf=" + csrf; break;
            case WebChange::Everywhere: path = "/account/everywhere"; form = "csrf=" + csrf; break;
            case WebChange::Reset:
            case WebChange::WrongReset:
                path = "/forgot";
                form = fmt::format("name={}&code={}&password={}&confirm={}&csrf={}", player.name,
                                   change == WebChange::Reset ? player.shown_code : "0000-0000-0000-0000-0000",
                                   next_password, next_password, csrf);
                player.reset_password = next_password;
                break;
            case WebChange::NewCode:
            case WebChange::WrongNewCode:
                path = "/account/recovery";
                form = fmt::format("current={}&csrf={}", change == WebChange::NewCode ? player.password : wrong, csrf);
                break;
            case WebChange::Subscribe:
            case WebChange::Unsubscribe:
            case WebChange::Settings:
            case WebChange::Forget:
            case WebChange::WrongSubscribe:
                return false;  // apply_push's
        }
        if (change == WebChange::Logout) {
            player.cut_off_session = digest;
        }
        if (change == WebChange::Everywhere || change == WebChange::Reset) {
            // Both end notifications on every browser too (the on/off choice stays).
            player.push_if_done = PushState{player.push.off, {}};
        }
        // A refused change must leave nothing even when the kill cuts it off: it is not in doubt.
        const bool refused = change == WebChange::WrongLogin || change == WebChange::WrongNewCode ||
                             change == WebChange::WrongReset;
        const auto answer = client.request(path, cookies, form);
        if (!came(answer, player, refused ? std::nullopt : std::optional(change))) {
            return false;
        }
        player.push_if_done.reset();
        return settle(player, change, digest, answer);
    }

    // Whether the notifications page shows the player's confirmed browsers and choice: what the
    // server holds in memory is what it confirmed (or loaded), not only what it wrote.
    static bool shows(const std::string& html, WebPlayer& player) {
        const std::size_t count = player.push.browsers.size();
        const std::string devices = count == 0   ? "No devices registered."
                                    : count == 1 ? "1 device registered."
                                                 : fmt::format("{} devices registered.", count);
        const std::string_view status =
            player.push.off ? "<span class=\"status\">Off</span>" : "<span class=\"status online\">On</span>";
        if (html.find("<p>" + devices + "</p>") == std::string::npos || html.find(status) == std::string::npos) {
            player.problems.push_back(fmt::format("player {}: the notifications page does not show \"{}\" with "
                                                  "notifications {}",
                                                  player.name, devices, player.push.off ? "off" : "on"));
            return false;
        }
        return true;
    }

    // One change of the player's notifications, as the page and its script post it.
    bool apply_push(WebClient& client, WebPlayer& player, WebChange change, const std::string& cookies,
                    const std::string& csrf) const {
        PushState after = player.push;
        std::string path;
        std::string form;
        long status = 204;
        std::string_view to;  // where a page's form sends the browser
        std::string_view body;
        bool dropping = false;
        switch (change) {
            case WebChange::Subscribe:
            case WebChange::WrongSubscribe: {
                StormBrowser browser;
                if (change == WebChange::Subscribe && !after.browsers.empty() && player.pick(4) == 0) {
                    // The same browser again, its keys perhaps renewed.
                    browser = after.browsers[player.pick(after.browsers.size())];
                } else {
                    browser.endpoint = new_endpoint(player);
                }
                if (browser.keys.p256dh.empty() || player.pick(2) == 0) {
                    auto keys = new_browser_keys();
                    if (!keys) {
                        player.problems.push_back(keys.error());
                        return false;
                    }
                    browser.keys = std::move(*keys);
                }
                if (change == WebChange::WrongSubscribe) {
                    switch (player.pick(3)) {
                        case 0: browser.keys = off_curve(browser.keys); break;
                        case 1: browser.keys.auth.pop_back(); browser.keys.auth.pop_back(); break;  // 15 bytes
                        default: browser.endpoint = refused_endpoint(browser.endpoint); break;
                    }
                    status = 422;
                    body = "This browser's push service is not supported.\n";
                } else {
                    std::erase_if(after.browsers,
                                  [&](const StormBrowser& b) { return b.endpoint == browser.endpoint; });
                    after.browsers.push_back(browser);
                    if (after.browsers.size() > kMostBrowsers) {
                        after.browsers.erase(after.browsers.begin());
                        dropping = true;
                    }
                }
                path = "/notifications/subscribe";
                form = subscribe_form(csrf, browser.endpoint, browser.keys);
                break;
            }
            case WebChange::Unsubscribe: {
                // Mostly a registered browser; now and then one the server never had.
                const bool known = !after.browsers.empty() && player.pick(6) != 0;
                const std::string endpoint = known ? after.browsers[player.pick(after.browsers.size())].endpoint
                                                   : fmt::format("{}{}-never", push_prefix_, player.name);
                std::erase_if(after.browsers, [&](const StormBrowser& b) { return b.endpoint == endpoint; });
                path = "/notifications/unsubscribe";
                form = fmt::format("csrf={}&endpoint={}", csrf, form_value(endpoint));
                break;
            }
            case WebChange::Settings:
                after.off = !after.off;
                path = "/notifications/settings";
                form = fmt::format("csrf={}&enabled={}", csrf, after.off ? "off" : "on");
                status = 303;
                to = after.off ? "/notifications?m=off" : "/notifications?m=on";
                break;
            case WebChange::Forget:
                after.browsers.clear();
                path = "/notifications/forget";
                form = "csrf=" + csrf;
                status = 303;
                to = "/notifications?m=forgotten";
                break;
            default:
                return false;
        }
        // A refused subscription must leave nothing even when the kill cuts it off.
        const bool refused = change == WebChange::WrongSubscribe;
        if (!refused) {
            player.push_if_done = after;
        }
        const auto answer = client.request(path, cookies, form);
        if (!came(answer, player, refused ? std::nullopt : std::optional(change))) {
            return false;
        }
        player.push_if_done.reset();
        if (answer.status == 429) {
            // Too many changes for the action limit, which a restart fills again: nothing changed.
            ++player.refused_confirmed;
            ++player.limited_confirmed;
            return true;
        }
        if (answer.status != status || (!to.empty() && answer.header("location") != to) ||
            (!body.empty() && answer.body != body)) {
            player.problems.push_back(fmt::format("player {}: {} answered {} {}: {}", player.name, change_name(change),
                                                  answer.status, answer.header("location").value_or(""), answer.body));
            return false;
        }
        if (refused) {
            ++player.refused_confirmed;
        } else {
            player.push = std::move(after);
            ++player.push_confirmed;
            player.oldest_dropped += dropping ? 1 : 0;
        }
        return true;
    }

    // What a confirmed change leaves for the checks.
    static bool settle(WebPlayer& player, WebChange change, const std::string& digest, const WebAnswer& answer) {
        const auto problem = [&](std::string_view what) {
            player.problems.push_back(fmt::format("player {}: {} answered {} {}: {}", player.name, change_name(change),
                                                  answer.status, answer.header("location").value_or(""), what));
            return false;
        };
        const auto token = answer.cookie("__Host-session");
        switch (change) {
            case WebChange::Login: {
                if (answer.status != 303 || !token || token->size() != 64) {
                    return problem("no session");
                }
                const auto made = session_digest(*token);
                player.sessions.insert(made);
                player.held.emplace(made, *token);
                ++player.sessions_confirmed;
                return true;
            }
            case WebChange::Logout: {
                if (answer.status != 303 || answer.header("location") != "/login?m=logged-out") {
                    return problem("not logged out");
                }
                player.sessions.erase(digest);
                player.held.erase(digest);
                player.cut_off_session.reset();
                ++player.sessions_confirmed;
                return true;
            }
            case WebChange::Everywhere: {
                // Logged out with a new recovery code, which ends the one before.
                const auto code = recovery_code_of(answer.body);
                if (answer.status != 200 || !code || !token || !token->empty()) {
                    return problem("not logged out everywhere with a new code");
                }
                player.sessions.clear();
                player.held.clear();
                player.push.browsers.clear();
                player.code = code_digest(*code);
                player.shown_code = *code;
                player.cut_off_session.reset();
                ++player.sessions_confirmed;
                ++player.codes_confirmed;
                return true;
            }
            case WebChange::NewCode: {
                const auto code = recovery_code_of(answer.body);
                if (answer.status != 200 || !code) {
                    return problem("no code");
                }
                player.code = code_digest(*code);
                player.shown_code = *code;
                ++player.codes_confirmed;
                return true;
            }
            case WebChange::Reset: {
                const auto code = recovery_code_of(answer.body);
                if (answer.status != 200 || !code || !token || token->size() != 64) {
                    return problem("no reset");
                }
                const auto made = session_digest(*token);
                player.sessions = {made};
                player.held = {{made, *token}};
                player.code = code_digest(*code);
                player.shown_code = *code;
                player.password = player.reset_password;
                player.check_password = true;
                player.push.browsers.clear();
                ++player.resets_confirmed;
                ++player.codes_confirmed;
                ++player.sessions_confirmed;
                return true;
            }
            case WebChange::WrongLogin:
            case WebChange::WrongNewCode:
            case WebChange::WrongReset:
                if ((token && !token->empty()) || recovery_code_of(answer.body) || answer.status == 303) {
                    return problem("a wrong password was taken");
                }
                ++player.refused_confirmed;
                return true;
            case WebChange::Subscribe:
            case WebChange::Unsubscribe:
            case WebChange::Settings:
            case WebChange::Forget:
            case WebChange::WrongSubscribe:
                return problem("not a change settled here");
        }
        return true;
    }

    IpAddress server_;
    std::filesystem::path ca_;
    std::string push_prefix_;
    std::atomic<bool>& killing_;
};

// Where the players' browsers are subscribed: a port on the server's address where nothing
// listens. The storm makes no friends and sends no test, so nothing is ever pushed there; the
// trials check that.
std::string push_prefix(const CrashStormOptions& options) { return fmt::format("http://{}:9/push/", options.server); }

std::unique_ptr<ServerProcess> start_web_server(const CrashStormOptions& options, const std::filesystem::path& dir) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"serve", "--bind", options.server.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                                 "key.pem", "--web-origin", fmt::format("https://{}", kHost), "--web-redirect-port",
                                 "0", "--push-test-endpoint", push_prefix(options)},
        dir);
}

// Any push the server tried: "[push] " lines.
bool pushed(const ServerProcess& server) {
    return server.out().find("[push] ") != std::string::npos || server.err().find("[push] ") != std::string::npos;
}

}  // namespace

CrashStormReport run_web_crash_storm(const CrashStormOptions& options) {
    CrashStormReport report;
    const auto fail = [&](std::string what) { add_failure(report, options.progress, std::move(what)); };
    if (options.threads < 1 || options.clients.size() < static_cast<std::size_t>(options.threads)) {
        fail("the web storm needs a client address for each thread");
        return report;
    }
    const auto began = SteadyClock::now();
    WebClient::global_init();
    TempDir dir;
    if (!make_certificate(dir / "chain.pem", dir / "key.pem", KeyKind::P256, kHost)) {
        fail("openssl did not make the test certificate");
        return report;
    }
    std::mt19937_64 random(options.seed);
    std::vector<WebPlayer> players(static_cast<std::size_t>(options.threads));
    for (std::size_t i = 0; i < players.size(); ++i) {
        players[i].index = static_cast<int>(i);
        players[i].from = options.clients[i];
        players[i].name = fmt::format("web{}racer", i);
        players[i].password = fmt::format("stormpw{}x{}", i, options.seed % 100000);
        players[i].random.seed(options.seed * 1000 + i);
    }
    std::atomic<bool> killing{false};
    const WebStorm storm(options.server, dir / "chain.pem", push_prefix(options), killing);
    const auto collect_problems = [&] {
        for (auto& player : players) {
            for (auto& problem : player.problems) {
                fail(std::move(problem));
            }
            player.problems.clear();
        }
    };

    {
        auto server = start_web_server(options, dir.path());
        if (!server->wait_for_out("(HTTPS)\n", kStartWait)) {
            fail(fmt::format("the server did not start with its website: {}{}", server->out(), server->err()));
            return report;
        }
        std::vector<std::thread> threads;
        for (auto& player : players) {
            threads.emplace_back([&] { storm.sign_up(player); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        server->kill_now(SIGKILL);
        collect_problems();
        const std::string accounts = read_file(dir / "accounts.txt");
        for (auto& player : players) {
            const auto at = accounts.find(player.name + " ");
            const auto id = at == std::string::npos
                                ? std::nullopt
                                : number(pieces(std::string_view(accounts).substr(at), ' ')[1], UserId::kMax);
            if (!id) {
                fail(fmt::format("the player {} is not in the accounts file", player.name));
                return report;
            }
            player.id = static_cast<std::uint32_t>(*id);
            report.accounts += 1;
        }
        if (report.failures > 0) {
            return report;
        }
    }

    for (int trial = 0; trial <= options.trials; ++trial) {
        if (options.after_kill) {
            options.after_kill(dir.path(), trial);
        }
        const auto disk = read_web_files(dir.path());
        if (!disk) {
            fail(fmt::format("after trial {}: {}", trial, disk.error()));
            break;
        }
        // Counted once: taken away, so that a later trial without a snapshot does not count it
        // again.
        if (std::filesystem::remove(dir / "web-sessions.tmp")) {
            ++report.token_snapshots_cut;
        }
        report.token_journals_unemptied += disk->sessions_already_held > 0 ? 1 : 0;
        const std::uint32_t lowest = players.front().id;
        for (const auto& [user, digests] : disk->sessions) {
            if (std::ranges::none_of(players, [&](const WebPlayer& p) { return p.id == user; })) {
                fail(fmt::format("after trial {}: sessions of user {}, who is no player (lowest {})", trial, user,
                                 lowest));
            }
        }
        for (const auto& [user, push] : disk->push) {
            if (std::ranges::none_of(players, [&](const WebPlayer& p) { return p.id == user; })) {
                fail(fmt::format("after trial {}: push subscriptions of user {}, who is no player", trial, user));
            }
        }
        const auto hashes = password_hashes(read_file(dir / "accounts.txt"));
        for (auto& player : players) {
            const auto hash = hashes.find(player.name);
            check_player(player, *disk, hash == hashes.end() ? "" : hash->second, report, [&](std::string what) {
                fail(fmt::format("after trial {}: {}", trial, what));
            });
        }
        auto server = start_web_server(options, dir.path());
        if (!server->wait_for_out("(HTTPS)\n", kStartWait)) {
            fail(fmt::format("the server did not start again after trial {}: {}{}", trial, server->out(),
                             server->err()));
            break;
        }
        const std::string out = server->out();
        if (start_up_count(out, " web sessions loaded from") != disk->session_lines ||
            start_up_count(out, " recovery codes loaded from") != disk->codes.size() ||
            start_up_count(out, " push subscriptions loaded from") != disk->subscription_lines) {
            fail(fmt::format("after trial {}: the server loaded other counts than the files hold ({} sessions, {} "
                             "codes, {} push subscriptions): {}",
                             trial, disk->session_lines, disk->codes.size(), disk->subscription_lines, out));
        }
        if (trial == options.trials) {
            server->kill_now(SIGKILL);
            break;  // the last start only shows that the files load
        }
        killing = false;
        std::vector<std::thread> threads;
        for (auto& player : players) {
            threads.emplace_back([&] { storm.run(player); });
        }
        const auto length = std::uniform_int_distribution<long>(options.storm_min.count(), options.storm_max.count())(random);
        std::this_thread::sleep_for(milliseconds(length));
        killing = true;
        server->kill_now(SIGKILL);
        for (auto& thread : threads) {
            thread.join();
        }
        if (pushed(*server)) {
            fail(fmt::format("trial {}: the server tried a push: {}{}", trial, server->out(), server->err()));
        }
        for (auto& player : players) {
            report.session_changes += player.sessions_confirmed;
            report.recovery_codes += player.codes_confirmed;
            report.refused += player.refused_confirmed;
            report.resets += player.resets_confirmed;
            report.push_changes += player.push_confirmed;
            report.oldest_browsers_dropped += player.oldest_dropped;
            report.limited += player.limited_confirmed;
            report.cut_off += player.cut_off ? 1 : 0;
            player.sessions_confirmed = player.codes_confirmed = player.refused_confirmed = player.resets_confirmed = 0;
            player.push_confirmed = player.oldest_dropped = player.limited_confirmed = 0;
        }
        collect_problems();
        ++report.trials;
        if (report.trials % 100 == 0) {
            report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
            if (options.progress) {
                options.progress(web_summary(report));
            }
        }
    }
    report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
    return report;
}

std::string web_summary(const CrashStormReport& report) {
    return fmt::format(
        "trials {} failures {} | confirmed: session changes {} recovery codes {} resets {} push changes {} ({} "
        "dropped the oldest browser) refused changes {} ({} by the action limit) | cut off {} ({} found done) | "
        "session snapshot kills: in the write {}, before the journal's emptying {} | {:.1f} s",
        report.trials, report.failures, report.session_changes, report.recovery_codes, report.resets,
        report.push_changes, report.oldest_browsers_dropped, report.refused, report.limited,
        report.cut_off, report.cut_off_done, report.token_snapshots_cut, report.token_journals_unemptied,
        static_cast<double>(report.elapsed.count()) / 1000.0);
}

}  // namespace testing_support
