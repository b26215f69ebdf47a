/*
 * Serves the forgotten-password form, resets a password with a recovery code and shows newly made
 * codes. A reset passes its refusals first, then stores the password, signs everything out,
 * replaces the used code and logs this browser in, and that order has to hold. Codes made at a
 * reset, on the account page or for a first code all end in code_page(). Where a step fails before
 * the password is stored, the form comes back with the name filled in and the old code still
 * works.
 */
#include "web/recovery_pages.hpp"

#include <fmt/format.h>

#include "console.hpp"
#include "lobby/password.hpp"
#include "recovery_codes.hpp"
#include "web/account_pages.hpp"
#include "web/html.hpp"
#include "web/site.hpp"
#include "web/suspension.hpp"

namespace web {
namespace {

// The same words for a malformed name, an unknown account and a wrong code, so the answer does not
// tell which it was. forgot_page() also recognises this text to choose its status.
constexpr std::string_view kWrongReset = "Wrong name or recovery code.";
constexpr std::string_view kResetDone =
    "Password changed. Every browser and the game's saved log-in were signed out, and notifications were turned "
    "off on every device. Your old recovery code no longer works.";
// Used when revoke_everything() reports something left over. The password has changed all the
// same.
constexpr std::string_view kResetDonePartly =
    "Password changed. Not every browser, saved log-in or device could be signed out: use \"Log out everywhere\" "
    "on your account page to try again. Your old recovery code no longer works.";

// forgot_page() can choose only 200, 401 or 422 by itself. This sets the caller's status over it,
// which 403, 429, 500 and 503 need.
Response forgot_with(Site& site, const Visit& visit, std::uint16_t status, std::string_view error,
                     std::string_view name) {
    auto page = forgot_page(site, visit, error, name);
    page.set_status(status);
    return page;
}

}  // namespace

// Without an error this is the plain form. The limits in the markup only guide the browser, so
// forgot() checks the posted values again.
Response forgot_page(Site& site, const Visit& visit, std::optional<std::string_view> error, std::string_view name) {
    // The minimum and maximum are passed three times, for the password, its repetition and the
    // hint. The arguments have to stay in the order of the placeholders.
    const std::string main = fmt::format(
        "<section class=\"card narrow\"><h1>Forgot password</h1>{}"
        "<form class=\"stack\" method=\"post\" action=\"/forgot\">{}"
        "<label>Name<input name=\"name\" value=\"{}\" required maxlength=\"16\" autocomplete=\"username\" "
        "autocapitalize=\"none\" spellcheck=\"false\"></label>"
        "<label>Recovery code<input name=\"code\" required maxlength=\"40\" autocomplete=\"off\" "
        "autocapitalize=\"characters\" spellcheck=\"false\"></label>"
        "<label>New password<input type=\"password\" name=\"password\" required minlength=\"{}\" maxlength=\"{}\" "
        "autocomplete=\"new-password\"></label>"
        "<label>New password again<input type=\"password\" name=\"confirm\" required minlength=\"{}\" "
        "maxlength=\"{}\" autocomplete=\"new-password\"></label>"
        "<p class=\"hint\">{} to {} characters. Resetting signs out every browser and the game's saved log-in, "
        "removes every device from notifications, and gives you a new recovery code.</p>"
        "<button type=\"submit\">Reset password</button></form>"
        "<p class=\"hint\">You got your recovery code when you signed up. Without it, the password cannot be "
        "reset.</p><p><a href=\"/login\">Back to log in</a></p></section>",
        error ? notice(false, *error) : std::string(), csrf_field(site.csrf_token(visit)), esc(name),
        kNewPasswordMin, kNewPasswordMax, kNewPasswordMin, kNewPasswordMax, kNewPasswordMin, kNewPasswordMax);
    // Compares the text, not the address: kWrongReset gives 401 and any other message 422.
    const std::uint16_t status = !error ? 200 : (*error == kWrongReset ? 401 : 422);
    return site.render(visit, status, "Forgot password", Nav::Login, main);
}

Response forgot(Site& site, Visit& visit, const Form& form) {
    const auto& services = site.services();
    const std::string_view typed = trim_space(form.get("name").value_or(""));
    // A name longer than an account name can be is not written back into the form. This matters
    // only while parsing fails, since later answers use the parsed name.
    const std::string_view prefill = typed.size() <= AccountName::kMaxLength ? typed : std::string_view();
    const auto name = AccountName::parse(typed);
    if (!name) {
        // There is no valid name to count the failure against, so it counts against the address
        // alone.
        services.login_guard->address_failed(visit.peer);
        return forgot_with(site, visit, 401, kWrongReset, prefill);
    }
    // Asked before the code is looked at, so a throttled guess learns nothing about it. The
    // refusal is logged but not counted as a further failure.
    if (!services.login_guard->allowed(name->text(), visit.peer)) {
        const std::string shown = loggable(site, name->text());
        site.security(kRefusedResets, visit.peer, shown,
                      fmt::format("[web] security: reset refused, throttled: {} from {}\n", shown, visit.peer));
        return forgot_with(site, visit, 429, kTooManyAttempts, name->text());
    }
    // Comes before the code check, so a password that is too short or mistyped costs no attempt
    // and says nothing about the code.
    if (auto problem = new_password_problem(name->text(), form.get("password"), form.get("confirm"))) {
        return forgot_with(site, visit, 422, *problem, name->text());
    }
    const auto code = RecoveryCode::read_typed(form.get("code").value_or(""));
    const auto account = services.accounts->find_by_name(*name);
    // The order protects the dereferences: the account and the code are each tested before
    // matches() uses them. An unreadable code counts as a wrong one.
    if (!account || !code || !services.recovery->matches(account->id, *code)) {
        const std::string shown = loggable(site, name->text());
        site.security(kWrongRecoveryCodes, visit.peer, shown,
                      fmt::format("[web] security: reset with a wrong recovery code: {} from {}\n", shown,
                                  visit.peer));
        services.login_guard->failed(name->text(), visit.peer);
        return forgot_with(site, visit, 401, kWrongReset, name->text());
    }
    // Told only to someone who has the code; the code stays as it was, to use after the ban.
    if (auto ban = site.suspension(account->id)) {
        write_stderr(fmt::format("[web] security: reset refused, account suspended: {} from {}\n", account->name,
                                 visit.peer));
        return forgot_with(site, visit, 403, suspended_text(*ban), name->text());
    }
    auto password = Password::create(form.get("password").value_or(""));
    if (!password) {
        return forgot_with(site, visit, 422, kUnusablePassword, name->text());
    }
    // Two results in one: an empty outer value means the gate did not run the work, answered with
    // 503, while an error inside means that storing failed, answered with 500.
    const auto changed =
        site.hash_gate().run([&] { return services.accounts->set_password(account->id, password->view()); });
    if (!changed) {
        return forgot_with(site, visit, 503, kBusy, name->text());
    }
    if (!*changed) {
        write_stderr(fmt::format("[web] password reset failed: {}\n", changed->error()));
        return forgot_with(site, visit, 500, kWentWrong, name->text());
    }
    write_stderr(fmt::format("[web] security: password reset with a recovery code: {} from {}\n", account->name,
                             visit.peer));
    // Reported only now that the password is stored; a matching code alone is not enough.
    services.login_guard->succeeded(name->text(), visit.peer);
    // Has to come before start_session(), or the new session would be signed out with the others.
    // An empty result means that nothing was left over.
    const bool all_revoked = revoke_everything(site, account->id).empty();
    // The code just used stops matching here, whatever follows; the next one replaces it.
    auto next = services.recovery->replace(account->id, *code);
    // The code page is drawn for this visit, so the login comes first. If it fails, the password
    // has already changed and the player can log in with it.
    if (!site.start_session(visit, account->id)) {
        return Response::see_other("/login");
    }
    // A missing replacement does not undo the reset. The player is logged in and goes on without a
    // code page.
    if (!next) {
        write_stderr(fmt::format("[web] recovery code not issued for user {}: {}\n", account->id, next.error()));
        return Response::see_other("/friends");
    }
    return code_page(site, visit, next->display(), all_revoked ? kResetDone : kResetDonePartly, "/friends");
}

// The visit must have a user, which is used here without a check.
std::string account_section(Site& site, const Visit& visit, std::string_view csrf_token) {
    const bool has_code = site.services().recovery->has_code(visit.user->id);
    const std::string text =
        has_code ? "<p>You have a recovery code for a forgotten password. Lost it? Make a new one: the old one stops "
                   "working.</p>"
                 : notice(false, "You have no recovery code. Without one, a forgotten password cannot be reset.");
    // The hidden user name is there for password managers, which use it to match the password to
    // an account.
    return fmt::format(
        "<section class=\"card\"><h2>Recovery code</h2>{}"
        "<form class=\"stack\" method=\"post\" action=\"/account/recovery\">{}"
        "<input type=\"text\" name=\"username\" value=\"{}\" autocomplete=\"username\" hidden>"
        "<label>Current password<input type=\"password\" name=\"current\" required maxlength=\"29\" "
        "autocomplete=\"current-password\"></label>"
        "<button type=\"submit\" class=\"secondary\">Make a new recovery code</button></form></section>",
        text, csrf_field(csrf_token), esc(visit.user->name.text()));
}

Response new_code(Site& site, Visit& visit, const Form& form) {
    if (!visit.user) {
        return Response::see_other("/login");
    }
    // Holds a response only when the password is refused. Being logged in is not enough to make a
    // code, because a code can set a new password.
    if (auto refused = check_current_password(site, visit, form)) {
        return std::move(*refused);
    }
    // Unlike replace() in a reset, this needs no old code, so a player who lost theirs can still
    // get a new one.
    auto code = site.services().recovery->issue(visit.user->id);
    if (!code) {
        write_stderr(fmt::format("[web] recovery code not issued: {}\n", code.error()));
        return account_page_with(site, visit, 500, kWentWrong);
    }
    // The log names the player and the address, but never the code.
    write_stderr(fmt::format("[web] security: new recovery code: {} from {}\n", visit.user->name, visit.peer));
    return code_page(site, visit, code->display(), std::nullopt, "/account");
}

// A failure is logged here and returned as an empty value, so callers can go on without a code.
std::optional<RecoveryCode> fresh_code(Site& site, UserId user) {
    auto code = site.services().recovery->issue(user);
    if (!code) {
        write_stderr(fmt::format("[web] recovery code not issued for user {}: {}\n", user, code.error()));
        return std::nullopt;
    }
    return std::move(*code);
}

// If no code can be made, the player goes straight on to the next page and the notice is not
// shown. What came before is not undone.
Response first_code(Site& site, Visit& visit, UserId user, std::optional<std::string_view> good_notice,
                    std::string_view next) {
    const auto code = fresh_code(site, user);
    if (!code) {
        return Response::see_other(std::string(next));
    }
    return code_page(site, visit, code->display(), good_notice, next);
}

// The code is passed in as text and goes only into this page. The code and the link are escaped
// here.
Response code_page(Site& site, const Visit& visit, std::string_view shown,
                   std::optional<std::string_view> good_notice, std::string_view next) {
    const std::string main = fmt::format(
        "<section class=\"card narrow\"><h1>Save your recovery code</h1>{}"
        "<p>If you forget your password, this code lets you set a new one. It is shown only now: write it down or "
        "keep it in your password manager.</p>"
        "<p class=\"recovery-code\">{}</p>"
        // Shown by the page script where the browser can copy or save; without it the code above
        // stays selectable text.
        "<div class=\"code-actions\" id=\"code-actions\" hidden><button type=\"button\" class=\"secondary\" "
        "id=\"code-copy\">Copy</button><button type=\"button\" class=\"secondary\" id=\"code-save\">Save as "
        "file</button><span class=\"hint\" id=\"code-said\" role=\"status\" aria-live=\"polite\"></span></div>"
        "<p class=\"hint\">Each reset gives you a new code. A new code from your account page replaces this one.</p>"
        "<p><a class=\"button\" href=\"{}\">I saved it</a></p></section>",
        good_notice ? notice(true, *good_notice) : std::string(), esc(shown), esc(next));
    return site.render(visit, 200, "Recovery code", Nav::Account, main);
}

}  // namespace web
