/*
 * Drives the account pages through a whole test site, with browsers that keep their cookies, and
 * checks status, page text, log lines and what the stores hold afterwards. Most cases log a
 * browser in, post a form and then ask the stores directly, so a page cannot claim more than was
 * done. Failures are provoked by putting a directory where a store wants to write its temporary
 * file. Two clocks are moved by hand: one for throttles, the other for dates such as a ban's end.
 * The last test replaces the account store and the gate's wait to control the order of threads.
 */
#include "web/account_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <regex>

#include "recovery_codes.hpp"
#include "web/site_test_support.hpp"

namespace web {
namespace {

using testing_site::Browser;
using testing_site::csrf_of;
using testing_site::kPeer;
using testing_site::SiteTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Captures what the pages write to standard error during one call.
template <class F>
std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    // Only one capture can be open at a time, so calls must not be nested. It takes the whole
    // process's standard error, not just what this call writes.
    f();
    return ::testing::internal::GetCapturedStderr();
}

// The recovery code a page shows, "" when it shows none.
std::string shown_code(const std::string& html) {
    // The match refers into html rather than copying it, so the group is turned into a string
    // before returning.
    std::smatch match;
    // Five groups of four joined by hyphens. The outer group holds the whole code; the inner one
    // would give only its last part.
    const std::regex pattern("<p class=\"recovery-code\">([0-9A-Z]{4}(-[0-9A-Z]{4}){4})</p>");
    return std::regex_search(html, match, pattern) ? match[1].str() : "";
}

// Adds the three forms used throughout. Each helper passes post the address the form goes to and,
// last, the page that holds the form: a password change goes to /account/password from /account.
class AccountPagesTest : public SiteTest {
protected:
    // Text that cannot be read as a code counts as no match. A false result therefore proves
    // something only for a code that was seen to match before.
    bool code_matches(UserId user, const std::string& shown) const {
        const auto code = RecoveryCode::read_typed(shown);
        return code && recovery_->matches(user, *code);
    }
    // Makes the second step of revoke_everything fail while web sessions can still be revoked.
    // Undo it with the function below before expecting a revoke to succeed.
    void break_game_token_files() { break_token_files("login-tokens"); }
    void mend_game_token_files() { mend_token_files("login-tokens"); }
    Response sign_up(Browser& browser, std::string name, std::string password, std::string confirm) {
        return post("/signup", browser, {{"name", std::move(name)}, {"password", std::move(password)},
                                         {"confirm", std::move(confirm)}},
                    "/signup");
    }
    Response log_in(Browser& browser, std::string name, std::string password) {
        return post("/login", browser, {{"name", std::move(name)}, {"password", std::move(password)}}, "/login");
    }
    // Sends all three fields as given, without filling in a matching confirmation, so that tests
    // can make them differ.
    Response change(Browser& browser, std::string current, std::string password, std::string confirm) {
        return post("/account/password", browser,
                    {{"current", std::move(current)}, {"password", std::move(password)}, {"confirm", std::move(confirm)}},
                    "/account");
    }
};

// Calls the rule function directly, with no site, and always for the name "racer-name". Several
// rows break more than one rule, which is how the order is pinned down.
TEST(NewPasswordProblem, RulesInTheirOrder) {
    struct Case {
        std::optional<std::string_view> password;
        std::optional<std::string_view> confirm;
        std::optional<std::string_view> problem;
    };
    // The limits are written out, not built from the constants, so a change to either constant
    // fails here.
    const std::string length = "Use 8 to 19 characters: the game's sign-in box cannot take longer passwords.";
    const std::string keyboard =
        "Use letters, digits, spaces and the symbols on a US keyboard: the game cannot type other characters.";
    // The length rows sit on both sides of each limit: 7 and 8 bytes, 19 and 20. The accented row
    // has 10 bytes, so it gets past the length and fails on its characters; "RACER-NAME" passes
    // both and fails only as the name.
    const Case cases[] = {
        {"abcdefgh", "abcdefgH", "The two passwords differ."},
        {"abc", "abcd", "The two passwords differ."},  // differing comes first, before the length
        {"abcdefg", "abcdefg", length},
        {"abcdefgh", "abcdefgh", std::nullopt},
        {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs", std::nullopt},
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst", length},
        {"abcd\tefgh", "abcd\tefgh", keyboard},
        {"caf\xC3\xA9 noir", "caf\xC3\xA9 noir", keyboard},
        {"  spaces ok ~", "  spaces ok ~", std::nullopt},
        {"RACER-NAME", "RACER-NAME", "Your password must not be your name."},
        {std::nullopt, std::nullopt, length},
    };
    for (const auto& c : cases) {
        // Prints the password of a failing row, or "-" for the row without one.
        EXPECT_EQ(new_password_problem("racer-name", c.password, c.confirm), c.problem) << c.password.value_or("-");
    }
}

// The notice is chosen by the query code alone, so a fresh browser with no history is enough for
// each row.
TEST_F(AccountPagesTest, LoginPageNoticesByCode) {
    struct Case {
        std::string query;
        std::optional<std::string_view> notice;
    };
    const Case cases[] = {
        {"?m=created", "<p class=\"notice good\" role=\"status\">Account created. Log in to continue.</p>"},
        {"?m=logged-out", "<p class=\"notice good\" role=\"status\">You are logged out.</p>"},
        {"?m=everywhere", "<p class=\"notice good\" role=\"status\">You are logged out everywhere.</p>"},
        {"?m=sign-in-first", "<p class=\"notice bad\" role=\"status\">Log in to see that page.</p>"},
        {"?m=other", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        Browser browser;
        const Response page = get("/login" + c.query, browser);
        // Still 200 for the "bad" notices: only an error passed by the log-in handler makes the
        // page a 401.
        EXPECT_EQ(page.status(), 200);
        if (c.notice) {
            EXPECT_THAT(page.body(), HasSubstr(*c.notice)) << c.query;
        } else {
            // Looks for the notice's role attribute and not for a text, so any notice at all would
            // fail the unknown code.
            EXPECT_THAT(page.body(), Not(HasSubstr("role=\"status\""))) << c.query;
        }
    }
}

// Page and status must be the same whatever was wrong, while the log may differ: an unknown name
// is masked there, and a malformed one is not logged at all.
TEST_F(AccountPagesTest, WrongLoginsAnswerAlikeAndCount) {
    make_account("Racer", "goodpassword");
    struct Case {
        std::string name;
        std::string password;
        std::string log;     // "" when nothing is logged
        std::string prefill;
    };
    // The 30-character and the empty password must be answered like a wrong one. "<script>" is not
    // a valid name but short enough to be shown again, so it also proves that the field is
    // escaped.
    const Case cases[] = {
        {"Racer", "wrongpassword", "[web] security: login failed: Racer from 203.0.113.7\n", "Racer"},
        {"nosuch", "wrongpassword", "[web] security: login failed: (no such account) from 203.0.113.7\n", "nosuch"},
        {"  Racer  ", std::string(30, 'x'), "[web] security: login failed: Racer from 203.0.113.7\n", "Racer"},
        {"Racer", "", "[web] security: login failed: Racer from 203.0.113.7\n", "Racer"},
        {"abcdefghijklmnopq", "goodpassword", "", ""},  // 17 characters: no name, not prefilled
        {"<script>", "goodpassword", "", "&lt;script&gt;"},
    };
    for (const auto& c : cases) {
        new_log_minute();  // each case's line whole, not as a repeat of the one before
        Browser browser;
        Response page;
        const std::string err = stderr_of([&] { page = log_in(browser, c.name, c.password); });
        EXPECT_EQ(page.status(), 401) << c.name;
        EXPECT_THAT(page.body(), HasSubstr("<p class=\"notice bad\" role=\"status\">Wrong name or password.</p>"));
        EXPECT_THAT(page.body(), HasSubstr("name=\"name\" value=\"" + c.prefill + "\"")) << c.name;
        EXPECT_EQ(err, c.log) << c.name;
        EXPECT_TRUE(browser.session.empty());
    }
}

// The fifth failure sets the lock, so the sixth attempt is refused although its password is right.
// The differing log text, "refused, throttled" instead of "failed", shows that it stopped at the
// guard.
TEST_F(AccountPagesTest, ThrottledLoginIsRefusedWithoutCheckingThePassword) {
    make_account("Racer", "goodpassword");
    Browser browser;
    for (int i = 0; i < 5; ++i) {
        stderr_of([&] { log_in(browser, "Racer", "wrongpassword"); });
    }
    Response page;
    const std::string err = stderr_of([&] { page = log_in(browser, "Racer", "goodpassword"); });
    EXPECT_EQ(page.status(), 429);
    EXPECT_THAT(page.body(), HasSubstr("Too many attempts. Wait a few minutes, then try again."));
    EXPECT_EQ(err, "[web] security: login refused, throttled: Racer from 203.0.113.7\n");
    // The first lock is short: one second later the same password gets in.
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(log_in(browser, "Racer", "goodpassword").status(), 303);
}

// Each ban is tried with the right and then with a wrong password. The first is told of the ban,
// the second gets the ordinary wrong-password page with no hint of it.
TEST_F(AccountPagesTest, SuspendedLoginIsToldOnlyToTheRightPassword) {
    const UserId user = make_account("Racer", "goodpassword");
    // Bans are measured on the wall clock and the guard's locks on clock_, so each can be moved
    // without touching the other.
    wall_->set(1799582400);  // 2027-01-10 12:00 UTC
    struct Case {
        std::optional<std::uint64_t> until;
        std::string text;
    };
    // The second row ends 7200 seconds after the time set above, at 14:00. One second more must
    // read 14:01: the minute is rounded up, so the page never names a time at which the ban still
    // holds.
    const Case cases[] = {
        {std::nullopt, "This account is suspended."},
        {1799589600, "This account is suspended until 2027-01-10 14:00 UTC."},
        {1799589601, "This account is suspended until 2027-01-10 14:01 UTC."},
    };
    for (const auto& c : cases) {
        // Bans the same player again in each round, and the page is expected to show the newest
        // end.
        ASSERT_TRUE(bans_->ban(Ban{user, wall_->unix_seconds(), c.until, "abuse"}).has_value());
        Browser browser;
        Response page;
        // Typed in lower case on purpose; the expected log line has the stored spelling, "Racer".
        const std::string err = stderr_of([&] { page = log_in(browser, "racer", "goodpassword"); });
        EXPECT_EQ(page.status(), 403) << c.text;
        EXPECT_THAT(page.body(), HasSubstr(fmt::format("<p class=\"notice bad\" role=\"status\">{}</p>", c.text)));
        EXPECT_THAT(page.body(), Not(HasSubstr("abuse")));  // the operator's reason is theirs
        EXPECT_EQ(err, "[web] security: login refused, account suspended: Racer from 203.0.113.7\n");
        EXPECT_TRUE(browser.session.empty());
        // A wrong password learns nothing of the ban.
        Response wrong;
        stderr_of([&] { wrong = log_in(browser, "Racer", "wrongpassword"); });
        EXPECT_EQ(wrong.status(), 401);
        EXPECT_THAT(wrong.body(), HasSubstr("Wrong name or password."));
        EXPECT_THAT(wrong.body(), Not(HasSubstr("suspended")));
        clock_.advance(std::chrono::minutes(30));  // the guard forgets the wrong password
    }
    // Counts the sessions in the store itself, in case one was started without its cookie reaching
    // the browser.
    EXPECT_EQ(sessions_->len(), 0u);
    // The ban with an end: from that second on, the player logs in again.
    wall_->set(1799589601);
    Browser browser;
    EXPECT_EQ(log_in(browser, "Racer", "goodpassword").status(), 303);
    EXPECT_FALSE(browser.session.empty());
}

// A guesser hammering the log-in form writes one line a minute for each thing it tries and
// one summary of the repeats, not a line per attempt.
TEST_F(AccountPagesTest, AFloodOfRefusedLogInsIsSummedUpOnceAMinute) {
    make_account("Racer", "goodpassword");
    Browser browser;
    const std::string err = stderr_of([&] {
        for (int i = 0; i < 200; ++i) {
            // Even turns try "Racer" and odd ones "Nobody", 100 each. The first five fail, three
            // for Racer and two for Nobody, and fill the address's allowance, so both names are
            // refused from then on.
            log_in(browser, i % 2 == 0 ? "Racer" : "Nobody", "wrongpassword");
        }
    });
    // One line for each new pair of event and name, in order of first appearance. The sixth
    // attempt, i = 5, is Nobody's, so the refusal of the unknown name comes before Racer's.
    EXPECT_EQ(err, "[web] security: login failed: Racer from 203.0.113.7\n"
                   "[web] security: login failed: (no such account) from 203.0.113.7\n"
                   "[web] security: login refused, throttled: (no such account) from 203.0.113.7\n"
                   "[web] security: login refused, throttled: Racer from 203.0.113.7\n");
    new_log_minute();
    // Nothing is summed up until another event arrives in a later minute, so this one attempt
    // brings the summaries out ahead of its own line. Each count leaves out the attempt that
    // already had a line: 98 refusals for the unknown name become "97 more".
    const std::string summaries = stderr_of([&] { log_in(browser, "Racer", "wrongpassword"); });
    // Every one of the 200 attempts is in a line or a count: 3 + 2 failed, 98 + 97 refused.
    EXPECT_EQ(summaries,
              "[web] security: … and 2 more failed log-ins (Racer) from 203.0.113.0/24 in the last minute\n"
              "[web] security: … and 1 more failed log-ins ((no such account)) from 203.0.113.0/24 in the last "
              "minute\n"
              "[web] security: … and 97 more refused log-ins ((no such account)) from 203.0.113.0/24 in the last "
              "minute\n"
              "[web] security: … and 96 more refused log-ins (Racer) from 203.0.113.0/24 in the last minute\n"
              "[web] security: login refused, throttled: Racer from 203.0.113.7\n");
}

// Follows a new player from the form to the game's account store and checks that the same browser
// is logged in straight away.
TEST_F(AccountPagesTest, SignUpMakesTheGamesAccountAndLogsIn) {
    Browser browser;
    Response page;
    // The blanks around the name must be trimmed and the one inside the password kept.
    const std::string err = stderr_of([&] { page = sign_up(browser, " NewRacer ", "pass word1", "pass word1"); });
    EXPECT_EQ(err, "[web] account NewRacer (user 1) created from 203.0.113.7\n");
    ASSERT_FALSE(browser.session.empty());
    // The account is the one the game logs in with, under the game's password rules.
    const auto verified = accounts_->verify(*AccountName::parse("newracer"), "pass word1");
    // Looked up as "newracer": names are found without regard to case and keep the spelling from
    // sign-up.
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->name.text(), "NewRacer");
    // Without a recovery-code store the player goes straight on.
    if (page.status() == 303) {
        EXPECT_EQ(page.header("location"), "/friends?m=welcome");
    } else {
        EXPECT_EQ(page.status(), 200);
        EXPECT_THAT(page.body(), HasSubstr("href=\"/friends?m=welcome\">I saved it</a>"));
    }
    // A logged-in browser is sent away from the sign-up page, which also proves that the session
    // works.
    EXPECT_EQ(get("/signup", browser).status(), 303);
}

// None of these may create an account. Several rows carry two mistakes, and the text shows which
// one is told first.
TEST_F(AccountPagesTest, SignUpRefusalsInOrder) {
    make_account("Taken", "goodpassword");
    struct Case {
        std::string name;
        std::string password;
        std::string confirm;
        std::uint16_t status;
        std::string text;
    };
    // "1abc" comes with passwords that are too short and differ, yet the name is what is told.
    // "frEsh" and "fresh" differ by case alone and are also too short; differing comes first.
    const Case cases[] = {
        {"ab", "goodpassword", "goodpassword", 422, "That name won&#39;t work: name must be 3 to 16 characters."},
        {"1abc", "x", "y", 422,
         "That name won&#39;t work: name has characters other than letters, digits, &#39;_&#39; and &#39;-&#39;."},
        {"Admin", "goodpassword", "goodpassword", 422, "That name won&#39;t work: name is reserved."},
        {"Fresh", "short", "short", 422, "Use 8 to 19 characters"},
        {"Fresh", "frEsh", "fresh", 422, "The two passwords differ."},
    };
    for (const auto& c : cases) {
        Browser browser;
        const Response page = sign_up(browser, c.name, c.password, c.confirm);
        EXPECT_EQ(page.status(), c.status) << c.name;
        EXPECT_THAT(page.body(), HasSubstr(c.text)) << c.name;
    }
    Browser browser;
    // Five characters, so the length rule answers before the comparison with the name. The nine
    // characters of "FRESHNAME" get past it and reach the name rule.
    const Response same_as_name = sign_up(browser, "Fresh", "FRESH", "FRESH");
    EXPECT_THAT(same_as_name.body(), HasSubstr("Use 8 to 19"));
    const Response name_password = sign_up(browser, "Freshname", "FRESHNAME", "FRESHNAME");
    EXPECT_THAT(name_password.body(), HasSubstr("Your password must not be your name."));
    const Response tab = sign_up(browser, "Freshname", "tab\there1", "tab\there1");
    EXPECT_THAT(tab.body(), HasSubstr("US keyboard"));
    // Differs from the stored "Taken" only in case and still counts as taken. The form gets the
    // typed spelling back, not the stored one.
    const Response taken = sign_up(browser, "taken", "goodpassword", "goodpassword");
    EXPECT_EQ(taken.status(), 409);
    EXPECT_THAT(taken.body(), HasSubstr("That name is taken. Pick another."));
    EXPECT_THAT(taken.body(), HasSubstr("value=\"taken\""));
}

// Taken names count against the address. The eleventh try uses a free name and is refused all the
// same, so the lock is on the address and not on the name.
TEST_F(AccountPagesTest, TakenNamesThrottleTheAddressFromTheTenth) {
    make_account("Taken", "goodpassword");
    Browser browser;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(sign_up(browser, "Taken", "goodpassword", "goodpassword").status(), 409) << i;
    }
    const Response refused = sign_up(browser, "Fresh", "goodpassword", "goodpassword");
    EXPECT_EQ(refused.status(), 429);
    EXPECT_THAT(refused.body(), HasSubstr("Too many attempts. Wait a few minutes, then try again."));
    // The taken names used no sign-up places: after the lockout the address may still sign up.
    clock_.advance(std::chrono::seconds(1));
    // Both the throttle and the daily limit answer 429, so anything else proves that neither
    // applies. Ten kept places would have gone past the limit of three that the next test shows.
    EXPECT_NE(sign_up(browser, "Fresh", "goodpassword", "goodpassword").status(), 429);
}

TEST_F(AccountPagesTest, SignUpLimitPerAddress) {
    for (const char* name : {"One", "Two", "Three"}) {
        // A new browser for each account, because signing up leaves the browser logged in and a
        // logged-in one no longer gets the form.
        Browser browser;
        stderr_of([&] { sign_up(browser, name, "goodpassword", "goodpassword"); });
    }
    Browser browser;
    Response page;
    // The log line carries the address but not the name that was tried.
    const std::string err = stderr_of([&] { page = sign_up(browser, "Four", "goodpassword", "goodpassword"); });
    EXPECT_EQ(page.status(), 429);
    EXPECT_THAT(page.body(), HasSubstr("No more new accounts from your network today. Try again tomorrow."));
    EXPECT_EQ(err, "[web] security: sign-up refused, limit reached: 203.0.113.7\n");
}

// Sets up every kind of log-in that the change must end, two browsers and the game's saved
// log-ins, and checks that just the browser making the change comes out with a session.
TEST_F(AccountPagesTest, PasswordChangeEndsEveryOtherLoginAndKeepsThisBrowser) {
    const UserId user = make_account("Racer", "goodpassword");
    Browser here = logged_in("Racer", "goodpassword");
    Browser there = logged_in("Racer", "goodpassword");
    // Two saved log-ins are issued; the second is kept so that its owner can be asked for after
    // the change.
    ASSERT_TRUE(game_tokens_->issue(user, wall_->unix_seconds()).has_value());
    const auto game_token = *game_tokens_->issue(user, wall_->unix_seconds());
    Response response;
    const std::string err =
        stderr_of([&] { response = change(here, "goodpassword", "newpassword", "newpassword"); });
    EXPECT_EQ(err, "[web] security: password changed: Racer from 203.0.113.7\n");
    ASSERT_EQ(response.status(), 200);  // the new recovery code's page
    EXPECT_THAT(response.body(), HasSubstr("<p class=\"notice good\" role=\"status\">Password changed. Other "
                                           "browsers and the game&#39;s saved log-in were signed out, and "
                                           "notifications were turned off on every device. Your old recovery code "
                                           "no longer works.</p>"));
    EXPECT_THAT(response.body(), HasSubstr("<a class=\"button\" href=\"/account\">I saved it</a>"));
    EXPECT_EQ(game_tokens_->owner(game_token, wall_->unix_seconds()), std::nullopt);
    // Two sessions existed before. The one left is the new session started after the revoke.
    EXPECT_EQ(sessions_->len(), 1u);
    EXPECT_EQ(get("/account", there).status(), 303);  // signed out
    // The page with the new code links to plain /account, so the test asks for the notice with its
    // code itself.
    const Response account = get("/account?m=password-changed", here);
    EXPECT_EQ(account.status(), 200);
    EXPECT_THAT(account.body(), HasSubstr("<p class=\"notice good\" role=\"status\">Password changed. Other browsers "
                                          "and the game&#39;s saved log-in were signed out, and notifications were "
                                          "turned off on every device.</p>"));
    // Asks the store directly, so neither the guard nor a session can influence the answer.
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "newpassword").has_value());
    EXPECT_FALSE(accounts_->verify(*AccountName::parse("Racer"), "goodpassword").has_value());
}

TEST_F(AccountPagesTest, PasswordChangeRefusals) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // The confirmation differs in its last letter only.
    EXPECT_THAT(change(browser, "goodpassword", "newpassword", "newpasswore").body(),
                HasSubstr("The two passwords differ."));
    Response wrong;
    const std::string err = stderr_of([&] { wrong = change(browser, "badpassword", "newpassword", "newpassword"); });
    EXPECT_EQ(wrong.status(), 422);
    EXPECT_THAT(wrong.body(), HasSubstr("Your current password is wrong."));
    EXPECT_EQ(err, "[web] security: wrong current password: Racer from 203.0.113.7\n");
    // A refused change must leave the old password in force.
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "goodpassword").has_value());
}

TEST_F(AccountPagesTest, RevokeFailureIsToldAndThePasswordStaysChanged) {
    const UserId user = make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // Gives the revoke a saved log-in to remove.
    ASSERT_TRUE(game_tokens_->issue(user, wall_->unix_seconds()).has_value());
    // The game's token files can no longer be written: their temporary path and journal are
    // directories.
    break_game_token_files();
    Response response;
    const std::string err =
        stderr_of([&] { response = change(browser, "goodpassword", "newpassword", "newpassword"); });
    // The change itself succeeded, so the answer is the normal page with the new code; only its
    // text admits the failed part.
    ASSERT_EQ(response.status(), 200);
    EXPECT_THAT(response.body(), HasSubstr("Password changed. Not every other browser, saved log-in or device could "
                                           "be signed out: use &quot;Log out everywhere&quot; on your account page "
                                           "to try again. Your old recovery code no longer works."));
    // These words belong to the text for full success, so they must not appear when one store
    // failed.
    EXPECT_THAT(response.body(), Not(HasSubstr("were signed out")));
    EXPECT_THAT(err, HasSubstr("[web] login token store error: "));
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "newpassword").has_value());
    const Response page = get("/account?m=password-changed-partly", browser);
    EXPECT_THAT(page.body(), HasSubstr("Password changed. Not every other browser, saved log-in or device could be "
                                       "signed out"));
    EXPECT_THAT(page.body(), Not(HasSubstr("were signed out")));
}

TEST_F(AccountPagesTest, LogOutEverywhereIsNotReportedDoneWhileTheFileHoldsSessions) {
    const UserId user = make_account("Racer", "goodpassword");
    // The saved log-in must be issued before the files are broken, as issuing needs to write them
    // too.
    ASSERT_TRUE(game_tokens_->issue(user, wall_->unix_seconds()).has_value());
    break_game_token_files();
    Browser browser = logged_in("Racer", "goodpassword");
    Response first;
    // The page must not say done after a partial success: the web sessions could be revoked, the
    // game's log-in could not.
    stderr_of([&] { first = post("/account/everywhere", browser, {}, "/account"); });
    EXPECT_EQ(first.status(), 500);
    EXPECT_THAT(first.body(), HasSubstr("<h1>Not done</h1><p>Something went wrong. Try again later.</p>"));
    // Tried again while the file still holds the game's token: still not done.
    Browser again = logged_in("Racer", "goodpassword");
    Response second;
    // Logged in anew because the first try may have ended that browser's session. Were only the
    // store's memory cleared on the first try, a second one could wrongly find nothing left to do.
    stderr_of([&] { second = post("/account/everywhere", again, {}, "/account"); });
    EXPECT_EQ(second.status(), 500);
    // Once the disk takes writes again, the next try is done.
    mend_game_token_files();
    Browser last = logged_in("Racer", "goodpassword");
    Response third = post("/account/everywhere", last, {}, "/account");
    EXPECT_EQ(third.status(), 200);  // the new recovery code's page, going on to the login page
    EXPECT_THAT(third.body(), HasSubstr("<a class=\"button\" href=\"/login?m=everywhere\">I saved it</a>"));
    EXPECT_TRUE(last.session.empty());
    // Opens the file a second time instead of asking the live store, because the point is what
    // would be there after a restart.
    const auto files = MemoryLoginTokens::open(dir_ / "login-tokens.txt", wall_->unix_seconds());
    ASSERT_TRUE(files);
    EXPECT_EQ((*files)->len(), 0u);
}

// Both ways of shutting others out must also replace the recovery code, whether or not one
// existed. Otherwise a code made by someone who knew the old password would still let them set a
// new one.
TEST_F(AccountPagesTest, PasswordChangeAndLoggingOutEverywhereEndACodeSomeoneElseMade) {
    struct Case {
        std::string name;
        bool everywhere;
        bool someone_made_a_code;  // else the player had none
        std::string next;          // where "I saved it" goes
    };
    // Every pairing of the two actions with and without an earlier code. Each row has its own
    // account, so no code or session carries over.
    const Case cases[] = {
        {"Changer", false, true, "/account"},
        {"Leaver", true, true, "/login?m=everywhere"},
        {"Codeless", false, false, "/account"},
        {"Codeless2", true, false, "/login?m=everywhere"},
    };
    for (const auto& c : cases) {
        const UserId user = make_account(c.name, "goodpassword");
        std::string theirs;
        if (c.someone_made_a_code) {
            // Someone who once had the password makes a code of their own.
            Browser intruder = logged_in(c.name, "goodpassword");
            Response made;
            stderr_of([&] { made = post("/account/recovery", intruder, {{"current", "goodpassword"}}, "/account"); });
            theirs = shown_code(made.body());
            // Shows that the other person's code works first; without this, the later check that
            // it no longer matches could pass for a code misread from the page.
            ASSERT_TRUE(code_matches(user, theirs)) << c.name;
        }
        Browser owner = logged_in(c.name, "goodpassword");
        Response fixed;
        stderr_of([&] {
            fixed = c.everywhere ? post("/account/everywhere", owner, {}, "/account")
                                 : change(owner, "goodpassword", "newpassword", "newpassword");
        });
        ASSERT_EQ(fixed.status(), 200) << c.name;
        EXPECT_THAT(fixed.body(), HasSubstr("<h1>Save your recovery code</h1>"));
        EXPECT_THAT(fixed.body(), HasSubstr("Your old recovery code no longer works.</p>"));
        EXPECT_THAT(fixed.body(), HasSubstr(fmt::format("<a class=\"button\" href=\"{}\">I saved it</a>", c.next)));
        const std::string mine = shown_code(fixed.body());
        // The code on the page must be the one the store accepts, not merely something of the
        // right shape.
        EXPECT_TRUE(code_matches(user, mine)) << c.name;
        if (c.someone_made_a_code) {
            EXPECT_NE(mine, theirs);
            EXPECT_FALSE(code_matches(user, theirs)) << c.name;
            // Nor does the site take it for a reset.
            Browser stranger;
            // The reset's new password obeys every rule, so the old code is the only thing left to
            // refuse.
            Response reset;
            stderr_of([&] {
                reset = post("/forgot", stranger, {{"name", c.name}, {"code", theirs}, {"password", "takenover1"},
                                                   {"confirm", "takenover1"}},
                             "/forgot");
            });
            EXPECT_EQ(reset.status(), 401) << c.name;
        }
        // Logged out everywhere, the page is a visitor's; after a change, this browser stays in.
        EXPECT_EQ(owner.session.empty(), c.everywhere) << c.name;
        // Checks the session on the server as well as the cookie: a redirect to log in after
        // logging out everywhere, the account page after a change.
        EXPECT_EQ(get("/account", owner).status(), c.everywhere ? 303 : 200) << c.name;
    }
}

// The worst point to fail: the password and the recovery code are already replaced when the
// session cannot be started. Without the code on this page the player could not learn it, since
// the old one is gone.
TEST_F(AccountPagesTest, ANewSessionThatCannotStartStillShowsTheNewCode) {
    const UserId user = make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // The web sessions' files take no writes: neither the revoke nor the new session is saved.
    break_token_files("web-sessions");
    Response response;
    stderr_of([&] { response = change(browser, "goodpassword", "newpassword", "newpassword"); });
    ASSERT_EQ(response.status(), 200);
    const std::string code = shown_code(response.body());
    EXPECT_TRUE(code_matches(user, code));
    // The same broken files made the revoke fail, so the text is the one for a partial change.
    EXPECT_THAT(response.body(), HasSubstr("Not every other browser, saved log-in or device could be signed out"));
    EXPECT_THAT(response.body(), HasSubstr("<a class=\"button\" href=\"/login\">I saved it</a>"));
    EXPECT_THAT(response.body(), Not(HasSubstr("action=\"/logout\"")));  // shown to a visitor
    // The old cookie must be gone too, because the page is rendered for a visitor and sends the
    // player to log in.
    EXPECT_TRUE(browser.session.empty());
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "newpassword").has_value());
}

// When no new code can be stored the old one goes on working, and the player has to be told so.
// The rows cover a password change with and without a failed revoke, and logging out everywhere.
TEST_F(AccountPagesTest, ACodeThatCannotBeReplacedIsToldTruthfully) {
    struct Case {
        std::string name;
        bool everywhere;
        bool tokens_fail;  // revoking the game's saved log-ins fails too
        std::string location;
        std::string text;
    };
    const Case cases[] = {
        {"Changer", false, false, "/account?m=password-changed-code-kept",
         "Password changed. Other browsers and the game&#39;s saved log-in were signed out, and notifications were "
         "turned off on every device. But your recovery code could not be replaced, so a code made before still "
         "works: make a new one below."},
        {"Partial", false, true, "/account?m=password-partly-code-kept",
         "Password changed. Not every other browser, saved log-in or device could be signed out, and your recovery "
         "code could not be replaced, so a code made before still works: use &quot;Log out everywhere&quot; and make "
         "a new recovery code below."},
        {"Leaver", true, false, "/login?m=everywhere-code-kept",
         "You are logged out everywhere. But your recovery code could not be replaced, so a code made before still "
         "works: log in and make a new one on your account page."},
    };
    for (const auto& c : cases) {
        const UserId user = make_account(c.name, "goodpassword");
        // Kept so that the test can show afterwards that the old code really is still valid, as
        // the notice says.
        const auto before = recovery_->issue(user);
        ASSERT_TRUE(before.has_value());
        ASSERT_TRUE(game_tokens_->issue(user, wall_->unix_seconds()).has_value());
        Browser browser = logged_in(c.name, "goodpassword");
        // A directory at the temporary path makes every write of the recovery codes fail.
        std::filesystem::create_directory(dir_ / "recovery-codes.tmp");
        if (c.tokens_fail) {
            break_game_token_files();
        }
        Response response;
        const std::string err = stderr_of([&] {
            response = c.everywhere ? post("/account/everywhere", browser, {}, "/account")
                                    : change(browser, "goodpassword", "newpassword", "newpassword");
        });
        // Mended before the checks, so that an ASSERT that ends the test early leaves nothing
        // broken, and the next row can issue its code.
        std::filesystem::remove(dir_ / "recovery-codes.tmp");
        if (c.tokens_fail) {
            mend_game_token_files();
        }
        // With no code to show, the answer is a redirect whose query carries the outcome, not a
        // page.
        ASSERT_EQ(response.status(), 303) << c.name;
        EXPECT_EQ(response.header("location"), c.location);
        EXPECT_THAT(err, HasSubstr(fmt::format("[web] recovery code not issued for user {}: recovery code store "
                                               "error: ",
                                               user)));
        // What the page says is so: the old code still works.
        EXPECT_TRUE(code_matches(user, before->display())) << c.name;
        // Follows the redirect with the same browser, since the account page is shown only to a
        // logged-in one.
        const Response told = get(c.location, browser);
        EXPECT_THAT(told.body(), HasSubstr(fmt::format("<p class=\"notice bad\" role=\"status\">{}</p>", c.text)));
        EXPECT_THAT(told.body(), Not(HasSubstr("no longer works")));
        if (!c.everywhere) {
            EXPECT_TRUE(accounts_->verify(*AccountName::parse(c.name), "newpassword").has_value());
            EXPECT_EQ(told.status(), 200);  // still logged in, with the recovery card below
            EXPECT_THAT(told.body(), HasSubstr("Make a new recovery code"));
        } else {
            EXPECT_TRUE(browser.session.empty());
        }
    }
}

TEST_F(AccountPagesTest, FullDiskOnPasswordChangeKeepsTheOldPassword) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    // Blocks the account store's write, so the failure comes in set_password, before anything is
    // revoked.
    std::filesystem::create_directory(dir_ / "accounts.tmp");
    Response response;
    const std::string err =
        stderr_of([&] { response = change(browser, "goodpassword", "newpassword", "newpassword"); });
    EXPECT_EQ(response.status(), 500);
    EXPECT_THAT(response.body(), HasSubstr("Something went wrong. Try again later."));
    EXPECT_THAT(err, HasSubstr("[web] password change failed: account store error: "));
    // The old password must still verify: a failed write may not leave the new one behind in
    // memory.
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "goodpassword").has_value());
    EXPECT_EQ(get("/account", browser).status(), 200);  // still logged in
}

// The Set-Cookie values of a response.
std::vector<std::string> set_cookies(const Response& response) {
    // A response can carry this header several times, once for each cookie, so all the headers are
    // walked and every match is collected.
    std::vector<std::string> values;
    for (const auto& [name, value] : response.headers()) {
        if (name == "set-cookie") {
            values.push_back(value);
        }
    }
    return values;
}

// Adds the delete form and a way to make friends, so that tests can check the traces an account
// leaves in other players' data.
class DeleteAccountTest : public AccountPagesTest {
protected:
    Response delete_own(Browser& browser, std::string current, bool understood = true) {
        std::vector<std::pair<std::string, std::string>> fields = {{"current", std::move(current)}};
        // An unticked box is left out altogether, as a browser does, and not sent with some other
        // value.
        if (understood) {
            fields.emplace_back("understood", "yes");
        }
        return post("/account/delete", browser, std::move(fields), "/account");
    }
    void befriend(UserId a, UserId b) {
        // A friendship takes two steps, a request from one side and acceptance by the other. A
        // failing ASSERT here leaves only this helper; the test itself goes on.
        ASSERT_TRUE(friends_store_->request(a, b).has_value());
        ASSERT_TRUE(friends_store_->accept(b, a).has_value());
    }
};

TEST_F(DeleteAccountTest, TheAccountPageOffersItWithPasswordAndConfirmation) {
    make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    const std::string page = get("/account", browser).body();
    EXPECT_THAT(page, HasSubstr("<h2>Delete account</h2>"));
    // Runs on into the hidden csrf field, which proves that the token is inside this form and not
    // just somewhere on the page.
    EXPECT_THAT(page, HasSubstr("<form class=\"stack\" method=\"post\" action=\"/account/delete\" data-confirm=\"Delete "
                                "the account Racer and everything the server keeps about it? This cannot be "
                                "undone.\"><input type=\"hidden\" name=\"csrf\""));
    // Logging out everywhere asks first too (through the page script).
    EXPECT_THAT(page, HasSubstr("action=\"/account/everywhere\" data-confirm=\"Log out of every browser and the "
                                "game&#39;s saved log-in, and stop notifications on every device?\">"));
    EXPECT_THAT(page, HasSubstr("<input type=\"checkbox\" name=\"understood\" value=\"yes\" required> I understand "
                                "this cannot be undone</label>"));
    EXPECT_THAT(page, HasSubstr("href=\"/account/data\""));
}

// Gives the account something in each store, a saved log-in, a recovery code, a friend and a
// second browser, then checks after one deletion that all of it is gone.
TEST_F(DeleteAccountTest, RemovesTheAccountFromEveryStoreAndClearsTheCookies) {
    const UserId racer = make_account("Racer", "goodpassword");
    const UserId pal = make_account("Pal", "palpassword");
    befriend(racer, pal);
    const auto game_token = *game_tokens_->issue(racer, wall_->unix_seconds());
    ASSERT_TRUE(recovery_->issue(racer).has_value());
    Browser other = logged_in("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    Browser pal_browser = logged_in("Pal", "palpassword");
    // Makes sure that the friend saw the player before; otherwise their absence afterwards would
    // prove nothing.
    ASSERT_THAT(get("/friends", pal_browser).body(), HasSubstr("Racer"));
    Response response;
    const std::string err = stderr_of([&] { response = delete_own(browser, "goodpassword"); });
    EXPECT_EQ(err, fmt::format("[web] security: account deleted: Racer (user ID {}) with 0 companions from "
                               "203.0.113.7\n",
                               racer));
    ASSERT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("location"), "/?m=deleted");
    // Asks for these two among the cookies, in any order, so others may be set as well. An empty
    // value with Max-Age=0 makes the browser drop a cookie.
    EXPECT_THAT(set_cookies(response),
                ::testing::IsSupersetOf({"__Host-session=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0",
                                         "__Host-anon=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0"}));
    EXPECT_EQ(accounts_->find(racer), std::nullopt);
    EXPECT_EQ(game_tokens_->owner(game_token, wall_->unix_seconds()), std::nullopt);
    EXPECT_FALSE(recovery_->has_code(racer));
    EXPECT_TRUE(friends_store_->list(pal).empty());
    EXPECT_THAT(get("/friends", pal_browser).body(), Not(HasSubstr("Racer")));
    EXPECT_EQ(get("/account", other).status(), 303);  // the other browser is signed out too
    // A browser without any cookies: the notice depends on the query code alone, and the plain
    // home page must not show it.
    Browser after;
    const std::string home = get("/?m=deleted", after).body();
    EXPECT_THAT(home, HasSubstr("<p class=\"notice good\" role=\"status\">Your account has been deleted.</p>"));
    EXPECT_THAT(get("/", after).body(), Not(HasSubstr("has been deleted")));
}

TEST_F(DeleteAccountTest, RefusalsLeaveTheAccountInPlace) {
    struct Case {
        std::string current;
        bool understood;
        std::uint16_t status;
        std::string_view told;
        std::string_view line;
    };
    // The first row has the right password, so only the missing box can refuse it, and it must
    // leave no log line. The other two tick the box and fail on the password.
    const Case cases[] = {
        {"goodpassword", false, 422, "To delete your account, tick &quot;I understand this cannot be undone&quot;.", ""},
        {"badpassword", true, 422, "Your current password is wrong.",
         "[web] security: wrong current password: Racer from 203.0.113.7\n"},
        {"", true, 422, "Your current password is wrong.",
         "[web] security: wrong current password: Racer from 203.0.113.7\n"},
    };
    const UserId racer = make_account("Racer", "goodpassword");
    for (const auto& c : cases) {
        Browser browser = logged_in("Racer", "goodpassword");
        Response response;
        // The last two rows expect the same line. Within one minute the second would be held back
        // for a summary.
        new_log_minute();
        const std::string err = stderr_of([&] { response = delete_own(browser, c.current, c.understood); });
        EXPECT_EQ(response.status(), c.status) << c.current;
        EXPECT_THAT(response.body(), HasSubstr(c.told));
        EXPECT_EQ(err, c.line);
        EXPECT_TRUE(accounts_->find(racer).has_value());
        EXPECT_EQ(get("/account", browser).status(), 200);  // still logged in
    }
}

// Deleting and changing the password go through the same check and so share one count: a lock
// earned on one form closes the other.
TEST_F(DeleteAccountTest, WrongPasswordsLockItAsThePasswordChange) {
    const UserId racer = make_account("Racer", "goodpassword");
    Browser browser = logged_in("Racer", "goodpassword");
    stderr_of([&] {
        for (int i = 0; i < 5; ++i) {
            // The fifth wrong password is still answered as wrong; the lock shows from the sixth
            // attempt on, even with the right one.
            EXPECT_EQ(delete_own(browser, "badpassword").status(), 422);
        }
    });
    EXPECT_EQ(delete_own(browser, "goodpassword").status(), 429);
    EXPECT_TRUE(accounts_->find(racer).has_value());
    // The lock is the password change's too.
    EXPECT_EQ(change(browser, "goodpassword", "newpassword", "newpassword").status(), 429);
}

// The account store has to be the first to change. If its write fails, the friends, saved log-ins
// and session must be untouched, so the player is not left with half an account.
TEST_F(DeleteAccountTest, FullDiskRefusesWithNothingRemoved) {
    const UserId racer = make_account("Racer", "goodpassword");
    const UserId pal = make_account("Pal", "palpassword");
    befriend(racer, pal);
    const auto game_token = *game_tokens_->issue(racer, wall_->unix_seconds());
    Browser browser = logged_in("Racer", "goodpassword");
    std::filesystem::create_directory(dir_ / "accounts.tmp");
    Response response;
    const std::string err = stderr_of([&] { response = delete_own(browser, "goodpassword"); });
    EXPECT_EQ(response.status(), 500);
    EXPECT_THAT(response.body(), HasSubstr("Something went wrong. Try again later."));
    EXPECT_THAT(err, HasSubstr("[web] account deletion failed: account store error: "));
    // The log may not announce a deletion that did not happen.
    EXPECT_THAT(err, Not(HasSubstr("account deleted")));
    EXPECT_TRUE(accounts_->find(racer).has_value());
    EXPECT_EQ(game_tokens_->owner(game_token, wall_->unix_seconds()), racer);
    EXPECT_EQ(friends_store_->list(pal).size(), 1u);
    EXPECT_EQ(get("/account", browser).status(), 200);
}

// An account store whose password checks hold until the test lets them go.
class SlowAccounts final : public AccountStore {
public:
    explicit SlowAccounts(std::shared_ptr<AccountStore> inner) : inner_(std::move(inner)) {}
    // Falls to zero once two checks are inside verify. It must not be counted down a third time,
    // which holds because the gate refuses the third request before it reaches the store.
    std::latch two_started{2};
    std::promise<void> release;
    // Shared, because two threads wait on it. It is made from release and so has to be declared
    // after it.
    std::shared_future<void> released = release.get_future().share();

    std::expected<UserId, AccountError> create(const AccountName& n, std::string_view p) override {
        return inner_->create(n, p);
    }
    std::optional<VerifiedAccount> verify(const AccountName& n, std::string_view p) override {
        // Reports first and blocks after: the other way round, the test would wait for ever for
        // checks that are themselves waiting for the test.
        two_started.count_down();
        released.wait();
        return inner_->verify(n, p);
    }
    std::optional<VerifiedAccount> find(UserId id) const override { return inner_->find(id); }
    std::optional<VerifiedAccount> find_by_name(const AccountName& n) const override { return inner_->find_by_name(n); }
    std::expected<void, AccountError> set_password(UserId id, std::string_view p) override {
        return inner_->set_password(id, p);
    }
    std::expected<VerifiedAccount, AccountError> companion(UserId o, std::uint8_t p,
                                                           const std::optional<AccountName>& d) override {
        return inner_->companion(o, p, d);
    }
    std::vector<VerifiedAccount> companions_of(UserId o) const override { return inner_->companions_of(o); }

private:
    std::shared_ptr<AccountStore> inner_;
};

// The gate's five seconds pass when the test says so.
class ExpiringWait final : public GateWait {
public:
    // Can be set just once, so this object serves a single wait; a second one would throw.
    std::promise<void> waiting;
    std::shared_future<void> expire_signal;
    explicit ExpiringWait(std::shared_future<void> expire) : expire_signal(std::move(expire)) {}
    // Stands in for a timed wait on a condition variable and keeps its contract: called with the
    // lock held, it gives the lock up while blocked, takes it back and returns whether the
    // condition holds at the end.
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable&, Duration timeout,
              const std::function<bool()>& ready) override {
        // The length of the wait is checked here, since the test never really lets that time pass.
        EXPECT_EQ(timeout, std::chrono::seconds(5));
        waiting.set_value();
        // While this request waits, the other threads need the mutex to enter or leave the gate.
        lock.unlock();
        expire_signal.wait();
        lock.lock();
        return ready();
    }
};

class BusyGateTest : public AccountPagesTest {
protected:
    // Called each time a site is built. waiting_ then belongs to the newest gate, so the test must
    // read it only after building its own site.
    std::unique_ptr<GateWait> make_gate_wait() override {
        auto wait = std::make_unique<ExpiringWait>(expire_signal_);
        waiting_ = wait->waiting.get_future();
        return wait;
    }
    std::promise<void> expire_;
    // Taken from expire_, which has to be declared before it.
    std::shared_future<void> expire_signal_ = expire_.get_future().share();
    std::future<void> waiting_;
};

// Holds two password checks open, sends a third and lets its wait run out. The steps are tied
// together by latches and futures instead of sleeps, so the outcome does not depend on timing.
TEST_F(BusyGateTest, ThirdPasswordCheckGetsTheBusyPageAfterTheWait) {
    make_account("Racer", "goodpassword");
    auto slow = std::make_shared<SlowAccounts>(accounts_);
    // Rebuild the site over the slow store (keeping this fixture's gate wait).
    {
        // Built by hand because the account store is part of the services. Push and metrics stay
        // unset; logging in uses neither.
        SiteServices services;
        services.accounts = slow;
        services.sessions = sessions_;
        services.login_tokens = game_tokens_;
        services.login_guard = std::make_shared<LoginGuard>(kAddressThrottle, kAccountThrottle, clock_.boxed());
        services.signup_limit = SignupLimit::create(kSignupsPerAddress, kSignupsTotal, kSignupWindow, clock_.boxed());
        services.web_throttle = std::make_shared<LoginThrottle>(kWebThrottle, clock_.boxed());
        services.wall_clock = wall_;
        services.clock = std::shared_ptr<Clock>(clock_.boxed());
        site_ = *Site::create("https://valdrome.test", std::move(services), entropy_.boxed(), make_gate_wait());
    }
    Browser a, b, c;
    // Each browser fetches its form first, on this thread.
    const auto prepare = [&](Browser& browser) {
        Request r = request(Method::Post, "/login", browser);
        // Fetching the form gives the browser the cookie that its token belongs to, so the request
        // to send is put together only after this.
        const std::string token = csrf_of(get("/login", browser).body());
        r = request(Method::Post, "/login", browser);
        r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        r.body = "name=Racer&password=goodpassword&csrf=" + token;
        return r;
    };
    const Request ra = prepare(a);
    const Request rb = prepare(b);
    const Request rc = prepare(c);
    auto first = std::async(std::launch::async, [&] { return site_->handle(ra, kPeer); });
    auto second = std::async(std::launch::async, [&] { return site_->handle(rb, kPeer); });
    // Both places in the gate must be taken before the third request starts, or it might get one
    // of them.
    slow->two_started.wait();
    auto third = std::async(std::launch::async, [&] { return site_->handle(rc, kPeer); });
    // Makes sure that the third request is really waiting before its time is declared over.
    waiting_.wait();
    expire_.set_value();
    // Collected while the first two still hold their places. Releasing them earlier could make the
    // condition true and let the third one in.
    const Response busy = third.get();
    // EXPECT and not ASSERT: leaving the test here would destroy the futures, whose threads would
    // block for ever without the release below.
    EXPECT_EQ(busy.status(), 503);
    EXPECT_THAT(busy.body(), HasSubstr("<p class=\"notice bad\" role=\"status\">The server is busy. Try again in a "
                                       "moment.</p>"));
    // Lets both held checks go on; they must end as ordinary log-ins, unharmed by the refusal of
    // the third.
    slow->release.set_value();
    EXPECT_EQ(first.get().status(), 303);
    EXPECT_EQ(second.get().status(), 303);
}

}  // namespace
}  // namespace web
