/*
 * Serves the forms for logging in, signing up, changing the password, logging out everywhere and
 * deleting the account. Page builders turn an error text or a result code from the query into a
 * notice above the form; the action handlers run the cheap form checks first, then the throttles,
 * then any password work inside the site's hash gate. A refusal answers with the same form and a
 * fitting status, while success redirects or shows a new recovery code. Handlers share the Visit,
 * which carries the logged-in user, and the login guard, whose counts cover both the log-in form
 * and the current-password checks.
 */
#include "web/account_pages.hpp"

#include <fmt/format.h>

#include "console.hpp"
#include "lobby/password.hpp"
#include "metrics.hpp"
#include "web/html.hpp"
#include "web/recovery_pages.hpp"
#include "web/site.hpp"
#include "web/suspension.hpp"

namespace web {
namespace {

// One text for a malformed name, an unknown name and a wrong password, so the log-in page does not
// tell them apart.
constexpr std::string_view kWrongLogin = "Wrong name or password.";
constexpr std::string_view kWrongCurrent = "Your current password is wrong.";
constexpr std::string_view kPasswordChanged =
    "Password changed. Other browsers and the game's saved log-in were signed out, and notifications were turned "
    "off on every device.";
constexpr std::string_view kPasswordChangedPartly =
    "Password changed. Not every other browser, saved log-in or device could be signed out: use \"Log out "
    "everywhere\" below to try again.";
// The checkbox label in account_page. kTickUnderstood quotes these words, so the two must change
// together.
constexpr std::string_view kUnderstood = "I understand this cannot be undone";
constexpr std::string_view kTickUnderstood =
    "To delete your account, tick \"I understand this cannot be undone\".";
// Told when the remover answers NotAnOwner: companions go when their owner is deleted, not by
// themselves.
constexpr std::string_view kDeleteCompanion =
    "This account is a companion of another account: log in with that one to delete both.";
// The account page's code when the password changed but revoking the other logins failed.
constexpr std::string_view kPartlyCode = "password-changed-partly";
// Above the new recovery code that a password change or logging out everywhere shows: whoever
// once had the password may have made the old code, which must not outlive the owner's fix.
constexpr std::string_view kChangedNewCode =
    "Password changed. Other browsers and the game's saved log-in were signed out, and notifications were turned "
    "off on every device. Your old recovery code no longer works.";
// Shown on the recovery-code page, hence "on your account page"; the texts that the account page
// itself shows say "below" instead.
constexpr std::string_view kChangedPartlyNewCode =
    "Password changed. Not every other browser, saved log-in or device could be signed out: use \"Log out "
    "everywhere\" on your account page to try again. Your old recovery code no longer works.";
constexpr std::string_view kEverywhereNewCode =
    "You are logged out everywhere. Your old recovery code no longer works.";
// The account page's and login page's codes when no new recovery code could be made.
constexpr std::string_view kCodeKeptCode = "password-changed-code-kept";
// Both things went wrong: some log-in could not be revoked and no new recovery code was stored.
// change_password picks between this and kCodeKeptCode by whether revoke_everything came back
// empty.
constexpr std::string_view kPartlyCodeKeptCode = "password-partly-code-kept";
constexpr std::string_view kEverywhereCodeKeptCode = "everywhere-code-kept";
constexpr std::string_view kChangedCodeKept =
    "Password changed. Other browsers and the game's saved log-in were signed out, and notifications were turned "
    "off on every device. But your recovery code could not be replaced, so a code made before still works: make a "
    "new one below.";
constexpr std::string_view kChangedPartlyCodeKept =
    "Password changed. Not every other browser, saved log-in or device could be signed out, and your recovery code "
    "could not be replaced, so a code made before still works: use \"Log out everywhere\" and make a new recovery "
    "code below.";
constexpr std::string_view kEverywhereCodeKept =
    "You are logged out everywhere. But your recovery code could not be replaced, so a code made before still "
    "works: log in and make a new one on your account page.";

// Gives back what was typed into a refused name field, but only up to the length a name may have:
// 16 characters are echoed, 17 leave the field blank. The view points into the caller's text.
std::string_view prefill(std::string_view trimmed) {
    return trimmed.size() <= AccountName::kMaxLength ? trimmed : std::string_view();
}

// ASCII only and independent of the locale; bytes outside A to Z pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Equal sizes are also what makes b[i] valid in the loop below.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Folds a missing field and a text that Password::create refuses into one empty result, so callers
// can treat both without spending a hash on them.
std::optional<Password> acceptable_password(std::optional<std::string_view> field) {
    if (!field) {
        return std::nullopt;
    }
    auto password = Password::create(*field);
    if (!password) {
        return std::nullopt;
    }
    // The explicit move matters: *password is part of a local, not a local itself, so a plain
    // return would copy it.
    return std::move(*password);
}

// The two fields for choosing a password, shared by sign-up and the account page. The labels go in
// unescaped, so pass only literals. The names "password" and "confirm" are what both handlers
// read, and the length limits are the ones new_password_problem checks again on the server, since
// a browser's limits bind nobody.
std::string new_password_inputs(std::string_view first_label, std::string_view second_label) {
    return fmt::format(
        "<label>{}<input type=\"password\" name=\"password\" required minlength=\"{}\" maxlength=\"{}\" "
        "autocomplete=\"new-password\"></label>"
        "<label>{}<input type=\"password\" name=\"confirm\" required minlength=\"{}\" maxlength=\"{}\" "
        "autocomplete=\"new-password\"></label>",
        first_label, kNewPasswordMin, kNewPasswordMax, second_label, kNewPasswordMin, kNewPasswordMax);
}

}  // namespace

// Drops blanks at both ends and keeps those inside; a text of blanks alone becomes empty. The
// result is a view into the argument, which must outlive it.
std::string_view trim_space(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // The empty test has to come first: front() on an empty view is undefined.
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Hands the guard a test for whether an account exists, so that text typed into the name box which
// belongs to nobody does not reach the log as typed.
std::string loggable(const Site& site, std::string_view name) {
    const auto& accounts = site.services().accounts;
    return LoginGuard::loggable_name(name, [&accounts](std::string_view typed) {
        // The store is searched by a parsed name, so text that is no valid name counts as unknown
        // without a lookup.
        auto parsed = AccountName::parse(typed);
        return parsed && accounts->find_by_name(*parsed).has_value();
    });
}

// Checks run in a fixed order and the first broken rule is the one told: differing, length,
// characters, equal to the name. For example "abc" with "abcd" is told as differing, though both
// are also too short.
std::optional<std::string> new_password_problem(std::string_view name, std::optional<std::string_view> password,
                                                std::optional<std::string_view> confirmation) {
    // A missing field counts as empty. With both missing the two agree, and the length rule then
    // refuses them.
    const std::string_view chosen = password.value_or("");
    if (chosen != confirmation.value_or("")) {
        return "The two passwords differ.";
    }
    // Lengths are in bytes. "café noir" in UTF-8 is 9 characters but 10 bytes, so it passes here
    // and is refused by the character rule below.
    if (chosen.size() < kNewPasswordMin || chosen.size() > kNewPasswordMax) {
        return fmt::format("Use {} to {} characters: the game's sign-in box cannot take longer passwords.",
                           kNewPasswordMin, kNewPasswordMax);
    }
    for (char c : chosen) {
        // Read as unsigned, the byte 0xC3 is 195 and fails the upper bound whether or not char is
        // signed. Space (0x20) and tilde (0x7E) are the ends of the allowed range; tab and DEL
        // fall outside.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            return "Use letters, digits, spaces and the symbols on a US keyboard: the game cannot type other "
                   "characters.";
        }
    }
    // Case does not help: "RACER-NAME" is refused for "racer-name". Names under 8 characters
    // cannot reach this line as passwords, because the length rule has already refused them.
    if (same_ignoring_case(chosen, name)) {
        return "Your password must not be your name.";
    }
    return std::nullopt;
}

Response login_page(Site& site, const Visit& visit, const std::optional<std::string>& code,
                    std::optional<std::string_view> error, std::string_view name) {
    // An error wins over a code. The code comes from the query, so only known values pick a fixed
    // text; an unknown or absent one matches no branch and leaves the notice empty.
    std::string message;
    if (error) {
        message = notice(false, *error);
    } else if (code == "created") {
        message = notice(true, "Account created. Log in to continue.");
    } else if (code == "logged-out") {
        message = notice(true, "You are logged out.");
    } else if (code == "everywhere") {
        message = notice(true, "You are logged out everywhere.");
    } else if (code == "sign-in-first") {
        message = notice(false, "Log in to see that page.");
    } else if (code == kEverywhereCodeKeptCode) {
        message = notice(false, kEverywhereCodeKept);
    }
    // Arguments fill the braces by position. The typed name must go through esc, since it can be
    // any text up to the length limit; the message is markup already made by notice.
    const std::string main = fmt::format(
        "<section class=\"card narrow\"><h1>Log in</h1>{}"
        "<form class=\"stack\" method=\"post\" action=\"/login\">{}"
        "<label>Name<input name=\"name\" value=\"{}\" required maxlength=\"16\" autocomplete=\"username\" "
        "autocapitalize=\"none\" spellcheck=\"false\"></label>"
        "<label>Password<input type=\"password\" name=\"password\" required maxlength=\"29\" "
        "autocomplete=\"current-password\"></label>"
        "<button type=\"submit\">Log in</button></form>"
        "<p><a href=\"/forgot\">Forgot your password?</a></p>"
        "<p>New to Valdrome City? <a href=\"/signup\">Sign up</a>.</p></section>",
        message, csrf_field(site.csrf_token(visit)), esc(name));
    // Any error gives 401 here. login overwrites it where the cause is not a wrong name or
    // password: 429, 503, 403 or 500.
    return site.render(visit, error ? 401 : 200, "Log in", Nav::Login, main);
}

// Goes from the name to the guard, the hash gate, the suspension check and the session, leaving at
// the first that refuses. Only a verified password reaches the suspension check, and only an
// account that is not suspended gets a session.
Response login(Site& site, Visit& visit, const Form& form) {
    const auto& services = site.services();
    const std::string_view typed = trim_space(form.get("name").value_or(""));
    const auto name = AccountName::parse(typed);
    if (!name) {
        // Without a valid name there is no account to count against, so the failure is charged to
        // the address alone. Nothing is logged.
        services.login_guard->address_failed(visit.peer);
        return login_page(site, visit, std::nullopt, kWrongLogin, prefill(typed));
    }
    // Asked before the password is looked at, so a throttled attempt costs no hash; even the right
    // password is refused while the lock lasts.
    if (!services.login_guard->allowed(name->text(), visit.peer)) {
        const std::string shown = loggable(site, name->text());
        // Goes through site.security, which sums up repeats within a minute instead of writing a
        // line for each attempt.
        site.security(kRefusedLogins, visit.peer, shown,
                      fmt::format("[web] security: login refused, throttled: {} from {}\n", shown, visit.peer));
        auto page = login_page(site, visit, std::nullopt, kTooManyAttempts, name->text());
        page.set_status(429);
        return page;
    }
    // A missing or unusable password skips the gate and falls through to the failure path at the
    // end, with the same answer and the same count as a wrong one.
    if (auto password = acceptable_password(form.get("password"))) {
        // Two layers come back: an empty outer value means the gate had no place in time, an empty
        // inner one means the name or password was wrong. A busy gate is therefore never counted
        // as a failed log-in.
        const auto verified = site.hash_gate().run([&] { return services.accounts->verify(*name, password->view()); });
        if (!verified) {
            auto page = login_page(site, visit, std::nullopt, kBusy, name->text());
            page.set_status(503);
            return page;
        }
        if (*verified) {
            // Told only now that the password proved the account is theirs. Not a failure
            // for the guard (the password was right), and not a log-in either.
            if (auto ban = site.suspension((*verified)->id)) {
                // Logs the stored spelling of the name, not the typed one: "racer" appears as
                // "Racer". The log may name the account here because the password was right.
                write_stderr(fmt::format("[web] security: login refused, account suspended: {} from {}\n",
                                         (*verified)->name, visit.peer));
                auto page = login_page(site, visit, std::nullopt, suspended_text(*ban), name->text());
                page.set_status(403);
                return page;
            }
            // Reported before the session starts, so trouble in the session store does not keep
            // the guard from learning that the password was right.
            services.login_guard->succeeded(name->text(), visit.peer);
            if (auto started = site.start_session(visit, (*verified)->id); !started) {
                write_stderr(fmt::format("[web] session not started: {}\n", started.error()));
                auto page = login_page(site, visit, std::nullopt, kWentWrong, name->text());
                page.set_status(500);
                return page;
            }
            // A 303 makes the browser fetch the next page with GET, so reloading it does not send
            // the password again.
            return Response::see_other("/friends");
        }
    }
    // Reached by an unknown name, a wrong password and an unusable one alike; only the log line
    // differs, through loggable.
    const std::string shown = loggable(site, name->text());
    site.security(kFailedLogins, visit.peer, shown,
                  fmt::format("[web] security: login failed: {} from {}\n", shown, visit.peer));
    services.login_guard->failed(name->text(), visit.peer);
    return login_page(site, visit, std::nullopt, kWrongLogin, name->text());
}

// Renders the form with 422 when there is an error, else 200. The doubled braces in the pattern
// are fmt's escape for single ones: one letter plus 2 to 15 more characters makes 3 to 16.
Response signup_page(Site& site, const Visit& visit, std::optional<std::string_view> error, std::string_view name) {
    const std::string main = fmt::format(
        "<section class=\"card narrow\"><h1>Sign up</h1><p>One account for the game and this site.</p>{}"
        "<form class=\"stack\" method=\"post\" action=\"/signup\">{}"
        "<label>Name<input name=\"name\" value=\"{}\" required minlength=\"3\" maxlength=\"16\" "
        "pattern=\"[A-Za-z][A-Za-z0-9_\\-]{{2,15}}\" autocomplete=\"username\" autocapitalize=\"none\" "
        "spellcheck=\"false\"></label>"
        "<p class=\"hint\">3 to 16 letters, digits, _ or -, starting with a letter. Your friends see it.</p>"
        "{}<p class=\"hint\">{} to {} characters (the game's limit).</p>"
        "<button type=\"submit\">Create account</button></form>"
        "<p>Already racing? <a href=\"/login\">Log in</a></p></section>",
        error ? notice(false, *error) : std::string(), csrf_field(site.csrf_token(visit)), esc(name),
        new_password_inputs("Password", "Password again"), kNewPasswordMin, kNewPasswordMax);
    return site.render(visit, error ? 422 : 200, "Sign up", Nav::Signup, main);
}

namespace {

// For refusals, where signup_page's own 422 may have to become 409, 429, 500 or 503.
Response signup_with(Site& site, const Visit& visit, std::uint16_t status, std::string_view error,
                     std::string_view name) {
    auto page = signup_page(site, visit, error, name);
    page.set_status(status);
    return page;
}

}  // namespace

// Form mistakes are refused first, so they use up neither a throttle count nor a sign-up place.
// The place is then held while the password is hashed and kept only once the account exists.
Response signup(Site& site, Visit& visit, const Form& form) {
    const auto& services = site.services();
    const std::string_view typed = trim_space(form.get("name").value_or(""));
    const auto name = AccountName::parse(typed);
    if (!name) {
        return signup_with(site, visit, 422, fmt::format("That name won't work: {}.", name.error()), prefill(typed));
    }
    if (auto problem = new_password_problem(name->text(), form.get("password"), form.get("confirm"))) {
        return signup_with(site, visit, 422, *problem, name->text());
    }
    // The same key must serve the allowed test here and record_failure below, or taken names would
    // never lock the address.
    const std::string address_key = "addr:" + visit.peer.to_string();
    if (!services.web_throttle->allowed({std::string_view(address_key)})) {
        return signup_with(site, visit, 429, kTooManyAttempts, name->text());
    }
    // Reserved before the slow hash, so that sign-ups running at once count against each other. A
    // return before keep() gives the place back as slot goes out of scope.
    auto slot = services.signup_limit->reserve(visit.peer);
    if (!slot) {
        site.security(kRefusedSignups, visit.peer, "",
                      fmt::format("[web] security: sign-up refused, limit reached: {}\n", visit.peer));
        return signup_with(site, visit, 429, "No more new accounts from your network today. Try again tomorrow.",
                           name->text());
    }
    auto password = acceptable_password(form.get("password"));
    if (!password) {
        return signup_with(site, visit, 422, kUnusablePassword, name->text());
    }
    // The outer value is the gate's, the inner one the store's. Whether the name is free is learnt
    // from create itself.
    const auto created = site.hash_gate().run([&] { return services.accounts->create(*name, password->view()); });
    if (!created) {
        return signup_with(site, visit, 503, kBusy, name->text());
    }
    if (!*created) {
        if (created->error().kind == AccountError::Kind::NameTaken) {
            // A taken name counts against the address: trying names one after another ends in 429,
            // while the sign-up place is given back.
            services.web_throttle->record_failure({std::string_view(address_key)});
            return signup_with(site, visit, 409, "That name is taken. Pick another.", name->text());
        }
        write_stderr(fmt::format("[web] sign-up failed: {}\n", created->error()));
        return signup_with(site, visit, 500, kWentWrong, name->text());
    }
    const UserId user = **created;
    // From here on the place is used up, whatever happens to the session or the recovery code.
    slot->keep();
    if (services.metrics) {
        services.metrics->signup();
    }
    services.login_guard->succeeded(name->text(), visit.peer);
    write_stderr(fmt::format("[web] account {} (user {}) created from {}\n", *name, user, visit.peer));
    // The account exists by now, so a failure here must not look like a failed sign-up, or the
    // player would try again and find the name taken. They are sent to log in with the "created"
    // notice instead.
    if (!services.accounts->find(user) || !site.start_session(visit, user)) {
        return Response::see_other("/login?m=created");
    }
    return first_code(site, visit, user, std::nullopt, "/friends?m=welcome");
}

Response account_page(Site& site, const Visit& visit, const std::optional<std::string>& code,
                      std::optional<std::string_view> error) {
    // Everything below reads visit.user, so a visitor has to leave here.
    if (!visit.user) {
        return Response::see_other("/login");
    }
    std::string message;
    if (error) {
        message = notice(false, *error);
    } else if (code == "password-changed") {
        message = notice(true, kPasswordChanged);
    } else if (code == kPartlyCode) {
        message = notice(false, kPasswordChangedPartly);
    } else if (code == kCodeKeptCode) {
        message = notice(false, kChangedCodeKept);
    } else if (code == kPartlyCodeKeptCode) {
        message = notice(false, kChangedPartlyCodeKept);
    }
    // One token serves the three forms below and the recovery section that account_section adds.
    const std::string token = site.csrf_token(visit);
    // Escaped once, then used both as text and inside attributes, among them the delete form's
    // data-confirm.
    const std::string name = esc(visit.user->name.text());
    // The hidden username fields let a password manager tie the password to the right account.
    // data-confirm works only through the page script; what the server insists on for deletion is
    // the "understood" field and the current password.
    const std::string main = fmt::format(
        "<h1>Account</h1>{}"
        "<section class=\"card\"><h2>Racer</h2><p class=\"big-name\">{}</p>"
        "<p class=\"hint\">Sign in to the game's Online menu with this name and your password.</p></section>"
        "<section class=\"card\"><h2>Change password</h2>"
        "<form class=\"stack\" method=\"post\" action=\"/account/password\">{}"
        "<input type=\"text\" name=\"username\" value=\"{}\" autocomplete=\"username\" hidden>"
        "<label>Current password<input type=\"password\" name=\"current\" required maxlength=\"29\" "
        "autocomplete=\"current-password\"></label>{}"
        "<p class=\"hint\">{} to {} characters (the game's sign-in box takes no more). Changing it signs out every "
        "other browser and the game's saved log-in, and removes every device from notifications.</p>"
        "<button type=\"submit\">Change password</button></form></section>"
        "{}"
        "<section class=\"card\"><h2>Sessions</h2><p>Lost a device, or logged in somewhere shared? Log out of every "
        "browser and the game's saved log-in, and stop notifications on every device.</p>"
        "<form class=\"stack\" method=\"post\" action=\"/account/everywhere\" data-confirm=\"Log out of every "
        "browser and the game&#39;s saved log-in, and stop notifications on every device?\">{}"
        "<button type=\"submit\" class=\"danger\">Log out everywhere</button></form></section>"
        "<section class=\"card\"><h2>Your data</h2><p>Everything the server keeps about your account, as a file: "
        "your names, friends, sessions and devices, without any password or key.</p>"
        "<p><a class=\"button secondary\" href=\"/account/data\" download>Download my data</a></p></section>"
        "<section class=\"card\"><h2>Delete account</h2><p>Removes your account, its companions, your friends "
        "lists, saved log-ins, recovery code and devices from the server. Your friends no longer see you.</p>"
        "<form class=\"stack\" method=\"post\" action=\"/account/delete\" data-confirm=\"Delete the account {} "
        "and everything the server keeps about it? This cannot be undone.\">{}"
        "<input type=\"text\" name=\"username\" value=\"{}\" autocomplete=\"username\" hidden>"
        "<label>Current password<input type=\"password\" name=\"current\" required maxlength=\"29\" "
        "autocomplete=\"current-password\"></label>"
        "<label class=\"check\"><input type=\"checkbox\" name=\"understood\" value=\"yes\" required> "
        "{}</label>"
        "<button type=\"submit\" class=\"danger\">Delete account</button></form></section>",
        message, name, csrf_field(token), name, new_password_inputs("New password", "New password again"),
        kNewPasswordMin, kNewPasswordMax, account_section(site, visit, token), csrf_field(token), name, csrf_field(token),
        name, kUnderstood);
    return site.render(visit, error ? 422 : 200, "Account", Nav::Account, main);
}

// Call it only with visit.user set: for a visitor account_page answers with a redirect, whose
// status this would overwrite.
Response account_page_with(Site& site, const Visit& visit, std::uint16_t status, std::string_view error) {
    auto page = account_page(site, visit, std::nullopt, error);
    page.set_status(status);
    return page;
}

// Needs visit.user to be set. An empty result means go on; anything else is the finished page, and
// the caller must send it and change nothing.
std::optional<Response> check_current_password(Site& site, const Visit& visit, const Form& form) {
    const auto& services = site.services();
    const VerifiedAccount& account = *visit.user;
    // Uses the same guard and name as login, so wrong passwords typed here and on the log-in form
    // add up to one lock.
    if (!services.login_guard->allowed(account.name.text(), visit.peer)) {
        return account_page_with(site, visit, 429, kTooManyAttempts);
    }
    if (auto current = acceptable_password(form.get("current"))) {
        const auto verified =
            site.hash_gate().run([&] { return services.accounts->verify(account.name, current->view()); });
        if (!verified) {
            return account_page_with(site, visit, 503, kBusy);
        }
        // The store looks the name up afresh, so the ID check makes sure that the account found is
        // the one this session belongs to.
        if (*verified && (*verified)->id == account.id) {
            return std::nullopt;
        }
    }
    site.security(kWrongCurrentPasswords, visit.peer, account.name.text(),
                  fmt::format("[web] security: wrong current password: {} from {}\n", account.name, visit.peer));
    // Counts wrong, missing and unusable passwords alike. A busy gate returned earlier and is not
    // counted.
    services.login_guard->failed(account.name.text(), visit.peer);
    return account_page_with(site, visit, 422, kWrongCurrent);
}

// Has no early return: a store that fails must not keep the others from being cleared. It also
// ends the session of the browser that asked, so a caller who wants that browser to stay logged in
// has to start a new one.
std::vector<std::string> revoke_everything(Site& site, UserId user) {
    const auto& services = site.services();
    std::vector<std::string> failures;
    if (auto revoked = services.sessions->revoke_user(user); !revoked) {
        failures.push_back(revoked.error().to_string());
    }
    if (auto revoked = services.login_tokens->revoke_user(user); !revoked) {
        failures.push_back(revoked.error().to_string());
    }
    // Notifications are optional; without a push store there is nothing to remove, and that counts
    // as success.
    if (services.push && services.push->store) {
        if (auto removed = services.push->store->remove_all(user); !removed) {
            failures.push_back(removed.error().to_string());
        }
    }
    for (const auto& failure : failures) {
        write_stderr(fmt::format("[web] {}\n", failure));
    }
    return failures;
}

// The order carries the meaning: check the form, prove the current password, store the new one,
// revoke every log-in, replace the recovery code, start a new session. Once the password is stored
// nothing is rolled back; later failures only change what the player is told.
Response change_password(Site& site, Visit& visit, const Form& form) {
    if (!visit.user) {
        return Response::see_other("/login");
    }
    // A copy, because the session calls further down take the visit to change it, and the account
    // is still needed then.
    const VerifiedAccount account = *visit.user;
    if (auto problem = new_password_problem(account.name.text(), form.get("password"), form.get("confirm"))) {
        return account_page_with(site, visit, 422, *problem);
    }
    // Comes after the form check, so a mistyped new password costs neither a hash nor a count in
    // the guard.
    if (auto refused = check_current_password(site, visit, form)) {
        return std::move(*refused);
    }
    auto password = acceptable_password(form.get("password"));
    if (!password) {
        return account_page_with(site, visit, 422, kUnusablePassword);
    }
    const auto changed =
        site.hash_gate().run([&] { return site.services().accounts->set_password(account.id, password->view()); });
    if (!changed) {
        return account_page_with(site, visit, 503, kBusy);
    }
    // Nothing has been revoked at this point, so the player keeps the old password and stays
    // logged in.
    if (!*changed) {
        write_stderr(fmt::format("[web] password change failed: {}\n", changed->error()));
        return account_page_with(site, visit, 500, kWentWrong);
    }
    write_stderr(fmt::format("[web] security: password changed: {} from {}\n", account.name, visit.peer));
    // Has to follow the stored password: revoked any earlier, the old password could open new
    // sessions afterwards.
    const bool all_revoked = revoke_everything(site, account.id).empty();
    // Always a new code, whether the player had one or not: they leave with a code only they know.
    const auto code = fresh_code(site, account.id);
    // The revoke ended this browser's session too. A new one must come after it, or it would be
    // revoked with the rest.
    const bool started = site.start_session(visit, account.id).has_value();
    if (!code) {
        if (!started) {
            return Response::see_other("/login");
        }
        // Neither code claims a new recovery code; which one is sent depends on whether all
        // revocations worked.
        return Response::see_other(fmt::format("/account?m={}", all_revoked ? kCodeKeptCode : kPartlyCodeKeptCode));
    }
    // With a new code in hand the answer is a page and not a redirect, because the code itself has
    // to be shown in it.
    const std::string_view told = all_revoked ? kChangedNewCode : kChangedPartlyNewCode;
    if (!started) {
        // The new code is shown all the same, or nobody would know it; the player logs in after.
        site.end_session(visit);
        return code_page(site, visit, code->display(), told, "/login");
    }
    return code_page(site, visit, code->display(), told, "/account");
}

// Asks for no password. If any store fails the answer is 500 and the recovery code is left alone;
// what was revoked stays revoked, and another try runs all the steps again.
Response log_out_everywhere(Site& site, Visit& visit) {
    if (!visit.user) {
        return Response::see_other("/login");
    }
    // Taken out of the visit now, because end_session comes before the last page is built.
    const UserId user = visit.user->id;
    if (!revoke_everything(site, user).empty()) {
        return site.message_page(visit, 500, "Not done", kWentWrong);
    }
    // Logging out everywhere is what a player does who fears someone else got in: a code that
    // someone made must end with their sessions.
    const auto code = fresh_code(site, user);
    (void)site.end_session(visit);
    // The log-out stands even so; the log-in page then says that the old recovery code still
    // works.
    if (!code) {
        return Response::see_other(fmt::format("/login?m={}", kEverywhereCodeKeptCode));
    }
    return code_page(site, visit, code->display(), kEverywhereNewCode, "/login?m=everywhere");
}

// Checks the box before the password, so forgetting the box does not use up an attempt. The
// remover does the deleting across the stores, and its two kinds of failure are kept apart: an
// error means refused, while entries in failures come with a deletion that was done.
Response delete_account(Site& site, Visit& visit, const Form& form) {
    if (!visit.user) {
        return Response::see_other("/login");
    }
    const VerifiedAccount account = *visit.user;
    // Browsers leave an unticked checkbox out of the form, and a missing field compares unequal to
    // "yes".
    if (form.get("understood") != "yes") {
        return account_page_with(site, visit, 422, kTickUnderstood);
    }
    if (auto refused = check_current_password(site, visit, form)) {
        return std::move(*refused);
    }
    // The service may be unset, so it is tested before the call.
    const auto& remove = site.services().remove_account;
    if (!remove) {
        return account_page_with(site, visit, 500, kWentWrong);
    }
    auto removed = remove(account.id, site.now());
    if (!removed) {
        if (removed.error().kind == AccountError::Kind::NotAnOwner) {
            return account_page_with(site, visit, 422, kDeleteCompanion);
        }
        write_stderr(fmt::format("[web] account deletion failed: {}\n", removed.error()));
        return account_page_with(site, visit, 500, kWentWrong);
    }
    // The account is gone although some clean-up step failed, so the failures go to the log and
    // the player is still told that it was deleted.
    for (const auto& failure : removed->failures) {
        write_stderr(fmt::format("[web] {}\n", failure));
    }
    // The list of removed accounts includes the player's own, hence the minus one: size 1 reads "0
    // companions", size 2 "1 companion" and size 3 "2 companions".
    write_stderr(fmt::format("[web] security: account deleted: {} (user ID {}) with {} compan{} from {}\n",
                             account.name, account.id, removed->removed.size() - 1,
                             removed->removed.size() == 2 ? "ion" : "ions", visit.peer));
    // The session went with the account; the browser forgets both cookies.
    visit.user.reset();
    // User and session are both dropped, so nothing after the handler can treat this visit as
    // logged in.
    visit.session.reset();
    visit.cookies.push_back(clearing_cookie(kSessionCookie));
    visit.cookies.push_back(clearing_cookie(kAnonCookie));
    return Response::see_other(fmt::format("/?m={}", kDeletedCode));
}

}  // namespace web
