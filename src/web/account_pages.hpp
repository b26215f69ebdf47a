#pragma once
// The account pages: log in, sign up, the account page with its password change, and log out
// everywhere. The account is the game's own: the website applies the game's password rules
// (8 to 19 printable ASCII bytes for a new password), and what is set here logs in from the
// game and the reverse. Every password check and hash runs through the site's hash gate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "user_id.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

inline constexpr std::size_t kNewPasswordMin = 8;
inline constexpr std::size_t kNewPasswordMax = 19;

inline constexpr std::string_view kTooManyAttempts = "Too many attempts. Wait a few minutes, then try again.";
inline constexpr std::string_view kBusy = "The server is busy. Try again in a moment.";
inline constexpr std::string_view kWentWrong = "Something went wrong. Try again later.";
inline constexpr std::string_view kUnusablePassword = "That password won't work in the game.";

Response login_page(Site& site, const Visit& visit, const std::optional<std::string>& code,
                    std::optional<std::string_view> error, std::string_view name);
Response login(Site& site, Visit& visit, const Form& form);
Response signup_page(Site& site, const Visit& visit, std::optional<std::string_view> error, std::string_view name);
Response signup(Site& site, Visit& visit, const Form& form);
Response account_page(Site& site, const Visit& visit, const std::optional<std::string>& code,
                      std::optional<std::string_view> error);
Response change_password(Site& site, Visit& visit, const Form& form);
Response log_out_everywhere(Site& site, Visit& visit);
// Deletes the logged-in player's account from every store, once the current password and the
// confirmation box say so; then the browser's cookies are cleared and the home page tells it.
Response delete_account(Site& site, Visit& visit, const Form& form);

// The home page's code after an account was deleted.
inline constexpr std::string_view kDeletedCode = "deleted";
inline constexpr std::string_view kAccountDeleted = "Your account has been deleted.";

// The account page with an error notice and the given status.
Response account_page_with(Site& site, const Visit& visit, std::uint16_t status, std::string_view error);

// A typed name without the white space around it.
std::string_view trim_space(std::string_view text);

// What the log shows for a typed name: the name when an account has it, else "(no such account)".
std::string loggable(const Site& site, std::string_view name);

// The first rule a new password breaks, as the page says it; nothing when it is fine.
std::optional<std::string> new_password_problem(std::string_view name, std::optional<std::string_view> password,
                                                std::optional<std::string_view> confirmation);

// Nothing when the form's "current" password is the logged-in player's; else the page to send.
std::optional<Response> check_current_password(Site& site, const Visit& visit, const Form& form);

// Ends every login of the user: web sessions, the game's saved log-ins and, with
// notifications, every push subscription. All three are tried whatever fails; the texts of the
// steps that failed, in order.
std::vector<std::string> revoke_everything(Site& site, UserId user);

}  // namespace web
