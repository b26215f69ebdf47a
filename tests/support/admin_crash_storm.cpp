// The admin crash storm (see crash_storm.hpp): the operator bans and deletes players over the
// control socket, with the built binary's `admin` command, while players are made on the
// website and in the lobby and bystanders log in and change friends, and the server is killed.
// After each restart every player must be wholly there or wholly gone in every file.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "client/lobby_client.hpp"
#include "support/browser_push.hpp"
#include "support/crash_storm.hpp"
#include "support/process.hpp"
#include "support/token_store_files.hpp"
#include "support/tunnel_proxy.hpp"
#include "support/web_client.hpp"
#include "testing/test_certificates.hpp"

namespace testing_support {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds the failure texts kept in the report; the failure count itself goes on past it.
constexpr std::size_t kFailuresKept = 20;
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr std::uint16_t kLobbyPort = 10901;
constexpr std::uint16_t kTunnelPort = 21841;
// One name serves for the certificate, the web origin and the proxy's TLS options. They have to
// agree, or the TLS clients would refuse the server.
constexpr std::string_view kHost = kWebHost;
// Sign-ups allowed per address in the life of one server process.
constexpr int kSignUpsPerAddress = 3;

// The files a player's records live in, with the fields that name a user. The two token
// stores are read as they hold their entries: the journal replayed over the snapshot.
struct UserFields {
    std::string_view file;
    // Word positions in a line split at spaces, counted from 0. A friends.txt line "friend 2 9"
    // names users in words 1 and 2, a bans.txt line in word 0.
    std::vector<std::size_t> fields;
    bool token_store = false;
};
// Files::read loads what is listed here and naming searches it, so a new file with user records
// must be added for leftovers of a deleted player to be noticed in it.
const UserFields kUserFiles[] = {
    {"accounts.txt", {1}},
    {"login-tokens.txt", {1}, true},
    {"friends.txt", {1, 2}},
    {"bans.txt", {0}},
    {"web-sessions.txt", {1}, true},
    {"recovery-codes.txt", {0}},
    {"push-subscriptions.txt", {1}},
};

// Splits at every single space and keeps empty words, so positions stay true to the file: "a  b"
// gives "a", "" and "b", and an empty line gives one empty word.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    for (;;) {
        const auto end = line.find(' ');
        words.emplace_back(line.substr(0, end));
        if (end == std::string_view::npos) {
            return words;
        }
        line.remove_prefix(end + 1);
    }
}

// A closing newline adds no empty line, while a last line without one is still returned. So
// "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of_text(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Every state file, read once after a restart.
struct Files {
    std::map<std::string, std::vector<std::vector<std::string>>> lines;  // file: its lines' words
    // The main loop reports these as failures. Reading goes on after one, so a single bad store
    // does not hide what the other files hold.
    std::vector<std::string> unreadable;  // token stores that the strict reader refused, and why

    // Brings plain files and token stores into one form, lists of words, so that the checks need
    // not know which kind a file is. A file without lines gets no entry in the map.
    static Files read(const std::filesystem::path& dir) {
        Files files;
        for (const auto& [file, fields, token_store] : kUserFiles) {
            std::string text;
            if (!token_store) {
                text = read_file(dir / file);
            } else if (const auto tokens = read_token_store(dir / file); !tokens) {
                files.unreadable.push_back(tokens.error());
            } else {
                for (const auto& [digest, token] : *tokens) {
                    // Written with the user as the second word, which is the position 1 that
                    // kUserFiles gives for both token stores.
                    text += fmt::format("{} {} {}\n", digest, token.user, token.expiry);
                }
            }
            for (const auto& line : lines_of_text(text)) {
                files.lines[std::string(file)].push_back(split_words(line));
            }
        }
        // The ledger is read apart from kUserFiles on purpose: a deleted ID has to stay in it, and
        // naming would otherwise report that line as a leftover.
        for (const auto& line : lines_of_text(read_file(dir / "user-ids.txt"))) {
            files.lines["user-ids.txt"].push_back(split_words(line));
        }
        return files;
    }

    // The lines of every file that name the user in a user field, or in a companion link.
    std::vector<std::string> naming(std::uint32_t id) const {
        const std::string number = std::to_string(id);
        std::vector<std::string> found;
        for (const auto& [file, fields, token_store] : kUserFiles) {
            const auto it = lines.find(std::string(file));
            if (it == lines.end()) {
                continue;
            }
            for (const auto& words : it->second) {
                // Short lines are skipped by the bounds test, not read past their end. The slash
                // closing the companion prefix keeps user 7 from matching "companion=71/".
                const bool names = std::ranges::any_of(fields, [&](std::size_t f) {
                    return f < words.size() && words[f] == number;
                }) || (file == "accounts.txt" && words.size() == 4 && words[3].starts_with("companion=" + number + "/"));
                if (names) {
                    found.push_back(fmt::format("{}: {}", file, fmt::join(words, " ")));
                }
            }
        }
        return found;
    }

    // Compares whole words from the start of a line and ignores what follows them. The prefix
    // {"friend", "2", "9"} matches "friend 2 9" and any longer line that begins so, but not
    // "friend 2 91".
    bool has(std::string_view file, const std::vector<std::string>& prefix) const {
        const auto it = lines.find(std::string(file));
        return it != lines.end() && std::ranges::any_of(it->second, [&](const auto& words) {
                   return words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
               });
    }
    // Gives the first line whose word at that position equals the value, or null. The pointer
    // leads into this object, so it must not outlive the Files it came from.
    const std::vector<std::string>* line_of(std::string_view file, std::size_t field, std::string_view value) const {
        const auto it = lines.find(std::string(file));
        if (it == lines.end()) {
            return nullptr;
        }
        for (const auto& words : it->second) {
            if (field < words.size() && words[field] == value) {
                return &words;
            }
        }
        return nullptr;
    }
    // Empty when the name has no account line or the line has no second word. A second word that
    // does not begin with a number makes std::stoul throw.
    std::optional<std::uint32_t> id_of(std::string_view name) const {
        const auto* line = line_of("accounts.txt", 0, name);
        return line && line->size() >= 2 ? std::optional(static_cast<std::uint32_t>(std::stoul((*line)[1])))
                                         : std::nullopt;
    }
    bool deleted(std::uint32_t id) const { return has("user-ids.txt", {"deleted", std::to_string(id)}); }
};

// The ban a confirmed `admin ban` made: its length in seconds, none for a ban with no end.
using BanLength = std::optional<std::uint64_t>;

// What the test expects the files to hold for one player. make_victim fills in the records, the
// operator thread notes its changes, and the checks after the next restart compare all of it with
// the files.
struct Victim {
    std::string name;
    std::string password;
    std::uint32_t id = 0;
    // What was confirmed in the making.
    std::set<std::string> tokens;  // login-token digests
    std::string session;           // web-session digest
    std::string code;              // recovery-code digest
    std::string subscription;      // the "sub" line's endpoint
    std::uint32_t friend_id = 0, blocked_id = 0, requester_id = 0;
    // The operator's changes.
    std::optional<BanLength> ban;            // the last confirmed ban
    // Two optionals are nested here and in the ban above: the outer one empty means no ban, the
    // inner one empty means a ban with no end. Testing only the outer one does not tell the
    // length.
    std::optional<BanLength> ban_in_doubt;   // a ban whose answer the kill cut off
    // Set when the kill came before the answer to a deletion. After the restart the player may
    // then be there or gone, and both are accepted if the ledger agrees.
    bool delete_in_doubt = false;
    bool logged_in_after_restart = false;
};

// The operator's actions, as `admin --json` reports them.
struct AdminOutcome {
    bool ok = false;
    // True when the command printed a JSON object, whatever that object says.
    bool answered = false;
    std::string text;
};

// The clients' side of the storm: it starts servers, signs players up, logs them in and runs admin
// commands. Its methods are const and make their own connections or processes, since the storm's
// threads share one object.
class AdminStorm {
public:
    // The game's connections go through the TLS tunnel, by a proxy that lives through every
    // restart (it opens the tunnel for each connection); the server sees them all from the
    // second client address.
    AdminStorm(const CrashStormOptions& options, std::filesystem::path dir, std::atomic<bool>& killing)
        : options_(options), dir_(std::move(dir)), killing_(killing),
          push_prefix_(fmt::format("http://{}:9/push/", options.server)),
          proxy_(SocketAddress{options.server, kTunnelPort}, kLobbyPort, options.clients[0], options.clients[1],
                 game_client::TlsOptions{std::string(kHost), dir_ / "chain.pem"}) {}

    // Every start uses the same directory, so each server takes up the state the killed one left.
    // The process is returned at once; the caller has to wait for the "(HTTPS)" line before using
    // it.
    std::unique_ptr<ServerProcess> start() const {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--bind", options_.server.to_string(), "--tls-cert", "chain.pem",
                                     "--tls-key", "key.pem", "--web-origin", fmt::format("https://{}", kHost),
                                     "--web-redirect-port", "0", "--push-test-endpoint", push_prefix_},
            dir_);
    }

    std::optional<LobbyClient> lobby(const IpAddress& from) const {
        // Connects to the proxy and not to the server, so callers need not care that the server
        // was replaced between two trials.
        auto client = LobbyClient::connect(proxy_.address(), from, milliseconds(0));
        if (!client) {
            return std::nullopt;
        }
        return std::move(*client);
    }

    // A lobby connection logged in by password with its persona picked; the token's digest.
    std::optional<std::pair<LobbyClient, std::string>> enter(const IpAddress& from, const std::string& name,
                                                             const std::string& password) const {
        auto client = lobby(from);
        if (!client || !client->handshake()) {
            return std::nullopt;
        }
        // The reply must carry both a zero code and a TOKEN field, and the persona pick must
        // succeed, before the login counts. A caller thus never records a token from a
        // half-finished login.
        const auto reply = client->log_in(name, password);
        const auto token = reply ? field_of(*reply, "TOKEN") : std::nullopt;
        if (!reply || !reply->code.is_zero() || !token || !client->pick_persona(name)) {
            return std::nullopt;
        }
        // The digest is returned in place of the token because login-tokens.txt is checked by
        // digest.
        return std::pair{std::move(*client), session_digest(*token)};
    }

    // A sign-up on the website: the session's token and the recovery code shown, or what went wrong.
    std::expected<std::pair<std::string, std::string>, std::string> web_sign_up(WebClient& client,
                                                                                const std::string& name,
                                                                                const std::string& password) const {
        // The first request has no body and only fetches the anonymous cookie and the form's CSRF
        // value. The sign-up has to send both back, so the two requests cannot be swapped or
        // merged.
        const auto page = client.request("/signup", "", std::nullopt);
        const auto anon = page.cookie("__Host-anon");
        if (!page.answered || !anon) {
            return std::unexpected(fmt::format("no sign-up page ({})", page.status));
        }
        // Names and passwords go into the form without URL encoding. That works because the storm
        // makes them of letters and digits only, such as "vic12"; other characters would need
        // encoding first.
        const auto answer = client.request(
            "/signup", "__Host-anon=" + *anon,
            fmt::format("name={}&password={}&confirm={}&csrf={}", name, password, password, csrf_of(page.body)));
        const auto token = answer.cookie("__Host-session");
        const auto code = recovery_code_of(answer.body);
        // Status 200 alone is not enough: without the session cookie and the recovery code there
        // would be nothing to look for in the files later.
        if (!answer.answered || answer.status != 200 || !token || !code) {
            return std::unexpected(fmt::format("sign-up answered {}: {}", answer.status, answer.body.substr(0, 200)));
        }
        return std::pair{*token, *code};
    }

    // Runs the built binary to its end, for at most 15 seconds, in the server's own directory. It
    // blocks the calling thread, so the operator makes one change at a time.
    AdminOutcome admin(const std::vector<std::string>& words) const {
        std::vector<std::string> args{"admin", "--json"};
        args.insert(args.end(), words.begin(), words.end());
        ServerProcess command(args, dir_);
        const auto outcome = command.wait(std::chrono::seconds(15));
        // Parsing with exceptions turned off gives a discarded value for cut-off or empty output,
        // which is not an object and so counts as no answer.
        const auto answer = nlohmann::json::parse(outcome.out, nullptr, false);
        AdminOutcome result;
        result.answered = answer.is_object();
        // The order of the tests matters: value() throws on JSON that is not an object, so
        // answered has to be checked before it. Success needs the exit status and the answer to
        // agree.
        result.ok = outcome.status == 0 && result.answered && answer.value("ok", false);
        result.text = fmt::format("status {}: {}{}", outcome.status, outcome.out, outcome.err);
        return result;
    }

    // Signs a player up on the website (a session and a recovery code), subscribes a browser,
    // logs in to the lobby (a token) and makes a friend, a block and a request with the
    // bystanders. False when the kill (or a fault) cut it short.
    bool make_victim(Victim& victim, const IpAddress& from, std::vector<LobbyClient>& bystanders,
                     const std::vector<std::pair<std::string, std::uint32_t>>& bystander_names,
                     std::vector<std::string>& problems) const {
        // Once the kill has begun, a failed step is what the storm wants and is not reported.
        // Before that it is a real problem. It returns false either way, so each step can end with
        // it.
        const auto fault = [&](std::string what) {
            if (!killing_) {
                problems.push_back(fmt::format("making {}: {}", victim.name, what));
            }
            return false;
        };
        WebClient client(options_.server, from, dir_ / "chain.pem");
        const auto signed_up = web_sign_up(client, victim.name, victim.password);
        if (!signed_up) {
            return fault(signed_up.error());
        }
        const auto& [token, code] = *signed_up;
        victim.session = session_digest(token);
        victim.code = code_digest(code);
        // The website does not tell the ID, so it is read from the file of the running server.
        // This also checks that an answered sign-up is already in accounts.txt.
        const auto id = Files::read(dir_).id_of(victim.name);
        if (!id) {
            return fault("signed up but not in accounts.txt");
        }
        victim.id = *id;

        const std::string cookies = "__Host-session=" + token;
        // The page is fetched for its CSRF value, which the subscription form must carry together
        // with the session cookie.
        const auto notifications = client.request("/notifications", cookies, std::nullopt);
        const auto keys = new_browser_keys();
        if (notifications.status != 200 || !keys) {
            return fault(fmt::format("no notifications page ({})", notifications.status));
        }
        // The player's name makes the endpoint unique, so the "sub" line can later be tied to this
        // one player.
        const std::string endpoint = fmt::format("{}{}", push_prefix_, victim.name);
        const auto subscribed = client.request("/notifications/subscribe", cookies,
                                               subscribe_form(csrf_of(notifications.body), endpoint, *keys));
        if (subscribed.status != 204) {
            return fault(fmt::format("subscribing answered {}", subscribed.status));
        }
        victim.subscription = endpoint;

        auto entered = enter(from, victim.name, victim.password);
        if (!entered) {
            return fault("lobby login failed");
        }
        auto& [me, digest] = *entered;
        victim.tokens.insert(digest);
        // No reply at all and a reply with an error code are treated alike: the record is not
        // confirmed.
        const auto ok = [](const std::optional<Packet>& reply) { return reply && reply->code.is_zero(); };
        const Fields tag = Fields().with("TAG", "F");
        // A friendship takes two steps from two sides: the player asks, then bystander 0 accepts.
        // If the first fails, the second is not sent.
        if (!ok(me.request(Tag("fupd"), Fields(tag).with("ADD", bystander_names[0].first))) ||
            !ok(bystanders[0].request(Tag("fflu"), Fields(tag).with("ACPT", victim.name)))) {
            return fault("no friendship");
        }
        victim.friend_id = bystander_names[0].second;
        if (!ok(me.request(Tag("fflu"), Fields(tag).with("BLCK", bystander_names[1].first)))) {
            return fault("no block");
        }
        victim.blocked_id = bystander_names[1].second;
        // Bystander 2 asks and nobody answers, so the request itself remains as a record that must
        // survive restarts or vanish with the player.
        if (!ok(bystanders[2].request(Tag("fupd"), Fields(tag).with("ADD", victim.name)))) {
            return fault("no request");
        }
        // The IDs of the three bystanders are noted only after the matching reply, since the
        // checks demand a line for each of them.
        victim.requester_id = bystander_names[2].second;
        me.close();
        return true;
    }

    // Held by reference, like the killing flag below, so both have to outlive this object.
    const CrashStormOptions& options_;
    // Members are initialised in the order they are declared. The proxy's TLS options are built
    // from this path, so it has to stay above proxy_.
    std::filesystem::path dir_;
    std::atomic<bool>& killing_;
    std::string push_prefix_;
    TunnelProxy proxy_;
};

std::string ban_words(const BanLength& length) {
    return length ? fmt::format("for {} s", *length) : std::string("with no end");
}

// The operator's pick of a ban length: none, or one of a few that outlast any run.
struct BanChoice {
    std::optional<std::string> words;  // --for's value
    // Must say the same as the words beside it, because the check subtracts two times in bans.txt
    // and compares the result with this number. For "90m" that is 90 times 60, or 5400.
    BanLength seconds;
};
// The ban with no end is listed twice, so a uniform pick takes it in two cases of five.
const BanChoice kBanChoices[] = {
    {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, {"90m", 5400}, {"3h", 10800}, {"2d", 172800}};

}  // namespace

// Signs up the bystanders, then repeats one pass per trial: read what the kill left, restart,
// compare the files with the expected players, try some logins, let three threads loose and kill
// the server. What the threads had confirmed becomes the expectation of the next pass. Failed
// checks go into the report and end the run before another storm.
CrashStormReport run_admin_crash_storm(const CrashStormOptions& options) {
    CrashStormReport report;
    const auto fail = [&](std::string what) {
        ++report.failures;
        if (options.progress) {
            // Progress is told before the text is moved into the report, as it would be empty
            // afterwards.
            options.progress(fmt::format("FAILURE: {}", what));
        }
        if (report.failed.size() < kFailuresKept) {
            report.failed.push_back(std::move(what));
        }
    };
    // The first two addresses serve the bystanders and the proxy; players sign up from the third
    // onwards. With fewer, the maker's sign-up allowance would come to nothing.
    if (options.clients.size() < 3) {
        fail("the admin storm needs three client addresses at least");
        return report;
    }
    const auto began = SteadyClock::now();
    WebClient::global_init();
    // One directory for the whole run. It is declared before the servers, so it is removed after
    // the last of them has ended.
    TempDir dir;
    if (!make_certificate(dir / "chain.pem", dir / "key.pem", KeyKind::P256, kHost)) {
        fail("openssl did not make the test certificate");
        return report;
    }
    std::atomic<bool> killing{false};
    const AdminStorm storm(options, dir.path(), killing);
    // Drives the choices of the main thread and the seeds of the others. The same seed repeats the
    // choices, but not the timing between threads.
    std::mt19937_64 random(options.seed);
    // The bound must be above zero, as below - 1 would wrap round for an empty list. The callers
    // test for that first.
    const auto pick = [&](std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); };

    // The bystanders: three that befriend, are blocked by and ask each player, and two that
    // log in and change their friendship all the time.
    std::vector<std::pair<std::string, std::uint32_t>> bystanders;
    const std::string bystander_password = fmt::format("bystander{}", options.seed % 100000);
    {
        auto server = storm.start();
        if (!server->wait_for_out("(HTTPS)\n", kStartWait)) {
            fail(fmt::format("the server did not start: {}{}", server->out(), server->err()));
            return report;
        }
        for (int i = 0; i < 5; ++i) {
            const std::string name = fmt::format("by{}stander", i);
            // Spreads the five sign-ups over two addresses to keep within the allowance:
            // bystanders 0 to 2 come from the first, 3 and 4 from the second.
            WebClient client(options.server, options.clients[static_cast<std::size_t>(i / kSignUpsPerAddress)],
                             dir / "chain.pem");
            if (auto signed_up = storm.web_sign_up(client, name, bystander_password); !signed_up) {
                fail(fmt::format("the bystander {} could not sign up: {}", name, signed_up.error()));
                return report;
            }
            bystanders.emplace_back(name, 0);
        }
        // Even this first server is killed and not stopped in order, so an answered sign-up must
        // already be on disk.
        server->kill_now(SIGKILL);
        const auto files = Files::read(dir.path());
        for (auto& [name, id] : bystanders) {
            // A bystander missing here gets ID 0. The first pass then finds that the file does not
            // agree and reports it.
            id = files.id_of(name).value_or(0);
        }
    }

    std::vector<Victim> alive;
    std::vector<Victim> gone;
    // Holds every ID confirmed in the run, also those of deleted players, so that an ID handed out
    // a second time is noticed.
    std::set<std::uint32_t> ids_seen;
    for (const auto& [name, id] : bystanders) {
        ids_seen.insert(id);
    }
    // Runs on through all trials, so a name is not used twice even when its player was deleted or
    // cut off in the making.
    std::uint64_t next_victim = 0;

    // One pass more than there are trials: with 3 trials there are four passes and three storms,
    // and the last pass only checks what the third kill left.
    for (int trial = 0; trial <= options.trials; ++trial) {
        const auto fail_now = [&](std::string what) { fail(fmt::format("after trial {}: {}", trial, what)); };
        // What the kill left: a deletion is decided once the ledger records it.
        if (options.after_kill) {
            // The caller's hook sees the directory before the files are read and before any server
            // starts on it.
            options.after_kill(dir.path(), trial);
        }
        // This reading must come before the restart. Only here can it be seen whether the ledger
        // had recorded a deletion at the kill; start-up may change the files after that.
        const Files killed = Files::read(dir.path());
        auto server = storm.start();
        if (!server->wait_for_out("(HTTPS)\n", kStartWait)) {
            fail_now(fmt::format("the server did not start again: {}", server->err()));
            break;
        }
        // Read after the server has said it is listening, so what start-up put right is already
        // included.
        const Files files = Files::read(dir.path());
        // A store must be readable in both states: as the kill left it and after start-up has been
        // over it.
        for (const Files* read : {&killed, &files}) {
            for (const auto& why : read->unreadable) {
                fail_now(fmt::format("{} the restart: {}", read == &killed ? "before" : "after", why));
            }
        }

        for (const auto& [name, id] : bystanders) {
            if (files.id_of(name) != id) {
                fail_now(fmt::format("the bystander {} is not there as user {}", name, id));
            }
        }
        // The players deleted before: gone from every file, their IDs recorded as deleted.
        const auto check_gone = [&](const Victim& victim) {
            if (const auto lines = files.naming(victim.id); !lines.empty()) {
                fail_now(fmt::format("deleted {} (user {}) is still in {}", victim.name, victim.id, fmt::join(lines, "; ")));
            }
            if (files.line_of("accounts.txt", 0, victim.name)) {
                fail_now(fmt::format("deleted {} still has an account", victim.name));
            }
            if (!files.deleted(victim.id)) {
                fail_now(fmt::format("deleted {} (user {}) is not in user-ids.txt as deleted", victim.name, victim.id));
            }
        };
        for (const auto& victim : gone) {
            check_gone(victim);
        }
        std::vector<Victim> still;
        // Positions in the list being built, not pointers, since that list may move its elements
        // as it grows.
        std::vector<std::size_t> banned_now;  // in `still`
        for (auto& victim : alive) {
            const bool decided = killed.deleted(victim.id);
            // Name and ID must both match; the same name under another ID counts as gone.
            const bool there = files.id_of(victim.name) == victim.id;
            // Four outcomes are possible. Gone with a ledger line is a finished deletion, and gone
            // without one is a failure. Still there without a line means it never took effect, and
            // still there with a line is counted apart. Players still there go on to the full
            // check below.
            if (victim.delete_in_doubt) {
                ++report.cut_off;
                if (!decided && !there) {
                    fail_now(fmt::format("{}'s cut-off deletion left no ledger line, but the account is gone", victim.name));
                }
                if (!there) {
                    ++report.cut_off_done;
                    ++report.deletions;
                    check_gone(victim);
                    gone.push_back(std::move(victim));
                    continue;
                }
                if (decided) {
                    ++report.deletions_decided_kept;
                }
                // Cleared because the restart has settled the question; from here the player is
                // expected like any other.
                victim.delete_in_doubt = false;
            }
            if (!there) {
                fail_now(fmt::format("{} (user {}) is gone, but no deletion of it was asked for", victim.name, victim.id));
                // The lost player is dropped from the list, so one loss is not reported again for
                // each of its records.
                continue;
            }
            // Wholly there: every record the making confirmed, the ban as the operator left it.
            const std::string id = std::to_string(victim.id);
            const auto missing = [&](std::string what) {
                fail_now(fmt::format("{} (user {}) is there but lacks {}", victim.name, victim.id, what));
            };
            // A friendship is one line with the smaller ID first, whoever asked: user 9 and friend
            // 2 are looked up as "friend 2 9". Blocks and requests have a direction, so their IDs
            // are not sorted.
            const auto [low, high] = std::minmax(victim.id, victim.friend_id);
            if (!files.has("friends.txt", {"friend", std::to_string(low), std::to_string(high)})) {
                missing("its friendship");
            }
            if (!files.has("friends.txt", {"block", id, std::to_string(victim.blocked_id)})) {
                missing("its block");
            }
            if (!files.has("friends.txt", {"request", std::to_string(victim.requester_id), id})) {
                missing("the request made to it");
            }
            if (!files.has("recovery-codes.txt", {id, victim.code})) {
                missing("its recovery code");
            }
            if (!files.has("push-subscriptions.txt", {"sub", id, victim.subscription})) {
                missing("its push subscription");
            }
            // Null when the player has no ban. Otherwise it points into this pass's files, which
            // stay unchanged until the pass ends.
            const auto* ban_line = files.line_of("bans.txt", 0, id);
            if (victim.ban_in_doubt) {
                ++report.cut_off;
                const BanLength length = *victim.ban_in_doubt;
                // Word 1 is the start and word 2 the end, or "never". A line "7 1000 6400" lasts
                // 6400 - 1000 = 5400 seconds and so matches a "90m" ban. The "never" test comes
                // first, so that std::stoull is not given a word.
                const bool new_one = ban_line && ban_line->size() >= 3 &&
                                     ((*ban_line)[2] == "never") == !length &&
                                     (!length || std::stoull((*ban_line)[2]) - std::stoull((*ban_line)[1]) == *length);
                // With no earlier ban, any line must come from the one in doubt. With one, the
                // length decides: after a 5400 s ban and a doubtful 10800 s one, a line of 5400
                // leaves the old expectation standing.
                if (ban_line && (new_one || !victim.ban)) {
                    ++report.cut_off_done;
                    victim.ban = length;
                    // The player is appended to still at the end of this round of the loop, so the
                    // present size is the position it will have.
                    banned_now.push_back(still.size());
                }
                victim.ban_in_doubt.reset();
            }
            // Tested after the doubt is settled, so a cut-off ban that took hold is held to the
            // same rules as a confirmed one.
            if (victim.ban) {
                if (!ban_line) {
                    fail_now(fmt::format("the confirmed ban of {} ({}) is not in bans.txt", victim.name,
                                         ban_words(*victim.ban)));
                } else if (ban_line->size() < 3 || ((*ban_line)[2] == "never") != !*victim.ban ||
                           (*victim.ban && std::stoull((*ban_line)[2]) - std::stoull((*ban_line)[1]) != **victim.ban)) {
                    fail_now(fmt::format("the ban of {} in bans.txt is {} where it was made {}", victim.name,
                                         fmt::join(*ban_line, " "), ban_words(*victim.ban)));
                }
                // Even when the kill came between the ban's file and theirs: start-up ends them.
                for (const char* file : {"login-tokens.txt", "web-sessions.txt"}) {
                    // Ending the logins is part of a ban: neither a lobby token nor a web session
                    // of the player may be left after the restart.
                    if (files.line_of(file, 1, id)) {
                        fail_now(fmt::format("banned {} still has a line in {}", victim.name, file));
                    }
                }
            } else {
                if (ban_line) {
                    fail_now(fmt::format("{} was never banned but bans.txt has {}", victim.name, fmt::join(*ban_line, " ")));
                }
                // Covers the token from the making and the one from the login after a restart, as
                // both were confirmed to the client.
                for (const auto& token : victim.tokens) {
                    if (!files.has("login-tokens.txt", {token, id})) {
                        missing(fmt::format("its login token {}", token.substr(0, 8)));
                    }
                }
                if (!files.has("web-sessions.txt", {victim.session, id})) {
                    missing("its web session");
                }
            }
            still.push_back(std::move(victim));
        }
        // Positions change here, because deleted and lost players were left out. Pointers into the
        // list are taken only from this line on.
        alive = std::move(still);

        // A confirmed ban is in force: the password login is refused as a wrong password is.
        // Checked for the bans this kill decided and one other banned player; one player not
        // banned logs in once, as a player wholly there can.
        std::vector<Victim*> login_checks;
        std::vector<Victim*> banned_before;
        std::vector<Victim*> free_players;
        for (std::size_t i = 0; i < alive.size(); ++i) {
            Victim& victim = alive[i];
            // These are all checked, since their ban has just been decided by a kill. Older bans
            // are sampled, which keeps a pass short as banned players pile up.
            if (std::ranges::find(banned_now, i) != banned_now.end()) {
                login_checks.push_back(&victim);
            } else if (victim.ban) {
                banned_before.push_back(&victim);
            } else if (!victim.ban && !victim.logged_in_after_restart) {
                free_players.push_back(&victim);
            }
        }
        if (!banned_before.empty()) {
            login_checks.push_back(banned_before[pick(banned_before.size())]);
        }
        const IpAddress& checker = options.clients.back();
        for (Victim* victim : login_checks) {
            auto client = storm.lobby(checker);
            // A missing reply also counts as a failure: the refusal has to be the server's answer
            // "pass", not a broken connection.
            const auto reply = client && client->handshake() ? client->log_in(victim->name, victim->password) : std::nullopt;
            if (!reply || reply->code.to_string() != "pass") {
                fail_now(fmt::format("banned {} logged in: {}", victim->name, reply ? reply->code.to_string() : "no reply"));
            }
            ++report.ban_logins_refused;
        }
        if (!free_players.empty()) {
            Victim* victim = free_players[pick(free_players.size())];
            auto entered = storm.enter(checker, victim->name, victim->password);
            if (!entered) {
                fail_now(fmt::format("{}, not banned, could not log in", victim->name));
            } else {
                // The new token joins those expected in login-tokens.txt, so the next restart has
                // to keep it, unless the player gets banned.
                victim->tokens.insert(entered->second);
                entered->first.close();
            }
            // Marks the player as used, so later passes take one that has not yet logged in again.
            victim->logged_in_after_restart = true;
        }
        // The server still running ends with its owner when the loop is left. After a failure no
        // further storm runs, so the files are not changed by another one.
        if (trial == options.trials || report.failures > 0) {
            break;  // the last start only shows what the files hold
        }

        // The storm: one thread makes players, one is the operator, one is the bystanders' churn.
        killing = false;
        std::mutex lock;  // over `alive`, `ready` and the counters below while the threads run
        // Positions of players the operator may choose: first those in alive, then those in made,
        // counted on from alive.size(). The list is built afresh in each trial, because alive
        // changes between trials.
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < alive.size(); ++i) {
            ready.push_back(i);
        }
        std::deque<Victim> made;  // references stay valid as it grows
        std::vector<std::string> problems;
        std::atomic<std::uint64_t> confirmed{0};
        // Drawn on the main thread before the others start. Each thread then has a generator of
        // its own, since a shared one would need locking.
        const std::uint64_t seed = random();

        std::thread maker([&] {
            try {
                std::vector<LobbyClient> friends;
                // If the kill comes during these logins, there may be fewer than three friends.
                // The loop below is then not entered, as the flag stays set, so make_victim always
                // gets the three it indexes.
                for (std::size_t i = 0; i < 3 && !killing; ++i) {
                    auto entered = storm.enter(options.clients[1], bystanders[i].first, bystander_password);
                    if (!entered) {
                        if (!killing) {
                            std::lock_guard guard(lock);
                            problems.push_back(fmt::format("bystander {} could not log in", bystanders[i].first));
                        }
                        return;
                    }
                    friends.push_back(std::move(entered->first));
                }
                std::mt19937_64 own(seed);
                // With four client addresses this allows 3 * (4 - 2) = 6 players: sign-ups 0 to 2
                // go out from the third address and 3 to 5 from the fourth.
                for (int signups = 0; !killing && signups < kSignUpsPerAddress * static_cast<int>(options.clients.size() - 2);
                     ++signups) {
                    Victim victim;
                    {
                        std::lock_guard guard(lock);
                        victim.name = fmt::format("vic{}", next_victim++);
                    }
                    victim.password = fmt::format("pw{}x{}", own() % 1000000000, victim.name);
                    const IpAddress& from = options.clients[2 + static_cast<std::size_t>(signups / kSignUpsPerAddress)];
                    // Collected apart, so that the lock need not be held through the many requests
                    // of the making. The operator could do nothing in that time.
                    std::vector<std::string> mine;
                    const bool whole = storm.make_victim(victim, from, friends, bystanders, mine);
                    std::lock_guard guard(lock);
                    problems.insert(problems.end(), mine.begin(), mine.end());
                    if (!whole) {
                        return;  // a player cut off in the making is not followed
                    }
                    // Checked against the whole run, so an ID freed by a deletion and given to a
                    // new player shows up.
                    if (ids_seen.contains(victim.id)) {
                        problems.push_back(fmt::format("{} was given user ID {}, which was handed out before",
                                                       victim.name, victim.id));
                    }
                    ids_seen.insert(victim.id);
                    // The player enters made before its position enters ready, both under the
                    // lock. With 6 players in alive, the second one made gets 6 + 2 - 1 = 7.
                    made.push_back(std::move(victim));
                    ready.push_back(alive.size() + made.size() - 1);
                    ++report.accounts;
                    confirmed.fetch_add(1);
                }
            } catch (const std::exception& e) {
                std::lock_guard guard(lock);
                problems.push_back(fmt::format("the player maker failed: {}", e.what()));
            }
        });

        // Counts confirmed changes by the operator only; the main thread may wait for the first
        // one before it kills.
        std::atomic<std::uint64_t> admin_done{0};
        std::thread operator_thread([&] {
            try {
                std::mt19937_64 own(seed + 1);
                const auto own_pick = [&](std::size_t below) {
                    return std::uniform_int_distribution<std::size_t>(0, below - 1)(own);
                };
                while (!killing) {
                    std::optional<std::size_t> chosen;
                    Victim* victim = nullptr;
                    {
                        std::lock_guard guard(lock);
                        if (!ready.empty()) {
                            const std::size_t at = own_pick(ready.size());
                            chosen = ready[at];
                            // The pointer is used after the lock is released. That holds because
                            // alive does not change in size during a storm, and a deque keeps
                            // references valid when it grows at its end. Position 7 with 6 in
                            // alive is made[1].
                            victim = *chosen < alive.size() ? &alive[*chosen] : &made[*chosen - alive.size()];
                        }
                    }
                    // Early in the first trial no player may be ready yet, so the thread waits
                    // briefly and looks again.
                    if (!victim) {
                        std::this_thread::sleep_for(milliseconds(5));
                        continue;
                    }
                    // Bans, bans made again (another length) and deletions; a few players are kept
                    // so that the operator always has someone to ban.
                    bool remove = false;
                    {
                        std::lock_guard guard(lock);
                        // Deletes in about one case of three, and only with five or more players
                        // ready, so at least four remain.
                        remove = ready.size() > 4 && own_pick(3) == 0;
                    }
                    const BanChoice& ban = kBanChoices[own_pick(std::size(kBanChoices))];
                    std::vector<std::string> words;
                    if (remove) {
                        words = {"delete-account", victim->name, "--yes"};
                    } else {
                        words = {"ban", victim->name, "--reason", "storm"};
                        if (ban.words) {
                            words.insert(words.end(), {"--for", *ban.words});
                        }
                    }
                    // Run without the lock, as the command can take seconds and the maker must go
                    // on meanwhile. It is taken again below to record the outcome.
                    const auto outcome = storm.admin(words);
                    std::lock_guard guard(lock);
                    if (!outcome.ok) {
                        // Before the kill, a refused command is a problem. After it, the change
                        // may or may not have reached the files, so it is marked as in doubt for
                        // the next pass to settle.
                        if (!killing) {
                            problems.push_back(fmt::format("admin {} refused while the server ran: {}",
                                                           fmt::join(words, " "), outcome.text));
                        } else if (remove) {
                            victim->delete_in_doubt = true;
                        } else {
                            victim->ban_in_doubt = ban.seconds;
                        }
                        return;  // one change in doubt at a time
                    }
                    admin_done.fetch_add(1);
                    confirmed.fetch_add(1);
                    if (remove) {
                        // Deleted: the making's slot stays, empty of a name, and leaves `ready`.
                        std::erase(ready, *chosen);
                        victim->delete_in_doubt = false;
                        // Copied before the name is cleared, because check_gone still needs name
                        // and ID. The emptied slot itself is removed after the threads have ended.
                        gone.push_back(*victim);
                        victim->name.clear();
                        ++report.deletions;
                    } else {
                        // Replaces the length of any earlier ban, as the last confirmed one is
                        // what bans.txt has to show.
                        victim->ban = ban.seconds;
                        ++report.bans;
                    }
                }
            } catch (const std::exception& e) {
                std::lock_guard guard(lock);
                problems.push_back(fmt::format("the operator thread failed: {}", e.what()));
            }
        });

        // Keeps unrelated writes going while the operator works: half the rounds log bystander 3
        // in to the lobby and add or drop bystander 4 as a friend, the others log bystander 4 in
        // on the website.
        std::thread churn([&] {
            try {
                std::mt19937_64 own(seed + 2);
                WebClient web(options.server, options.clients[0], dir.path() / "chain.pem");
                while (!killing) {
                    const bool lobby = own() % 2 == 0;
                    bool answered = true;
                    if (lobby) {
                        auto entered = storm.enter(options.clients[0], bystanders[3].first, bystander_password);
                        // Any reply will do here, even a refusal, since adding or dropping at
                        // random can ask for what is already so.
                        answered = entered &&
                                   entered->first
                                       .request(Tag("fupd"), Fields().with("TAG", "F").with(own() % 2 ? "ADD" : "DELETE",
                                                                                               bystanders[4].first))
                                       .has_value();
                    } else {
                        const auto page = web.request("/login", "", std::nullopt);
                        const auto anon = page.cookie("__Host-anon");
                        const auto login =
                            anon ? web.request("/login", "__Host-anon=" + *anon,
                                               fmt::format("name={}&password={}&csrf={}", bystanders[4].first,
                                                           bystander_password, csrf_of(page.body)))
                                 : WebAnswer{};
                        // A finished web login answers with a redirect, 303. Without the anonymous
                        // cookie the empty answer makes this false.
                        answered = login.answered && login.status == 303;
                    }
                    if (!answered) {
                        if (!killing) {
                            std::lock_guard guard(lock);
                            problems.push_back(fmt::format("a bystander's {} change failed while the server ran",
                                                           lobby ? "lobby" : "web"));
                        }
                        return;
                    }
                    confirmed.fetch_add(1);
                    // Counted without the lock, as no other thread touches this counter during the
                    // storm.
                    ++report.logins;
                }
            } catch (const std::exception& e) {
                std::lock_guard guard(lock);
                problems.push_back(fmt::format("the bystanders' thread failed: {}", e.what()));
            }
        });

        // A random length between the two limits makes the kill fall at different moments of the
        // threads' work.
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<std::int64_t>(
            options.storm_min.count(), options.storm_max.count())(random)));
        if (options.wait_for_progress) {
            // Kill only once the operator has done something in this trial.
            const auto give_up = SteadyClock::now() + std::chrono::seconds(20);
            // Gives up after 20 seconds and kills all the same, so an operator thread that ended
            // early cannot hang the run.
            while (SteadyClock::now() < give_up && admin_done.load() == 0) {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        // The flag has to be set before the kill. The other way round, a thread could lose its
        // connection while the flag is still false and report the kill itself as a failure.
        killing = true;
        server->kill_now(SIGKILL);
        // All three threads must have ended before the lists below are read without the lock.
        maker.join();
        operator_thread.join();
        churn.join();
        for (auto& problem : problems) {
            fail_now(std::move(problem));
        }
        // Drops the slots of deleted players, which the operator left in place so that positions
        // stayed valid during the storm.
        std::erase_if(alive, [](const Victim& victim) { return victim.name.empty(); });
        for (auto& victim : made) {
            if (!victim.name.empty()) {
                // From here the new players are checked like the older ones, starting with the
                // next restart.
                alive.push_back(std::move(victim));
            }
        }
        ++report.trials;
        if (report.trials % 50 == 0 && options.progress) {
            report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
            options.progress(admin_summary(report));
        }
    }
    report.elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - began);
    return report;
}

// Used for the progress lines and open to callers for the final report. The elapsed milliseconds
// are shown as seconds with one decimal, so 12340 becomes 12.3 s.
std::string admin_summary(const CrashStormReport& report) {
    return fmt::format(
        "trials {} failures {} | confirmed: players made {} bans {} deletions {} bystander logins {} | cut off {} "
        "({} found done; deletions decided in the ledger but kept {}) | banned logins refused {} | {:.1f} s",
        report.trials, report.failures, report.accounts, report.bans, report.deletions, report.logins, report.cut_off,
        report.cut_off_done, report.deletions_decided_kept, report.ban_logins_refused,
        static_cast<double>(report.elapsed.count()) / 1000.0);
}

}  // namespace testing_support
