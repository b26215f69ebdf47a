// The operator's commands and the website: a banned player is refused on the site's log-in and
// reset, a new recovery code replaces the old, and a deleted player leaves nothing in the
// website's files. Servers on 127.0.15.1 to 127.0.15.9.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net.hpp"
#include "support/command_run.hpp"
#include "support/process.hpp"
#include "support/token_store_files.hpp"
#include "testing/test_certificates.hpp"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks the operator's commands against a server that also runs the website over HTTPS. start()
// has to come first: it makes the certificate, starts the server in a temporary directory and
// waits until the site listens. After that site() plays one visitor's step through a Python script
// and returns its outcome, and admin() runs a command in the server's directory. The tests
// alternate between the two and compare the site's answers with the state files that both sides
// change.
class AdminWebsite : public ::testing::Test {
protected:
    void start(std::uint8_t last) {
        address_ = IpAddress::v4({127, 0, 15, last});
        // The files must exist before the server starts. It is given their bare names, which it
        // finds because it runs in this directory.
        ASSERT_TRUE(make_certificate(dir_ / "chain.pem", dir_ / "key.pem", KeyKind::P256, "valdrome.test"));
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--bind", address_.to_string(), "--tls-cert", "chain.pem", "--tls-key",
                                     "key.pem", "--web-origin", "https://valdrome.test", "--web-redirect-port", "0"},
            dir_.path());
        ASSERT_TRUE(server_->wait_for_out("(HTTPS)\n")) << server_->out() << server_->err();
    }

    // One account step of tests/web/site_checks.py, its printed outcome.
    nlohmann::json site(const std::string& step, const std::string& more) {
        // The server's own chain.pem is handed to the script as the CA, so the script can check
        // the connection to a certificate made for the test.
        const CommandRun run = run_command(fmt::format("python3 '{}/tests/web/site_checks.py' {} --address {} --ca '{}' {}",
                                                       VALDROME_SOURCE_DIR, step, address_,
                                                       (dir_ / "chain.pem").string(), more));
        // Output that is not JSON gives a discarded value instead of an exception. The step is
        // then reported as failed, and the caller's lookups find an empty object.
        auto outcome = nlohmann::json::parse(run.out, nullptr, false);
        if (!outcome.is_object()) {
            ADD_FAILURE() << step << ": " << run.out;
            return nlohmann::json::object();
        }
        return outcome;
    }

    Outcome admin(std::vector<std::string> words) {
        words.insert(words.begin(), "admin");
        return run_server(words, std::nullopt, dir_.path());
    }

    std::string file(const std::string& name) const { return read_file(dir_ / name); }
    // A token store's entries, its journal replayed over its snapshot, as snapshot lines.
    std::string tokens(const std::string& snapshot) const { return token_store_text(dir_ / snapshot); }

    // Declared before server_, so it is destroyed after it: the process object goes first, and the
    // directory it ran in goes last.
    TempDir dir_;
    IpAddress address_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(AdminWebsite, ABannedPlayerIsRefusedOnTheSiteUntilUnbanned) {
    start(1);
    const auto signup = site("signup", "--name Web_Banned --password web-banned-pass");
    // A missing code becomes an empty string, which the next line catches with the whole outcome
    // in the message.
    const std::string code = signup.value("code", "");
    ASSERT_FALSE(code.empty()) << signup;
    ASSERT_EQ(site("login", "--name Web_Banned --password web-banned-pass")["status"], 303);
    // The log-in left a web session for user 1; without this check its absence after the ban would
    // prove nothing.
    ASSERT_THAT(tokens("web-sessions.txt"), HasSubstr(" 1 "));

    const Outcome banned = admin({"ban", "Web_Banned", "--for", "2h", "--reason", "harassment"});
    ASSERT_EQ(banned.status, 0) << banned.err;
    // The ban ended every web session at once.
    EXPECT_THAT(tokens("web-sessions.txt"), Not(HasSubstr(" 1 ")));

    const auto login = site("login", "--name Web_Banned --password web-banned-pass");
    EXPECT_EQ(login["status"], 403);
    // The end time depends on when the test runs, so only its form is checked: a date with hours
    // and minutes in UTC.
    EXPECT_TRUE(std::regex_match(login.value("notice", ""),
                                 std::regex("This account is suspended until \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC\\.")))
        << login;
    EXPECT_TRUE(login["session"].is_null());
    // The wrong password learns nothing of the ban.
    EXPECT_EQ(site("login", "--name Web_Banned --password wrong-password-1")["notice"], "Wrong name or password.");
    // The recovery code is the right one, yet the ban stops the reset. The same code is used again
    // at the end of the test.
    const auto reset = site("reset", fmt::format("--name Web_Banned --code {} --new other-pass-22", code));
    EXPECT_EQ(reset["status"], 403);
    EXPECT_THAT(reset.value("notice", ""), HasSubstr("This account is suspended until"));

    // A second ban on a banned player replaces the first: the notice below no longer gives an end
    // time.
    ASSERT_EQ(admin({"ban", "Web_Banned"}).status, 0);  // no end now
    EXPECT_EQ(site("login", "--name Web_Banned --password web-banned-pass")["notice"], "This account is suspended.");

    ASSERT_EQ(admin({"unban", "Web_Banned"}).status, 0);
    EXPECT_EQ(site("login", "--name Web_Banned --password web-banned-pass")["status"], 303);
    // The reset refused under the ban changed nothing: the code still works.
    EXPECT_EQ(site("reset", fmt::format("--name Web_Banned --code {} --new other-pass-22", code))["status"], 200);
}

TEST_F(AdminWebsite, ANewRecoveryCodeFromTheOperatorReplacesTheOld) {
    start(2);
    const auto signup = site("signup", "--name Web_Lost --password web-lost-pass");
    const std::string old_code = signup.value("code", "");
    ASSERT_FALSE(old_code.empty());
    const Outcome made = admin({"recovery-code", "Web_Lost"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::smatch shown;
    // The code is 24 characters of digits, capitals and hyphens. The matches point into made.out,
    // so made has to stay alive while shown is used.
    ASSERT_TRUE(std::regex_search(made.out, shown, std::regex("new recovery code for Web_Lost: ([0-9A-Z-]{24})\n")))
        << made.out;
    EXPECT_THAT(server_->out() + server_->err(), Not(HasSubstr(shown[1].str())));
    EXPECT_THAT(server_->err(), HasSubstr("[admin] recovery-code Web_Lost (user ID 1) (by user ID"));
    // The old code is tried first and gets 401, then the new one gets 200 for the same password,
    // so only the code makes the difference.
    EXPECT_EQ(site("reset", fmt::format("--name Web_Lost --code {} --new other-pass-33", old_code))["status"], 401);
    EXPECT_EQ(site("reset", fmt::format("--name Web_Lost --code {} --new other-pass-33", shown[1].str()))["status"], 200);

    // An operator's reset ends the sessions and replaces the code the player had.
    ASSERT_EQ(site("login", "--name Web_Lost --password other-pass-33")["status"], 303);
    ASSERT_THAT(tokens("web-sessions.txt"), HasSubstr(" 1 "));
    const std::string before = file("recovery-codes.txt");
    const Outcome reset = admin({"reset-password", "Web_Lost"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_THAT(reset.out, HasSubstr("new recovery code: "));
    // The command prints a new code, and the changed file shows that it was stored as well.
    EXPECT_NE(file("recovery-codes.txt"), before);
    EXPECT_THAT(tokens("web-sessions.txt"), Not(HasSubstr(" 1 ")));
}

TEST_F(AdminWebsite, ADeletedPlayerLeavesNothingInTheWebsitesFiles) {
    start(3);
    // The order of the sign-ups sets the IDs: Web_Gone is user 1 and Web_Stays is user 2.
    ASSERT_FALSE(site("signup", "--name Web_Gone --password web-gone-pass").value("code", "").empty());
    ASSERT_FALSE(site("signup", "--name Web_Stays --password web-stays-pass").value("code", "").empty());
    ASSERT_EQ(site("login", "--name Web_Gone --password web-gone-pass")["status"], 303);
    ASSERT_EQ(site("login", "--name Web_Stays --password web-stays-pass")["status"], 303);
    ASSERT_THAT(tokens("web-sessions.txt"), HasSubstr(" 1 "));

    const Outcome deleted = admin({"delete-account", "Web_Gone", "--yes"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    // Looks for ID 1 as the first or second field of a line. "Web_Gone 1 " matches and "Web_Stays
    // 2 " does not. The text is searched as a whole, so a line may begin at its start or after a
    // newline.
    const auto names_user_1 = [](const std::string& text) { return std::regex_search(text, std::regex("(^|\n)(\\S+ )?1 ")); };
    for (const char* name : {"recovery-codes.txt", "accounts.txt"}) {
        EXPECT_FALSE(names_user_1(file(name))) << name << ":\n" << file(name);
    }
    // These two are token stores, so they are read with their journals replayed; the two files
    // above are read as they are.
    for (const char* name : {"web-sessions.txt", "login-tokens.txt"}) {
        EXPECT_FALSE(names_user_1(tokens(name))) << name << " with its journal:\n" << tokens(name);
    }
    // The other player's session is still there, so the deletion took out one user's entries and
    // did not empty the store.
    EXPECT_THAT(tokens("web-sessions.txt"), HasSubstr(" 2 "));
    // A deleted name gets the same notice as a wrong password, so the site does not tell that the
    // account once existed.
    EXPECT_EQ(site("login", "--name Web_Gone --password web-gone-pass")["notice"], "Wrong name or password.");
    // Signed up again, the name is a new user.
    ASSERT_FALSE(site("signup", "--name Web_Gone --password web-gone-pass").value("code", "").empty());
    // ID 1 is used up and 2 belongs to Web_Stays, so the name comes back as user 3.
    EXPECT_THAT(file("accounts.txt"), HasSubstr("Web_Gone 3 "));
}

}  // namespace
