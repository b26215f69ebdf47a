// The web crash storm (see crash_storm.hpp): players log in and out, log out everywhere and make
// new recovery codes on the website over HTTPS while the server is killed; the web-session and
// recovery-code files are then read by the checker below, in the formats the server must write.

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
const std::filesystem::path kCodesFile = "recovery-codes.txt";
// What the server writes: sessions valid for 14 days. The storm keeps each player below the
// eight sessions a player may hold, so that none is ever pushed out.
constexpr std::uint64_t kSessionLifetime = 1209600;
// next_change turns to logging out everywhere at this count, leaving room for a login that a kill
// cuts off and the files still hold.
constexpr std::size_t kMostSessions = 6;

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

// What the two files hold, filled by read_sessions and read_codes with copies, so that it outlives
// the text they read. session_lines is compared with the number the server prints when it loads
// the file.
struct WebOnDisk {
    std::map<std::uint32_t, std::set<std::string>> sessions;  // user, digests
    std::size_t session_lines = 0;
    std::map<std::uint32_t, std::string> codes;  // user, digest
};

// "DIGEST USER EXPIRY" sorted by digest, an expiry at most 14 days ahead and not past.
std::expected<void, std::string> read_sessions(const std::string& text, std::uint64_t now, WebOnDisk& disk) {
    auto lines = file_lines(text);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    std::string_view previous;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        const auto fields = pieces((*lines)[n], ' ');
        // The field count is tested before an index is used; a wrong count leaves user empty, and
        // the test below then refuses the line.
        const auto user = fields.size() == 3 ? number(fields[1], UserId::kMax) : std::nullopt;
        const auto expiry = fields.size() == 3 ? number(fields[2], UINT64_MAX) : std::nullopt;
        // Strictly ascending order also refuses a digest that stands twice. The first line passes
        // it because the empty previous sorts before a digest.
        if (!user || *user == 0 || !expiry || !lower_hex64(fields[0]) || fields[0] <= previous) {
            return std::unexpected(fmt::format("line {}: not DIGEST USER EXPIRY after the line before", n + 1));
        }
        // With now 1000 an expiry from 1001 to 1210660 passes: the 60 seconds are slack over the
        // 14 days.
        if (*expiry <= now || *expiry > now + kSessionLifetime + 60) {
            return std::unexpected(fmt::format("line {}: expiry {} is not within 14 days of {}", n + 1, *expiry, now));
        }
        previous = fields[0];
        disk.sessions[static_cast<std::uint32_t>(*user)].insert(std::string(fields[0]));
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

std::expected<WebOnDisk, std::string> read_web_files(const std::filesystem::path& dir) {
    WebOnDisk disk;
    for (const auto& file : {kSessionsFile, kCodesFile}) {
        struct stat info {};
        // A file that is not there passes: stat fails and its mode is not looked at. The mask
        // keeps the nine permission bits.
        if (::stat((dir / file).c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) {
            return std::unexpected(fmt::format("{} has mode {:o}, not 600", file.string(), info.st_mode & 0777));
        }
    }
    if (auto read = read_sessions(read_file(dir / kSessionsFile), unix_now(), disk); !read) {
        return std::unexpected(fmt::format("{}: {}", kSessionsFile.string(), read.error()));
    }
    if (auto read = read_codes(read_file(dir / kCodesFile), disk); !read) {
        return std::unexpected(fmt::format("{}: {}", kCodesFile.string(), read.error()));
    }
    return disk;
}

// ---------------------------------------------------------------------------------------------
// The players

enum class WebChange { Login, Logout, Everywhere, NewCode, Reset, WrongLogin, WrongNewCode, WrongReset };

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
    }
    return "?";
}

// One player's expected state and its random source. During a storm one thread works on it; the
// main thread touches it before the threads start and after they are joined, so it needs no lock.
// sessions may hold digests that held lacks, since a login cut off by the kill can leave a session
// whose cookie did not arrive; each key of held is in sessions.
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
    std::mt19937_64 random;

    // One trial's outcome.
    std::optional<WebChange> cut_off;  // the change the kill cut off
    // Set before a logout is sent and cleared once it is confirmed or the files have been checked;
    // check_player relies on it when cut_off is Logout.
    std::optional<std::string> cut_off_session;  // the session a cut-off logout ended
    std::uint64_t sessions_confirmed = 0;
    std::uint64_t codes_confirmed = 0;
    std::uint64_t refused_confirmed = 0;
    std::uint64_t resets_confirmed = 0;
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
    // Compares the files with what was confirmed in three parts: sessions, code and password. A
    // difference is accepted where the cut-off change explains it and otherwise fails. done is set
    // when a part shows that the change took effect, and is counted once per player even if
    // several parts show it.
    const auto found_sessions = disk.sessions.contains(player.id) ? disk.sessions.at(player.id) : std::set<std::string>{};
    const auto found_code = disk.codes.contains(player.id) ? std::optional(disk.codes.at(player.id)) : std::nullopt;
    std::set<std::string> extra;
    // Confirmed {a, b} against {b, c} in the file gives extra {c} and missing {a}. Sets are
    // sorted, as set_difference needs.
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
        // missing is the one session the request named; another one gone would be a failure.
        sessions_fit = done = true;
    } else if (cut == WebChange::Everywhere && found_sessions.empty() && !player.sessions.empty()) {
        // A partly emptied set matches no case and fails: the sessions must go together or stay
        // together.
        sessions_fit = done = true;
    } else if (cut == WebChange::Reset && missing.size() == player.sessions.size() && extra.size() <= 1 &&
               !(extra.empty() && missing.empty())) {
        // With confirmed {a, b} the file may hold nothing or one new digest; {a} or {a, c} would
        // fail. The last test keeps an unchanged, empty set from counting as done.
        sessions_fit = done = true;  // every session ended, perhaps the new one started
    }
    if (!sessions_fit) {
        fail(fmt::format("player {} (user {}): the session file holds {} sessions not made and lacks {} confirmed "
                         "ones (cut off: {})",
                         player.name, player.id, extra.size(), missing.size(), cut ? change_name(*cut) : "nothing"));
    }
    // Compares the optionals, so no code against no code is equal. A code that has disappeared
    // fails even after a cut-off change, since found_code must hold one.
    if (found_code != player.code) {
        if ((cut == WebChange::NewCode || cut == WebChange::Reset) && found_code) {
            done = true;  // the new code, never shown
        } else {
            fail(fmt::format("player {} (user {}): the recovery-code file holds {} where {} was confirmed (cut off: "
                             "{})",
                             player.name, player.id, found_code ? "another code" : "no code",
                             player.code ? "a code" : "none", cut ? change_name(*cut) : "nothing"));
        }
    }
    // Argon2 is slow by design, and the password changes through resets alone, so other trials
    // skip the check.
    if (player.check_password || cut == WebChange::Reset) {
        // After a cut-off reset either password may be the stored one. The old one is tried first;
        // when the new one fits, the player goes on with it, or its later logins would be refused.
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
    if (done) {
        ++report.cut_off_done;
    }
    // Adopt what the files say.
    if (found_code != player.code) {
        // The new code is known by its digest alone, so Reset is not chosen until another code has
        // been shown.
        player.shown_code.clear();
    }
    // Must come after the comparisons above. Whatever was reported, the next trial starts from the
    // file, so one difference is not reported again after each later kill.
    player.sessions = found_sessions;
    std::erase_if(player.held, [&](const auto& entry) { return !found_sessions.contains(entry.first); });
    player.code = found_code;
    player.cut_off.reset();
    player.cut_off_session.reset();
}

// Acts as the browser of the players. The object holds nothing that changes but the reference to
// killing_, which the caller flips, so the threads share one const WebStorm while each has its own
// WebPlayer and WebClient.
class WebStorm {
public:
    WebStorm(IpAddress server, std::filesystem::path ca, std::atomic<bool>& killing)
        : server_(server), ca_(std::move(ca)), killing_(killing) {}

    // Signs the player up through the website: its first session and code are confirmed.
    void sign_up(WebPlayer& player) const {
        WebClient client(server_, player.from, ca_);
        const auto page = client.request("/signup", "", std::nullopt);
        const auto anon = page.cookie("__Host-anon");
        if (!page.answered || !anon) {
            player.problems.push_back(fmt::format("the sign-up page for {} did not come: {}", player.name, page.status));
            return;
        }
        // Values go into the form without escaping, so names and passwords must keep to characters
        // that need none, as web0racer and stormpw0x42 do.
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
    }

    // Changes until the kill (or a failure) stops the player.
    void run(WebPlayer& player) const {
        WebClient client(server_, player.from, ca_);
        bool wrong_tried = false;
        // killing_ is looked at between changes; a change already begun ends through apply, which
        // returns false when no answer came. A storm stopped between changes leaves cut_off empty,
        // and then the files must match exactly.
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
        // Comes first because without a cookie the changes made while logged in are impossible,
        // and apply would pick from an empty map.
        if (player.held.empty()) {
            return WebChange::Login;
        }
        if (player.sessions.size() >= kMostSessions) {
            return WebChange::Everywhere;
        }
        // Of the 20 rolls, 0 is a wrong change (a login once one was tried), 1 to 7 log in, 8 to
        // 12 log out, 13 and 14 log out everywhere, 15 to 17 make a code, and 18 and 19 reset the
        // password, or make a code when the present one was not shown.
        const std::size_t roll = player.pick(20);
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
        if (roll >= 18 && !player.shown_code.empty()) {
            return WebChange::Reset;
        }
        return WebChange::NewCode;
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
            const auto page = client.request("/account", cookies, std::nullopt);
            // The nullopt is there because the page alone makes no change, so a kill here leaves
            // nothing in doubt.
            if (!came(page, player, std::nullopt)) {
                return false;
            }
            csrf = csrf_of(page.body);
            if (page.status != 200 || csrf.empty()) {
                player.problems.push_back(fmt::format("player {}: a confirmed session was not taken by /account ({})",
                                                      player.name, page.status));
                return false;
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
        // The player's two passwords are one ending in a digit and the same with "r" added, as
        // "stormpw0x42" and "stormpw0x42r", between which resets switch by adding or removing the
        // "r". This one ends in "x" and so equals neither.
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
                // Kept before the request goes out, for check_player if the kill cuts it off and
                // for settle if it is confirmed.
                player.reset_password = next_password;
                break;
            case WebChange::NewCode:
            case WebChange::WrongNewCode:
                path = "/account/recovery";
                form = fmt::format("current={}&csrf={}", change == WebChange::NewCode ? player.password : wrong, csrf);
                break;
        }
        if (change == WebChange::Logout) {
            player.cut_off_session = digest;
        }
        // A refused change must leave nothing even when the kill cuts it off: it is not in doubt.
        const bool refused = change == WebChange::WrongLogin || change == WebChange::WrongNewCode ||
                             change == WebChange::WrongReset;
        const auto answer = client.request(path, cookies, form);
        if (!came(answer, player, refused ? std::nullopt : std::optional(change))) {
            return false;
        }
        return settle(player, change, digest, answer);
    }

    // What a confirmed change leaves for the checks.
    static bool settle(WebPlayer& player, WebChange change, const std::string& digest, const WebAnswer& answer) {
        // Returns false so that the cases can return it and stop the player; the text becomes a
        // failure in collect_problems.
        const auto problem = [&](std::string_view what) {
            player.problems.push_back(fmt::format("player {}: {} answered {} {}: {}", player.name, change_name(change),
                                                  answer.status, answer.header("location").value_or(""), what));
            return false;
        };
        const auto token = answer.cookie("__Host-session");
        switch (change) {
            case WebChange::Login: {
                // Success is a 303 with a new token. The length is tested before session_digest,
                // which takes shorter tokens without complaint.
                if (answer.status != 303 || !token || token->size() != 64) {
                    return problem("no session");
                }
                const auto made = session_digest(*token);
                player.sessions.insert(made);
                player.held.emplace(made, *token);
                ++player.sessions_confirmed;
                return true;
            }
            case WebChange::Logout:
            case WebChange::Everywhere: {
                const std::string_view to = change == WebChange::Logout ? "/login?m=logged-out" : "/login?m=everywhere";
                // The target tells the two logouts apart, and a 303 to another page is reported.
                // header gives an optional, so an absent location differs from to as well.
                if (answer.status != 303 || answer.header("location") != to) {
                    return problem("not logged out");
                }
                if (change == WebChange::Logout) {
                    player.sessions.erase(digest);
                    player.held.erase(digest);
                } else {
                    // Also drops sessions whose cookie is not held: the file must no longer hold
                    // them either.
                    player.sessions.clear();
                    player.held.clear();
                }
                player.cut_off_session.reset();
                ++player.sessions_confirmed;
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
                // A reset ends the earlier sessions, so the new one stands alone. It counts as a
                // reset, a new code and a session change.
                player.sessions = {made};
                player.held = {{made, *token}};
                player.code = code_digest(*code);
                player.shown_code = *code;
                player.password = player.reset_password;
                player.check_password = true;
                ++player.resets_confirmed;
                ++player.codes_confirmed;
                ++player.sessions_confirmed;
                return true;
            }
            case WebChange::WrongLogin:
            case WebChange::WrongNewCode:
            case WebChange::WrongReset:
                // Signs of success are a session cookie with a value, a recovery code or a
                // redirect; an empty cookie value merely clears it. The counter rises just for an
                // answer without these.
                if ((token && !token->empty()) || recovery_code_of(answer.body) || answer.status == 303) {
                    return problem("a wrong password was taken");
                }
                ++player.refused_confirmed;
                return true;
        }
        return true;
    }

    IpAddress server_;
    std::filesystem::path ca_;
    std::atomic<bool>& killing_;
};

// The certificate names are the ones run_web_crash_storm makes in the directory, and the origin
// uses the same host constant as WebClient's Origin header.
std::unique_ptr<ServerProcess> start_web_server(const CrashStormOptions& options, const std::filesystem::path& dir) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"serve", "--bind", options.server.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                                 "key.pem", "--web-origin", fmt::format("https://{}", kHost), "--web-redirect-port",
                                 "0"},
        dir);
}

}  // namespace

// Signs the players up, kills the server, and then repeats: check the files, start the server on
// them, let the players work, kill it. With trials 3 the loop runs for trial 0 to 3: four checks
// and four starts, but three storms. Failures are collected in the report; those that leave
// nothing to go on with end the run early.
CrashStormReport run_web_crash_storm(const CrashStormOptions& options) {
    CrashStormReport report;
    const auto fail = [&](std::string what) { add_failure(report, options.progress, std::move(what)); };
    // At least one thread is needed too, as players.front() below must exist.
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
        // Distinct seeds per player: with seed 7 they are 7000, 7001 and so on, clear of those of
        // seed 8 while there are at most 1000 players.
        players[i].random.seed(options.seed * 1000 + i);
    }
    std::atomic<bool> killing{false};
    const WebStorm storm(options.server, dir / "chain.pem", killing);
    // Runs after the threads are joined, since they append to problems without a lock.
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
        // The kill comes straight after the confirmed sign-ups, so trial 0 checks that these
        // survived it.
        server->kill_now(SIGKILL);
        collect_problems();
        const std::string accounts = read_file(dir / "accounts.txt");
        for (auto& player : players) {
            // The space after the name makes it match to its end, and ensures that pieces gives a
            // second field, the user id.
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
        // A player not fully signed up has no confirmed state to compare the files with.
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
        const std::uint32_t lowest = players.front().id;
        // Sessions must belong to a player; check_player looks at its own player's entry and would
        // miss others.
        for (const auto& [user, digests] : disk->sessions) {
            if (std::ranges::none_of(players, [&](const WebPlayer& p) { return p.id == user; })) {
                fail(fmt::format("after trial {}: sessions of user {}, who is no player (lowest {})", trial, user,
                                 lowest));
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
        // The server must load as many entries as the strict reading found: fewer would mean that
        // it dropped some, more that it read something else.
        if (start_up_count(out, " web sessions loaded from") != disk->session_lines ||
            start_up_count(out, " recovery codes loaded from") != disk->codes.size()) {
            fail(fmt::format("after trial {}: the server loaded other counts than the files hold ({} sessions, {} "
                             "codes): {}",
                             trial, disk->session_lines, disk->codes.size(), out));
        }
        if (trial == options.trials) {
            server->kill_now(SIGKILL);
            break;  // the last start only shows that the files load
        }
        // Cleared before the threads start, or run would return without a change.
        killing = false;
        std::vector<std::thread> threads;
        for (auto& player : players) {
            threads.emplace_back([&] { storm.run(player); });
        }
        // storm_min must not be above storm_max. The length comes from the seeded generator, so a
        // seed gives the same lengths again.
        const auto length = std::uniform_int_distribution<long>(options.storm_min.count(), options.storm_max.count())(random);
        std::this_thread::sleep_for(milliseconds(length));
        // Order matters: with the kill first, a player could lose its answer while killing is
        // still false, and came would report a problem.
        killing = true;
        server->kill_now(SIGKILL);
        for (auto& thread : threads) {
            thread.join();
        }
        for (auto& player : players) {
            report.session_changes += player.sessions_confirmed;
            report.recovery_codes += player.codes_confirmed;
            report.refused += player.refused_confirmed;
            report.resets += player.resets_confirmed;
            // Counted before the next trial's check_player clears cut_off.
            report.cut_off += player.cut_off ? 1 : 0;
            player.sessions_confirmed = player.codes_confirmed = player.refused_confirmed = player.resets_confirmed = 0;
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
    // An elapsed time of 12345 ms prints as 12.3 s. The number found done is a part of the cut-off
    // one, because done needs a cut-off change in check_player.
    return fmt::format(
        "trials {} failures {} | confirmed: session changes {} recovery codes {} resets {} refused changes {} | cut "
        "off {} ({} found done) | {:.1f} s",
        report.trials, report.failures, report.session_changes, report.recovery_codes, report.resets, report.refused,
        report.cut_off, report.cut_off_done, static_cast<double>(report.elapsed.count()) / 1000.0);
}

}  // namespace testing_support
