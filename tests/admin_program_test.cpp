// The operator's commands against a running server: one owner of the state, the control socket
// and every admin command, with real game clients. Servers on 127.0.6.150 to 127.0.6.179.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/lobby_server.hpp"
#include "support/token_store_files.hpp"

using namespace std::chrono_literals;
using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the server program as a separate process and works on it from two sides: operator commands,
// run as further processes in the same state directory, and game clients that talk to its lobby
// port. The tests begin with a server on an address of their own, with seeded accounts whose user
// IDs count up from 1 in the order given. They then compare four views of one action: the
// command's exit status and output, the server's log, the state files, and what connected clients
// see. Only one server may run on the directory, so a restart means killing the first process and
// waiting for it.
std::string tag_text(const Tag& tag) { return tag.to_string(); }

// Adds the operator's side to the lobby fixture: commands run in dir(), the directory the server
// keeps its state in, so the file helpers below read what the command and the server have just
// changed.
class AdminProgram : public LobbyProgramTest {
protected:
    // Runs one command to its end and returns its exit status and both output streams. It runs in
    // dir() and names no socket, so it talks to whichever server is running on that directory,
    // also one started by hand after a restart. The optional input becomes the command's standard
    // input, which is how passwords are given.
    Outcome admin(std::vector<std::string> words, std::optional<std::string> input = std::nullopt) {
        std::vector<std::string> args{"admin"};
        args.insert(args.end(), words.begin(), words.end());
        return run_server(args, std::move(input), dir());
    }

    // Puts --json ahead of the command's own words, as in "admin --json status". The exit status
    // is dropped here, so a test that needs it calls admin() instead.
    nlohmann::json admin_json(std::vector<std::string> words) {
        words.insert(words.begin(), "--json");
        const Outcome outcome = admin(std::move(words));
        // The last argument turns parse exceptions off: text that is not JSON gives a discarded
        // value, which fails the is_object() check below. The test is then marked as failed with
        // both output streams shown, and the caller still gets an object.
        auto answer = nlohmann::json::parse(outcome.out, nullptr, false);
        if (!answer.is_object()) {
            ADD_FAILURE() << "not JSON: " << outcome.out << outcome.err;
            return nlohmann::json::object();
        }
        return answer;
    }

    // The raw file, as it is on disk. For the login tokens that is the snapshot alone, without the
    // entries still in the journal; tokens() gives both.
    std::string file(const std::string& name) const { return read_file(dir() / name); }
    // The login tokens the store holds, its journal replayed over its snapshot, as snapshot lines.
    std::string tokens() const { return token_store_text(dir() / "login-tokens.txt"); }

    // Every state file's lines that name the user ID in a user field (the login tokens' as the
    // store holds them).
    std::vector<std::string> lines_naming(std::uint32_t id) const {
        const std::string number = std::to_string(id);
        // Each pattern ties the number to its field by the line start and the spaces, so ID 1 is
        // not found in 11 or in a time stamp. In friends.txt the ID may stand on either side: for
        // ID 1 both a line ending in "1 2" and one ending in "3 1" match, while "3 11" does not.
        const std::vector<std::pair<std::string, std::regex>> patterns = {
            {"accounts.txt", std::regex("^\\S+ " + number + " ")},
            {"login-tokens.txt", std::regex("^[0-9a-f]{64} " + number + " ")},
            {"friends.txt", std::regex("^\\S+ (" + number + " \\d+|\\d+ " + number + ")$")},
            {"bans.txt", std::regex("^" + number + " ")},
        };
        std::vector<std::string> found;
        for (const auto& [name, pattern] : patterns) {
            // The tokens come through the journal replay, because a fresh log-in may not have
            // reached the snapshot yet; the other files are read as they are.
            std::istringstream lines(name == "login-tokens.txt" ? tokens() : file(name));
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_search(line, pattern)) {
                    // The file name goes in front, so that a failed comparison with an empty list
                    // shows where the user was left behind.
                    found.push_back(name + ": " + line);
                }
            }
        }
        return found;
    }

    // Makes one log-in attempt on a connection of its own, which lives only for this call. An
    // empty result means there was no connection, no handshake or no reply; a refusal is still a
    // reply, with a code that is not zero, so callers look at the code to tell the two outcomes
    // apart.
    std::optional<Packet> password_login(std::string_view name, std::string_view password) {
        auto client = connect();
        if (!client || !handshake(*client)) {
            return std::nullopt;
        }
        return log_in(*client, name, password);
    }
};

TEST_F(AdminProgram, ASecondServerOnTheSameStateIsRefusedAndAKilledOneLeavesNoLock) {
    start(150, {{"Lock_Racer", "lock-racer-secret"}});
    ASSERT_TRUE(started());
    // Other ports, the same files: refused before anything is loaded or bound.
    const Outcome second = run_server({"serve", "--bind", "127.0.6.151"}, std::nullopt, dir());
    EXPECT_EQ(second.status, 1);
    // The message names the process that holds the lock, so the operator can find the server that
    // is in the way.
    EXPECT_EQ(second.err, fmt::format("valdrome-server: accounts.txt.lock is held by process {}: another server runs "
                                      "on this state\n",
                                      server().pid()));
    EXPECT_EQ(second.out, "");
    // The first one's control socket is untouched.
    EXPECT_EQ(admin_json({"status"})["ok"], true);

    // Signal 9 cannot be caught, so the server gets no chance to tidy up: whatever the next start
    // finds in the directory is what a crash would leave.
    server().kill_now(9);
    // The old process must be gone before the next one starts, or the lock could still be held and
    // the new server would be refused like the second one above.
    server().wait();
    ServerProcess again({"serve", "--bind", "127.0.6.151"}, dir());
    // The line ending in port 13505 is what the tests wait for before they use a server they
    // started by hand.
    ASSERT_TRUE(again.wait_for_out(":13505\n")) << again.out() << again.err();
    // The dead server's socket was replaced, and the new server answers on it.
    EXPECT_THAT(again.out(), HasSubstr("control socket listening on control.sock"));
    // One entry is the seeded Lock_Racer: the new server loaded the same accounts file.
    EXPECT_EQ(admin_json({"status"})["stores"][0]["entries"], 1);
}

TEST_F(AdminProgram, AddAccountGoesThroughTheRunningServerAndSurvivesItsNextSave) {
    start(152, {{"First_Racer", "first-racer-secret"}});
    ASSERT_TRUE(started());
    // This is the program's own add-account command, not the admin one, run while the server is
    // up. Its output ends in "by the running server", which shows that the work was handed over
    // instead of a second process writing the file. The password comes as a line on standard
    // input, so it is not among the arguments.
    const Outcome added = run_server({"add-account", "Second_Racer"}, std::string("second-racer-secret\n"), dir());
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "account Second_Racer (user ID 2) created in accounts.txt by the running server\n");
    EXPECT_THAT(server().err(), HasSubstr("[admin] add-account Second_Racer (user ID 2) (by user ID"));
    // The log names the account but must not carry its password.
    EXPECT_THAT(server().err(), Not(HasSubstr("second-racer-secret")));
    // The server saves its file again at the next sign-up; the account made through it stays.
    auto client = connect();
    ASSERT_TRUE(client && handshake(*client));
    const auto signed_up = sign_up(*client, "Third_Racer", "third-racer-secret");
    ASSERT_TRUE(signed_up && signed_up->code.is_zero());
    EXPECT_THAT(file("accounts.txt"), HasSubstr("Second_Racer 2 "));
    // A log-in proves more than the line in the file: the password read from standard input was
    // stored without its newline, and the server knows the account without a restart.
    const auto login = password_login("Second_Racer", "second-racer-secret");
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->code.is_zero()) << tag_text(login->code);

    // The admin command does the same, and refuses a name that is taken.
    EXPECT_EQ(admin({"add-account", "Fourth_Racer"}, std::string("fourth-racer-secret\n")).status, 0);
    // The name differs from Second_Racer only in its capitals, and that is enough to count as
    // taken.
    const Outcome taken = admin({"add-account", "second_racer"}, std::string("whatever-secret\n"));
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "valdrome-server: admin: name already taken\n");
}

TEST_F(AdminProgram, StatusAndPlayersShowWhoIsOnlineAndInWhichGame) {
    start(153, {{"Status_Ann", "status-ann-secret"}, {"Status_Bo", "status-bo-secret"}});
    ASSERT_TRUE(started());
    auto ann = enter("Status_Ann", "status-ann-secret");
    auto bo = enter("Status_Bo", "status-bo-secret");
    ASSERT_TRUE(ann && bo);
    // Ann opens a game while Bo stays in the lobby, so the player list below has one row with a
    // game and one without.
    const auto created = ann->client.request(Tag("gpsc"), Fields()
                                                             .with("NAME", "Night_Cup")
                                                             .with("PARAMS", "track:1")
                                                             .with("MINSIZE", "2")
                                                             .with("MAXSIZE", "4")
                                                             .with("CUSTFLAGS", "0")
                                                             .with("SYSFLAGS", "0")
                                                             .with("PRIV", "0")
                                                             .with("SEED", "1")
                                                             .with("USERPARAMS", "")
                                                             .with("USERFLAGS", "0"));
    ASSERT_TRUE(created && created->code.is_zero()) << ann->client.end_reason();

    const auto status = admin_json({"status"});
    EXPECT_EQ(status["players_online"], 2);
    EXPECT_EQ(status["games_open"], 1);
    // The two enter() calls count as log-ins. The accounts were seeded and nobody signed up
    // through the server, so the next count is 0.
    EXPECT_EQ(status["logins_last_hour"], 2);
    EXPECT_EQ(status["signups_last_hour"], 0);
    EXPECT_EQ(status["relay_forwarded_last_minute"], 0);
    EXPECT_EQ(status["push_failed"], 0);
    EXPECT_TRUE(status["version"].get<std::string>().starts_with("0.")) << status["version"];
    EXPECT_LT(status["uptime_seconds"].get<int>(), 60);
    // The listeners come in a fixed order with the lobby second. Its open count of 2 is the
    // connections of Ann and Bo.
    const auto& listeners = status["listeners"];
    ASSERT_EQ(listeners.size(), 3u);
    EXPECT_EQ(listeners[1]["name"], "lobby");
    EXPECT_EQ(listeners[1]["address"], "tcp/127.0.6.153:10901");
    EXPECT_EQ(listeners[1]["open"], 2);
    EXPECT_EQ(listeners[1]["limit"], 1024);
    EXPECT_EQ(status["stores"][0]["store"], "accounts");
    EXPECT_EQ(status["stores"][0]["entries"], 2);
    EXPECT_GT(status["stores"][0]["bytes"].get<int>(), 100);

    const Outcome players = admin({"players"});
    ASSERT_EQ(players.status, 0) << players.err;
    // The pattern leaves the column widths and the game's number open, and fixes the account,
    // persona, address and game name. For Bo the game column holds a single dash.
    EXPECT_TRUE(std::regex_search(players.out, std::regex("Status_Ann +Status_Ann +127\\.0\\.6\\.153 +#\\d+ Night_Cup")))
        << players.out;
    EXPECT_TRUE(std::regex_search(players.out, std::regex("Status_Bo +Status_Bo +127\\.0\\.6\\.153 +- ")))
        << players.out;
    const Outcome human = admin({"status"});
    EXPECT_THAT(human.out, HasSubstr("players online: 2"));
    EXPECT_THAT(human.out, HasSubstr("games open: 1"));
}

TEST_F(AdminProgram, KickEndsThePlayersConnectionsOnly) {
    start(154, {{"Kick_Ann", "kick-ann-secret"}, {"Kick_Bo", "kick-bo-secret"}});
    ASSERT_TRUE(started());
    auto ann = enter("Kick_Ann", "kick-ann-secret");
    auto bo = enter("Kick_Bo", "kick-bo-secret");
    ASSERT_TRUE(ann && bo);
    // The name is typed in small letters, yet the answer and the log show it as Kick_Ann, the way
    // the account is stored.
    const Outcome kicked = admin({"kick", "kick_ann", "--reason", "flooding the chat"});
    ASSERT_EQ(kicked.status, 0) << kicked.err;
    EXPECT_EQ(kicked.out, "kicked Kick_Ann: 1 lobby connection ended\n");
    EXPECT_TRUE(ann->client.expect_closed(5s));
    EXPECT_FALSE(bo->client.closed());
    // A full round trip after the kick shows that the server still serves Bo, which an open socket
    // alone would not.
    EXPECT_TRUE(bo->client.request(Tag("fget"), Fields().with("TAG", "F")).has_value()) << bo->client.end_reason();
    EXPECT_THAT(server().err(), HasSubstr("[admin] kick Kick_Ann (user ID 1): 1 lobby connection ended; reason: "
                                          "flooding the chat (by user ID 0)"));
    // A kick is no ban: the player comes straight back.
    EXPECT_TRUE(enter("Kick_Ann", "kick-ann-secret").has_value());
}

TEST_F(AdminProgram, ABanRefusesEveryLobbyLogInAndSurvivesARestart) {
    start(155, {{"Ban_Ann", "ban-ann-secret"}});
    ASSERT_TRUE(started());
    auto ann = connect();
    ASSERT_TRUE(ann && handshake(*ann));
    const auto first = log_in(*ann, "Ban_Ann", "ban-ann-secret");
    ASSERT_TRUE(first && first->code.is_zero());
    // The token is kept from before the ban, to be tried again once the ban is in force.
    const std::string token = field_of(*first, "TOKEN").value_or("");
    EXPECT_TRUE(ann->pick_persona("Ban_Ann").has_value());
    // The user ID stands between spaces in a token's line, so " 1 " means that user 1 has a saved
    // log-in. Checking it here gives meaning to its absence after the ban.
    ASSERT_THAT(tokens(), HasSubstr(" 1 "));

    const Outcome banned = admin({"ban", "Ban_Ann", "--reason", "cheating"});
    ASSERT_EQ(banned.status, 0) << banned.err;
    EXPECT_EQ(banned.out, "banned Ban_Ann with no end: lobby connections, web sessions and saved log-ins ended\n");
    EXPECT_TRUE(ann->expect_closed(5s));
    // A ban is filed under the user ID, not the name: the line begins with 1 for Ban_Ann.
    EXPECT_EQ(file("bans.txt").substr(0, 2), "1 ");
    EXPECT_THAT(tokens(), Not(HasSubstr(" 1 ")));

    const auto by_password = password_login("Ban_Ann", "ban-ann-secret");
    ASSERT_TRUE(by_password);
    EXPECT_EQ(tag_text(by_password->code), "pass");
    // The server's log reaches the test on a different path from the reply to the client, so the
    // line is waited for rather than looked up at once.
    EXPECT_TRUE(wait_for_err_count("security: login refused, account suspended: Ban_Ann from 127.0.6.155\n", 1));
    auto by_token = connect();
    ASSERT_TRUE(by_token && handshake(*by_token));
    const auto token_reply = log_in_with_token(*by_token, token);
    ASSERT_TRUE(token_reply);
    // The token gets the same "pass" code as the password did, so the client is not told which of
    // the two was turned down, or why.
    EXPECT_EQ(tag_text(token_reply->code), "pass");

    const Outcome listed = admin({"bans"});
    EXPECT_EQ(listed.out, "Ban_Ann with no end: cheating\n");

    // After a restart the ban still holds.
    server().kill_now(15);
    server().wait();
    // The new server takes the same address as the first, so lobby() still points to it. It is a
    // local process and not the fixture's server(), and the clients below are made directly from
    // the address.
    ServerProcess again({"serve", "--bind", "127.0.6.155"}, dir());
    ASSERT_TRUE(again.wait_for_out(":13505\n")) << again.err();
    EXPECT_THAT(again.out(), HasSubstr("1 bans loaded from bans.txt"));
    auto after = LobbyClient::connect(lobby(), bind());
    ASSERT_TRUE(after && after->handshake());
    const auto refused = after->log_in("Ban_Ann", "ban-ann-secret");
    ASSERT_TRUE(refused);
    EXPECT_EQ(tag_text(refused->code), "pass");

    // Unbanned, the player is back.
    const Outcome unbanned = admin({"unban", "Ban_Ann"});
    EXPECT_EQ(unbanned.out, "Ban_Ann is no longer banned\n");
    auto back = LobbyClient::connect(lobby(), bind());
    ASSERT_TRUE(back && back->handshake());
    const auto welcome = back->log_in("Ban_Ann", "ban-ann-secret");
    ASSERT_TRUE(welcome);
    EXPECT_TRUE(welcome->code.is_zero()) << tag_text(welcome->code);
    // Lifting a ban that is not there is an error, not a silent success.
    EXPECT_EQ(admin({"unban", "Ban_Ann"}).err, "valdrome-server: admin: Ban_Ann is not banned\n");
}

TEST_F(AdminProgram, ACompanionOfABannedAccountIsRefusedAndATimedBanEndsByItself) {
    start(156, {{"Timed_Ann", "timed-ann-secret"}});
    ASSERT_TRUE(started());
    auto owner = connect();
    ASSERT_TRUE(owner && handshake(*owner));
    const auto first = log_in(*owner, "Timed_Ann", "timed-ann-secret");
    ASSERT_TRUE(first && first->code.is_zero());
    const std::string token = field_of(*first, "TOKEN").value_or("");
    // The owner has left before the ban, so what follows concerns only the token and new log-ins,
    // not an open connection.
    owner->close();

    const Outcome banned = admin({"ban", "Timed_Ann", "--for", "3s"});
    ASSERT_EQ(banned.status, 0) << banned.err;
    EXPECT_THAT(banned.out, HasSubstr("banned Timed_Ann until "));
    // The owner's token was revoked by the ban; a companion cannot come in on it either.
    auto companion = connect();
    ASSERT_TRUE(companion && handshake(*companion));
    const auto as_companion = log_in_as_companion(*companion, token, 2);
    ASSERT_TRUE(as_companion);
    EXPECT_EQ(tag_text(as_companion->code), "pass");

    // Half a second more than the 3 seconds of the ban. No unban is run: the end time alone must
    // let the player in, and the list must no longer show the ban.
    std::this_thread::sleep_for(3500ms);
    const auto later = password_login("Timed_Ann", "timed-ann-secret");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->code.is_zero()) << tag_text(later->code);
    EXPECT_EQ(admin({"bans"}).out, "nobody is banned\n");
}

TEST_F(AdminProgram, DeleteAccountShowsFirstThenRemovesThePlayerFromEveryFileAndFromFriendsLists) {
    // Ann (1) and Bo (2) are friends; Cy (3) blocks Ann.
    start(157, {{"Del_Ann", "del-ann-secret"}, {"Del_Bo", "del-bo-secret"}, {"Del_Cy", "del-cy-secret"}},
          "friend 1 2\nblock 3 1\n");
    ASSERT_TRUE(started());
    auto ann = enter("Del_Ann", "del-ann-secret");
    auto bo = enter("Del_Bo", "del-bo-secret");
    ASSERT_TRUE(ann && bo);
    // Without these two checks, the empty results after the deletion would also come out if
    // nothing had ever been written.
    ASSERT_FALSE(lines_naming(1).empty());
    ASSERT_THAT(tokens(), HasSubstr(" 1 "));

    // Without --yes the command only reports what it would remove. The 2 relations it counts match
    // the two seeded lines that name user 1, and both Ann's connection and her account must still
    // be there afterwards.
    const Outcome dry = admin({"delete-account", "Del_Ann"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("the account Del_Ann (user ID 1)"));
    EXPECT_THAT(dry.out, HasSubstr("2 friend relations"));
    EXPECT_THAT(dry.out, HasSubstr("nothing changed: run it again with --yes to delete"));
    EXPECT_FALSE(ann->client.closed());
    EXPECT_THAT(file("accounts.txt"), HasSubstr("Del_Ann 1 "));

    const Outcome deleted = admin({"delete-account", "Del_Ann", "--yes"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_THAT(deleted.out, HasSubstr("deleted:\n  the account Del_Ann (user ID 1)"));
    EXPECT_TRUE(ann->client.expect_closed(5s));
    EXPECT_THAT(server().err(), HasSubstr("[admin] delete-account Del_Ann (user ID 1) with 0 companions"));
    EXPECT_EQ(lines_naming(1), std::vector<std::string>{});
    // Not even the token journal still holds a line of the player's: the deletion folds it away.
    EXPECT_FALSE(std::regex_search(file("login-tokens.journal"), std::regex("(^|\n)\\+ [0-9a-f]{64} 1 ")))
        << file("login-tokens.journal");
    // The deleted ID is written down, so it stays known as used when no account holds it any more.
    EXPECT_THAT(file("user-ids.txt"), HasSubstr("deleted 1 "));

    // Bo's game is told the list changed, and Ann is gone from it.
    const auto refresh = bo->client.receive(5s);
    ASSERT_TRUE(refresh) << bo->client.end_reason();
    EXPECT_EQ(tag_text(refresh->tag), "+fup");
    const auto list = bo->client.request(Tag("fget"), Fields().with("TAG", "F"));
    ASSERT_TRUE(list) << bo->client.end_reason();
    EXPECT_THAT(std::string(list->body_text()), Not(HasSubstr("Del_Ann")));

    // The name is free again and comes with a new user ID; the old one is never handed out.
    const auto old_login = password_login("Del_Ann", "del-ann-secret");
    ASSERT_TRUE(old_login);
    EXPECT_EQ(tag_text(old_login->code), "pass");
    auto client = connect();
    ASSERT_TRUE(client && handshake(*client));
    const auto again = sign_up(*client, "Del_Ann", "del-ann-new-secret");
    ASSERT_TRUE(again && again->code.is_zero());
    // IDs 1 to 3 were seeded, so the new account gets 4 although 1 has no owner now.
    EXPECT_THAT(file("accounts.txt"), HasSubstr("Del_Ann 4 "));
    EXPECT_EQ(admin({"delete-account", "Nobody_Here"}).err, "valdrome-server: admin: no account named 'Nobody_Here'\n");
}

TEST_F(AdminProgram, ResetPasswordGivesANewPasswordOnceAndEndsSavedLogIns) {
    start(158, {{"Reset_Ann", "reset-ann-secret"}});
    ASSERT_TRUE(started());
    auto ann = connect();
    ASSERT_TRUE(ann && handshake(*ann));
    const auto first = log_in(*ann, "Reset_Ann", "reset-ann-secret");
    ASSERT_TRUE(first && first->code.is_zero());
    const std::string token = field_of(*first, "TOKEN").value_or("");

    const Outcome reset = admin({"reset-password", "Reset_Ann"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    std::smatch shown;
    // The matches point into reset.out, so reset has to outlive them; the next statement copies
    // the password out.
    ASSERT_TRUE(std::regex_search(reset.out, shown, std::regex("new password for Reset_Ann: ([A-Za-z0-9]{16})\n")))
        << reset.out;
    const std::string password = shown[1];
    // The new password is shown to the operator alone and appears in neither of the server's
    // output streams.
    EXPECT_THAT(server().out() + server().err(), Not(HasSubstr(password)));
    EXPECT_EQ(tag_text(password_login("Reset_Ann", "reset-ann-secret")->code), "pass");
    EXPECT_TRUE(password_login("Reset_Ann", password)->code.is_zero());
    auto by_token = connect();
    ASSERT_TRUE(by_token && handshake(*by_token));
    EXPECT_EQ(tag_text(log_in_with_token(*by_token, token)->code), "pass");

    // A password the operator chooses, from standard input; the website's rules apply.
    EXPECT_EQ(admin({"reset-password", "Reset_Ann", "--stdin"}, std::string("short\n")).err,
              "valdrome-server: admin: the password must be 8 to 19 characters\n");
    EXPECT_EQ(admin({"reset-password", "Reset_Ann", "--stdin"}, std::string("chosen-pass-1\n")).status, 0);
    EXPECT_TRUE(password_login("Reset_Ann", "chosen-pass-1")->code.is_zero());
    // Recovery codes are the website's.
    EXPECT_EQ(admin({"recovery-code", "Reset_Ann"}).err,
              "valdrome-server: admin: recovery codes belong to the website, which this server does not run\n");
}

TEST_F(AdminProgram, BadRequestsGetAClearErrorAndChangeNothing) {
    start(159, {{"Bad_Ann", "bad-ann-secret"}});
    ASSERT_TRUE(started());
    // Kept to compare the whole file at the end, so that even a small change by a refused command
    // would show.
    const std::string accounts = file("accounts.txt");
    struct Row {
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    // Zero, negative and too large durations are each refused; the last is beyond what a 64-bit
    // number holds. For kick, "x" breaks the name rules before any search, while Ghost_Racer is
    // well formed and fails only because there is no such account.
    const std::vector<Row> rows = {
        {{"ban", "Bad_Ann", "--for", "0s"}, 1, "valdrome-server: admin: bad duration '0s'\n"},
        {{"ban", "Bad_Ann", "--for", "-5m"}, 1, "valdrome-server: admin: bad duration '-5m'\n"},
        {{"ban", "Bad_Ann", "--for", "99999999999999999999d"}, 1,
         "valdrome-server: admin: bad duration '99999999999999999999d'\n"},
        {{"kick", "x"}, 1, "valdrome-server: admin: bad name: name must be 3 to 16 characters\n"},
        {{"kick", "Ghost_Racer"}, 1, "valdrome-server: admin: no account named 'Ghost_Racer'\n"},
    };
    for (const auto& row : rows) {
        const Outcome outcome = admin(row.words);
        EXPECT_EQ(outcome.status, row.status) << row.words[0];
        EXPECT_EQ(outcome.err, row.err);
    }
    const Outcome usage = admin({"ban"});
    // Status 2 marks a command that was written wrongly; the rows above were understood and then
    // refused, with status 1.
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, HasSubstr("admin ban needs one NAME"));
    EXPECT_EQ(admin({"help"}).status, 0);
    EXPECT_EQ(file("accounts.txt"), accounts);
    EXPECT_EQ(file("bans.txt"), "");

    // No server: a clear error.
    const Outcome nowhere = run_server({"admin", "status", "--socket", (dir() / "elsewhere.sock").string()});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_THAT(nowhere.err, HasSubstr("admin: no server answers on the control socket"));
}

TEST_F(AdminProgram, RestoringAnOlderAccountsFileNeverHandsOutAnIdAgain) {
    start(160, {{"Old_Ann", "old-ann-secret"}});
    ASSERT_TRUE(started());
    // Taken before the sign-up, the copy knows only Old_Ann with ID 1.
    const std::string backup = file("accounts.txt");
    auto client = connect();
    ASSERT_TRUE(client && handshake(*client));
    ASSERT_TRUE(sign_up(*client, "New_Bobby", "new-bobby-secret")->code.is_zero());
    // The log-in makes sure that the token store holds a record of ID 2, the one trace of Bobby
    // that remains after the restore.
    ASSERT_TRUE(password_login("New_Bobby", "new-bobby-secret")->code.is_zero());
    ASSERT_THAT(tokens(), HasSubstr(" 2 "));
    server().kill_now(9);
    server().wait();

    // The operator restores the accounts file alone, from before Bobby signed up, and throws
    // away the user-ID file too.
    std::ofstream(dir() / "accounts.txt") << backup;
    std::filesystem::remove(dir() / "user-ids.txt");
    ServerProcess again({"serve", "--bind", "127.0.6.160"}, dir());
    ASSERT_TRUE(again.wait_for_out(":13505\n")) << again.err();
    EXPECT_THAT(again.err(), HasSubstr("valdrome-server: warning: login-tokens.txt: records of 1 user ID with no "
                                       "account (2); they are kept and never given to a new account\n"));
    auto carol = LobbyClient::connect(lobby(), bind());
    ASSERT_TRUE(carol && carol->handshake());
    ASSERT_TRUE(carol->sign_up("New_Carol", "new-carol-secret")->code.is_zero());
    // From the accounts alone the highest ID is 1 and Carol would get 2, together with Bobby's old
    // token record. The record of ID 2 in login-tokens.txt raises the next ID to 3.
    EXPECT_THAT(read_file(dir() / "accounts.txt"), HasSubstr("New_Carol 3 "));
}

}  // namespace
