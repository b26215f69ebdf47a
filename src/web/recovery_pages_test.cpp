/*
 * Puts the recovery pages through a whole test site and checks three things: the answer, the line
 * logged to stderr and what the stores hold afterwards. Typically a test signs a player up, cuts
 * the code out of the page that shows it, then posts that code, whole or altered, to the
 * forgotten-password form from another browser. The fixture also holds the code store itself, so a
 * test can ask whether a code still matches without going through the site. Log-in failures add up
 * by address, so the number and order of requests inside a test matter.
 */
#include "web/recovery_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "recovery_codes.hpp"
#include "testing/text_file.hpp"
#include "web/site_test_support.hpp"

namespace web {
namespace {

using testing_site::Browser;
using testing_site::kPeer;
using testing_site::SiteTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs f and returns what was written to stderr meanwhile. GoogleTest allows one stderr capture at
// a time, so sign_up and reset, which capture too, must not be called from inside f.
template <class F>
std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// The pattern takes one group of four and then four more, each with its dash. Group 1 spans the
// whole code, while the inner group would hold only the last part, such as "-7K2M". A page without
// a code gives an empty string.
std::string shown_code(const std::string& html) {
    std::smatch match;
    const std::regex pattern("<p class=\"recovery-code\">([0-9A-Z]{4}(-[0-9A-Z]{4}){4})</p>");
    return std::regex_search(html, match, pattern) ? match[1].str() : "";
}

class RecoveryPagesTest : public SiteTest {
protected:
    // The copy comes after the base set-up, so codes_ shares whatever store that leaves in
    // recovery_.
    void SetUp() override {
        SiteTest::SetUp();
        codes_ = recovery_;
    }

    // Both files of the web-session store: a change lands in the journal before any snapshot.
    std::string sessions_on_disk() const {
        // Joined into one string, so that a single comparison before and after a request shows a
        // change in either file.
        return testing_support::read_text_file(dir_ / "web-sessions.txt") +
               testing_support::read_text_file(dir_ / "web-sessions.journal");
    }

    // Signs up in a fresh browser; the code shown afterwards.
    std::string sign_up(Browser& browser, const std::string& name, const std::string& password) {
        Response page;
        stderr_of([&] {
            page = post("/signup", browser, {{"name", name}, {"password", password}, {"confirm", password}}, "/signup");
        });
        // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
        // function that returns a string.
        EXPECT_EQ(page.status(), 200);
        EXPECT_THAT(page.body(), HasSubstr("<a class=\"button\" href=\"/friends?m=welcome\">I saved it</a>"));
        return shown_code(page.body());
    }

    // Sends the same password in both fields and drops the log. A test that checks the log line
    // has to post the form itself.
    Response reset(Browser& browser, const std::string& name, const std::string& code, const std::string& password) {
        Response page;
        stderr_of([&] {
            page = post("/forgot", browser, {{"name", name}, {"code", code}, {"password", password}, {"confirm", password}},
                        "/forgot");
        });
        return page;
    }

    // Reads the text the way a typed code is read, then asks the store. False covers both a text
    // that is no code at all and a code that is not the user's current one.
    bool code_matches(UserId user, const std::string& typed) const {
        const auto code = RecoveryCode::read_typed(typed);
        return code && codes_->matches(user, *code);
    }

    // The same object as the fixture's recovery_, not a copy of its codes, so it shows what a
    // request has just changed.
    std::shared_ptr<MemoryRecoveryCodes> codes_;
};

TEST_F(RecoveryPagesTest, SignUpShowsTheFirstCodeOnce) {
    Browser browser;
    const std::string code = sign_up(browser, "Racer", "goodpassword");
    // Twenty characters and four dashes make 24. This stops the test on an empty code, since every
    // page contains the empty string and the check on the account page would then fail for a
    // misleading reason.
    ASSERT_EQ(code.size(), 24u);
    EXPECT_TRUE(code_matches(UserId{1}, code));
    const Response account = get("/account", browser);
    EXPECT_THAT(account.body(), Not(HasSubstr(code)));
    EXPECT_THAT(account.body(), HasSubstr("<p>You have a recovery code for a forgotten password. Lost it? Make a new "
                                          "one: the old one stops working.</p>"));
    EXPECT_THAT(account.body(), HasSubstr("<form class=\"stack\" method=\"post\" action=\"/account/recovery\">"));
}

TEST_F(RecoveryPagesTest, ResetSetsThePasswordEndsEveryLoginAndGivesANewCode) {
    Browser first;
    const std::string code = sign_up(first, "Racer", "goodpassword");
    const UserId user{1};
    // Issued straight from the store to stand for the game's saved log-in, which the reset has to
    // end along with the browser sessions.
    const auto game_token = *game_tokens_->issue(user, wall_->unix_seconds());
    // Typed in lower case, with blanks for dashes, O for 0 and L for 1 where the code has them.
    std::string typed;
    // For example "A0B1-C" becomes "aobl c". The pattern in shown_code lets through only ASCII
    // letters, digits and dashes, so std::tolower never gets a negative char.
    for (char c : code) {
        typed += c == '-' ? ' ' : c == '0' ? 'o' : c == '1' ? 'l' : static_cast<char>(std::tolower(c));
    }
    Browser browser;
    Response page;
    const std::string err = stderr_of([&] {
        page = post("/forgot", browser, {{"name", "racer"}, {"code", " " + typed + " "}, {"password", "newpassword"},
                                         {"confirm", "newpassword"}},
                    "/forgot");
    });
    ASSERT_EQ(page.status(), 200) << page.body();
    // The form said "racer", but the log names the account as it was signed up.
    EXPECT_THAT(err, HasSubstr("[web] security: password reset with a recovery code: Racer from 203.0.113.7\n"));
    EXPECT_THAT(page.body(), HasSubstr("<p class=\"notice good\" role=\"status\">Password changed. Every browser and "
                                       "the game&#39;s saved log-in were signed out, and notifications were turned "
                                       "off on every device. Your old recovery code no longer works.</p>"));
    EXPECT_THAT(page.body(), HasSubstr("<a class=\"button\" href=\"/friends\">I saved it</a>"));
    const std::string next = shown_code(page.body());
    EXPECT_NE(next, code);
    EXPECT_FALSE(code_matches(user, code));
    EXPECT_TRUE(code_matches(user, next));
    EXPECT_EQ(game_tokens_->owner(game_token, wall_->unix_seconds()), std::nullopt);
    // 303 is the routing table's answer to a visitor on this path, 200 the page itself, so the two
    // statuses tell a logged-out browser from a logged-in one.
    EXPECT_EQ(get("/account", first).status(), 303);  // the other browser is signed out
    EXPECT_EQ(get("/account", browser).status(), 200);  // this one is logged in
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "newpassword").has_value());
    // The old code does not work twice.
    Browser again;
    const Response used = reset(again, "Racer", code, "otherpassword");
    EXPECT_EQ(used.status(), 401);
    EXPECT_THAT(used.body(), HasSubstr("Wrong name or recovery code."));
}

TEST_F(RecoveryPagesTest, SuspendedResetIsToldOnlyToTheRightCodeAndChangesNothing) {
    Browser owner;
    const std::string code = sign_up(owner, "Racer", "goodpassword");
    const UserId user{1};
    const auto game_token = *game_tokens_->issue(user, wall_->unix_seconds());
    // The timed ban below ends at 1799589600, which is 7200 seconds or two hours later, hence
    // 14:00 in the expected text.
    wall_->set(1799582400);  // 2027-01-10 12:00 UTC
    // First a ban without an end, then one with an end. The timed one has to come last: it is the
    // ban in force after the loop, where the test waits for it to run out.
    for (const std::optional<std::uint64_t> until : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1799589600)}) {
        ASSERT_TRUE(bans_->ban(Ban{user, wall_->unix_seconds(), until, ""}).has_value());
        const std::string text = until ? "This account is suspended until 2027-01-10 14:00 UTC."
                                       : "This account is suspended.";
        // Read after the ban is set, so that only what the refused reset does to the session files
        // can make a difference.
        const std::string sessions_files = sessions_on_disk();
        Browser browser;
        Response page;
        const std::string err = stderr_of([&] {
            page = post("/forgot", browser, {{"name", "racer"}, {"code", code}, {"password", "newpassword"},
                                             {"confirm", "newpassword"}},
                        "/forgot");
        });
        EXPECT_EQ(page.status(), 403) << text;
        EXPECT_THAT(page.body(), HasSubstr(fmt::format("<p class=\"notice bad\" role=\"status\">{}</p>", text)));
        EXPECT_EQ(err, "[web] security: reset refused, account suspended: Racer from 203.0.113.7\n");
        EXPECT_TRUE(browser.session.empty());
        // Nothing changed: the password, the code, the sessions and the game's saved log-in.
        EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "goodpassword").has_value());
        EXPECT_TRUE(code_matches(user, code));
        EXPECT_EQ(sessions_on_disk(), sessions_files);
        EXPECT_EQ(game_tokens_->owner(game_token, wall_->unix_seconds()), user);
        // A wrong code learns nothing of the ban.
        const Response wrong = reset(browser, "Racer", "0000-0000-0000-0000-0000", "newpassword");
        EXPECT_EQ(wrong.status(), 401);
        EXPECT_THAT(wrong.body(), Not(HasSubstr("suspended")));
    }
    // Once the ban has ended, the same code resets the password.
    wall_->set(1799589600);
    Browser browser;
    const Response done = reset(browser, "Racer", code, "newpassword");
    EXPECT_EQ(done.status(), 200) << done.body();
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "newpassword").has_value());
}

TEST_F(RecoveryPagesTest, WrongNamesAndCodesAnswerAlikeAndCount) {
    Browser owner;
    const std::string code = sign_up(owner, "Racer", "goodpassword");
    std::string with_u = code;
    // Keeps the length and the dashes right and spoils one character. The case relies on issued
    // codes never starting with U.
    with_u[0] = 'U';
    // The names count characters without dashes: this text has 19 of them and 23 in all, the next
    // one 21 and 25.
    const std::string nineteen = code.substr(0, code.size() - 1);
    const std::string twenty_one = code + "0";
    // `logged` is the name expected in the log. When no account has the typed name, the log says
    // so and does not repeat what was typed.
    struct Case {
        std::string name;
        std::string code;
        std::string logged;
    };
    // Exactly five cases, as many failures as the address is allowed. A sixth would be answered
    // with 429 in the loop. The last case sends a code that is right for Racer under another name,
    // since a code counts only together with its own account.
    const Case cases[] = {
        {"Racer", with_u, "Racer"},
        {"Racer", nineteen, "Racer"},
        {"Racer", twenty_one, "Racer"},
        {"Racer", "0000-0000-0000-0000-0000", "Racer"},
        {"Nobody", code, "(no such account)"},
    };
    for (const auto& c : cases) {
        new_log_minute();  // each case's line whole, not as a repeat of the one before
        // A new browser for each case, so the failures can add up only by address and not by
        // session.
        Browser browser;
        Response page;
        const std::string err = stderr_of([&] {
            page = post("/forgot", browser, {{"name", c.name}, {"code", c.code}, {"password", "newpassword"},
                                             {"confirm", "newpassword"}},
                        "/forgot");
        });
        EXPECT_EQ(page.status(), 401) << c.code;
        EXPECT_THAT(page.body(), HasSubstr("<p class=\"notice bad\" role=\"status\">Wrong name or recovery code.</p>"));
        EXPECT_EQ(err, fmt::format("[web] security: reset with a wrong recovery code: {} from 203.0.113.7\n", c.logged));
    }
    EXPECT_TRUE(code_matches(UserId{1}, code));
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "goodpassword").has_value());
    // Five failures from this address: the next try is refused without looking at the code.
    Browser browser;
    Response refused;
    const std::string err = stderr_of([&] {
        refused = post("/forgot", browser, {{"name", "Racer"}, {"code", code}, {"password", "newpassword"},
                                            {"confirm", "newpassword"}},
                       "/forgot");
    });
    EXPECT_EQ(refused.status(), 429);
    EXPECT_EQ(err, "[web] security: reset refused, throttled: Racer from 203.0.113.7\n");
}

TEST_F(RecoveryPagesTest, NewCodeNeedsTheCurrentPassword) {
    Browser browser;
    const std::string first = sign_up(browser, "Racer", "goodpassword");
    Response wrong;
    // The form stands on the account page, hence "/account" at the end: /account/recovery takes
    // only the POST and has no page of its own.
    stderr_of([&] { wrong = post("/account/recovery", browser, {{"current", "badpassword"}}, "/account"); });
    EXPECT_EQ(wrong.status(), 422);
    EXPECT_THAT(wrong.body(), HasSubstr("Your current password is wrong."));
    EXPECT_TRUE(code_matches(UserId{1}, first));
    Response made;
    const std::string err =
        stderr_of([&] { made = post("/account/recovery", browser, {{"current", "goodpassword"}}, "/account"); });
    EXPECT_EQ(made.status(), 200);
    EXPECT_EQ(err, "[web] security: new recovery code: Racer from 203.0.113.7\n");
    EXPECT_THAT(made.body(), HasSubstr("<a class=\"button\" href=\"/account\">I saved it</a>"));
    const std::string second = shown_code(made.body());
    EXPECT_FALSE(code_matches(UserId{1}, first));
    EXPECT_TRUE(code_matches(UserId{1}, second));
}

TEST_F(RecoveryPagesTest, FullDiskOnANewCodeKeepsTheOldOne) {
    Browser browser;
    const std::string first = sign_up(browser, "Racer", "goodpassword");
    // A directory in the place of the store's temporary file makes the next save fail, as a full
    // disk would. It is made after the sign-up, which needs a working store for the first code.
    std::filesystem::create_directory(dir_ / "recovery-codes.tmp");
    Response failed;
    const std::string err =
        stderr_of([&] { failed = post("/account/recovery", browser, {{"current", "goodpassword"}}, "/account"); });
    EXPECT_EQ(failed.status(), 500);
    EXPECT_THAT(failed.body(), HasSubstr("Something went wrong. Try again later."));
    EXPECT_THAT(err, HasSubstr("[web] recovery code not issued: recovery code store error: "));
    EXPECT_TRUE(code_matches(UserId{1}, first));
}

// The password is changed before the next code is made, so a failure there must not undo the
// reset, nor leave the used code good for a second one.
TEST_F(RecoveryPagesTest, ResetWhoseNextCodeFailsStillSpendsTheUsedCode) {
    Browser owner;
    const std::string code = sign_up(owner, "Racer", "goodpassword");
    std::filesystem::create_directory(dir_ / "recovery-codes.tmp");
    Browser browser;
    const Response page = reset(browser, "Racer", code, "newpassword");
    EXPECT_EQ(page.status(), 303);
    EXPECT_EQ(page.header("location"), "/friends");
    EXPECT_FALSE(code_matches(UserId{1}, code));
    EXPECT_TRUE(accounts_->verify(*AccountName::parse("Racer"), "newpassword").has_value());
    EXPECT_EQ(get("/account", browser).status(), 200);
    // Without a code the account page says so.
    EXPECT_THAT(get("/account", browser).body(),
                HasSubstr("<p class=\"notice bad\" role=\"status\">You have no recovery code. Without one, a "
                          "forgotten password cannot be reset.</p>"));
}

TEST_F(RecoveryPagesTest, FirstCodeFailureStillLogsTheNewPlayerIn) {
    // Made before the sign-up this time, so the very first code fails. The form is posted directly
    // because sign_up expects a page with a code.
    std::filesystem::create_directory(dir_ / "recovery-codes.tmp");
    Browser browser;
    Response page;
    const std::string err = stderr_of([&] {
        page = post("/signup", browser, {{"name", "Racer"}, {"password", "goodpassword"}, {"confirm", "goodpassword"}},
                    "/signup");
    });
    EXPECT_EQ(page.status(), 303);
    EXPECT_EQ(page.header("location"), "/friends?m=welcome");
    EXPECT_THAT(err, HasSubstr("[web] recovery code not issued for user 1: recovery code store error: "));
    EXPECT_EQ(get("/account", browser).status(), 200);
}

TEST_F(RecoveryPagesTest, ForgotPageAndItsRefusals) {
    Browser visitor;
    const Response page = get("/forgot", visitor);
    EXPECT_EQ(page.status(), 200);
    EXPECT_THAT(page.body(), HasSubstr("<h1>Forgot password</h1>"));
    EXPECT_THAT(page.body(), HasSubstr("name=\"code\" required maxlength=\"40\" autocomplete=\"off\" "
                                       "autocapitalize=\"characters\""));
    EXPECT_THAT(page.body(), HasSubstr("<a href=\"/login\">Back to log in</a>"));
    Browser owner;
    const std::string code = sign_up(owner, "Racer", "goodpassword");
    // Signing up has logged this browser in, and a logged-in player is sent to the account page
    // instead of the reset form.
    EXPECT_EQ(get("/forgot", owner).header("location"), "/account");
    Browser browser;
    // The passwords differ in the last letter only. The code is right and yet still matches
    // afterwards, so a form refused for its passwords does not spend it.
    const Response differ = post("/forgot", browser, {{"name", "Racer"}, {"code", code}, {"password", "newpassword"},
                                                      {"confirm", "newpasswore"}},
                                 "/forgot");
    EXPECT_EQ(differ.status(), 422);
    EXPECT_THAT(differ.body(), HasSubstr("The two passwords differ."));
    EXPECT_TRUE(code_matches(UserId{1}, code));
    // A name with a dot, which nobody signed up with, gets the same 401 as a wrong code and no
    // separate message about the name.
    const Response bad_name = reset(browser, "a.b", code, "newpassword");
    EXPECT_EQ(bad_name.status(), 401);
}

}  // namespace
}  // namespace web
