#pragma once
// Crash storms: the built server is driven with changes to its state files while it is killed
// with SIGKILL at random moments, then started again on the same files and checked.
//
// One trial: check the files the last kill left, start the server on them (it must start, and
// report the counts the checks found), storm it with changes from several client threads for a
// random time, and kill it. A change still without its reply at the kill may or may not have
// happened (a token login also halfway: its token used up, no new one yet); each outcome is
// accepted and adopted, anything else is a failure.
//
// The checks read the files with a reader of their own, strictly in the formats the server must
// write, not with the server's loaders, so that a fault shared by writer and loader cannot hide.
// They find every confirmed account with its ID, password and (for a companion) its link to the
// owner and player number; every login token that the store must still hold for each user and
// companion (not only the newest: the store keeps four a user and pushes the earliest out), none
// that a confirmed token login used up or that newer ones pushed out, nothing else; the friend
// relations exactly as the confirmed changes left them; no temporary file taken for state.
//
// The lobby storm changes all three stores the game can change: sign-ups and companion logins
// (accounts), password and token logins (each issues a token, a token login consumes the one it
// used) and friend requests, removals, acceptances, blocks and unblocks (friend relations). The add-account storm
// runs the add-account command over and over and kills it part-way instead of the server.
//
// The web storm changes the website's files over HTTPS, one player a thread, each on its own
// account and source address: logins (a new web session), logouts, logging out everywhere (no
// session and no subscribed browser left, and the next code), new recovery codes (the code page shows it), password
// resets with the code (a new password, every session ended and one new one, every browser
// unsubscribed, the next code), and a login, a new code
// and a reset with a wrong password or code, which must change nothing even when the kill cuts
// them off. On the notifications page the players subscribe browsers (new ones, and known ones
// again), unsubscribe one, switch notifications off and on and remove all browsers, and have
// subscriptions refused (a point off the curve, a short auth secret, an endpoint outside the
// policy), which must be absent even when cut off. Its checks read web-sessions.txt,
// recovery-codes.txt, push-subscriptions.txt and the password hashes of accounts.txt: each
// player's sessions are exactly those confirmed (a cut-off change's outcome adopted), the code is
// the last one shown, the password the last one set, the browsers (in order, with their keys)
// and the on/off choice those confirmed, nothing else is there.
//
// The admin storm runs the operator's `admin ban` (with and without --for) and `admin
// delete-account --yes` through the built binary while players are made (a website sign-up
// with its session and recovery code, a subscribed browser, a lobby login's token, and a
// friend, a block and a request with bystanders) and bystanders log in to the lobby and the
// website. After each restart every player is wholly there or wholly gone: a player whose
// deletion was confirmed, or cut off and found done, is in no file (accounts, login tokens,
// friends on either side, bans, web sessions, recovery codes, push subscriptions) and is
// "deleted" in user-ids.txt; a cut-off deletion without its ledger line has left everything;
// every other player has every record its making confirmed, a confirmed ban in bans.txt with
// its length, no login token or web session while banned, and a banned player's password
// login is refused with "pass". User IDs are never handed out twice.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"

namespace testing_support {

struct CrashStormOptions {
    int trials = 20;
    // The server's bind address; its fixed ports must be free there.
    IpAddress server = IpAddress::v4({127, 0, 5, 10});
    // Source addresses for the clients, shared out among the threads (sign-ups are limited per
    // address, so each thread wants a few). At least two per thread.
    std::vector<IpAddress> clients;
    int threads = 4;
    int users_per_thread = 4;
    // How long the storm runs before the kill, chosen at random in this range for each trial.
    std::chrono::milliseconds storm_min{50};
    std::chrono::milliseconds storm_max{300};
    // Whether each kill waits, beyond the storm's length, until the trial has seen at least one
    // change confirmed (and the run at least one sign-up): for short runs on a loaded machine.
    bool wait_for_progress = false;
    std::uint64_t seed = 1;
    // Told one line at a time about progress and failures (optional).
    std::function<void(std::string_view)> progress;
    // Called with the state directory after each kill, before the checks (optional): lets a test
    // damage the files to show that the checks notice.
    std::function<void(const std::filesystem::path&, int trial)> after_kill;
};

struct CrashStormReport {
    int trials = 0;
    int failures = 0;                   // checks that failed, over all trials
    std::vector<std::string> failed;    // the first few, in words
    // What the clients had confirmed by replies.
    std::uint64_t accounts = 0;         // sign-ups and new companions (or add-account runs)
    std::uint64_t logins = 0;           // password and token logins, each with a new token
    std::uint64_t friend_changes = 0;
    std::uint64_t session_changes = 0;  // web storm: logins, logouts, logging out everywhere
    std::uint64_t recovery_codes = 0;   // web storm: new codes shown (resets' next codes too)
    std::uint64_t resets = 0;           // web storm: passwords reset with the recovery code
    std::uint64_t push_changes = 0;     // web storm: browsers subscribed and unsubscribed, switches, removals
    std::uint64_t oldest_browsers_dropped = 0;  // web storm: subscriptions beyond the eight kept
    std::uint64_t refused = 0;          // web storm: changes refused (a wrong password, a bad subscription)
    std::uint64_t limited = 0;          // web storm: of those, notification changes beyond the action limit
    std::uint64_t bans = 0;             // admin storm: bans confirmed by `admin ban`
    std::uint64_t deletions = 0;        // admin storm: players deleted (confirmed, or cut off and found done)
    std::uint64_t deletions_decided_kept = 0;  // admin storm: cut off after the ledger line, the account kept
    std::uint64_t ban_logins_refused = 0;      // admin storm: banned players' logins checked after restarts
    // Changes whose reply the kill cut off, and how their outcomes fell.
    std::uint64_t cut_off = 0;
    std::uint64_t cut_off_done = 0;     // found done after the restart
    std::uint64_t stale_temporary_files = 0;  // *.tmp left by a kill
    // Kills that stopped the token store (login tokens, or web sessions) in a snapshot: during
    // its write (its temporary file left), or after its rename but before the journal was
    // emptied (journal lines that the snapshot already held).
    std::uint64_t token_snapshots_cut = 0;
    std::uint64_t token_journals_unemptied = 0;
    std::uint64_t planted_temporary_files = 0;  // decoy *.tmp written before a restart
    std::chrono::milliseconds elapsed{0};
};

CrashStormReport run_lobby_crash_storm(const CrashStormOptions& options);
CrashStormReport run_add_account_crash_storm(const CrashStormOptions& options);
// Needs one client address a thread; `users_per_thread` is not used (one player a thread).
CrashStormReport run_web_crash_storm(const CrashStormOptions& options);

// Needs three client addresses at least (players are made from the third on, three a process
// life each); `threads` and `users_per_thread` are not used.
CrashStormReport run_admin_crash_storm(const CrashStormOptions& options);

// A login token or web session as the checks find it in the store's two files.
struct CheckedToken {
    std::uint32_t user = 0;
    std::uint64_t expiry = 0;
    std::size_t order = 0;  // the order in which the store loads it (equal expiries go in it)
};

// The token store's files read strictly in the forms the server must write, without its code:
// the snapshot's "DIGEST USER EXPIRY" lines sorted by digest, then the journal's
// "+ DIGEST USER EXPIRY" and "- DIGEST" lines replayed over it in order (a last journal line
// without its line end, an append a kill cut short, counts for nothing). By the digest's hex.
// `already_held`, when given, counts the journal's "+" lines that the snapshot already held as
// they say: those of a journal not yet emptied after the snapshot that holds them was renamed.
std::expected<std::map<std::string, CheckedToken>, std::string> read_token_files(const std::string& snapshot,
                                                                              const std::string& journal,
                                                                              std::size_t* already_held = nullptr);

// The number at the start of the start-up line that ends in `rest`, e.g. " accounts loaded from".
std::optional<std::size_t> start_up_count(const std::string& out, std::string_view rest);

// "trials {} failures {}" and the other counters, one line.
std::string summary(const CrashStormReport& report);
// The web storm's counters, one line.
std::string web_summary(const CrashStormReport& report);
// The admin storm's counters, one line.
std::string admin_summary(const CrashStormReport& report);

}  // namespace testing_support
