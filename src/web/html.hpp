#pragma once
// The site's HTML: escaping, status notices, the one page layout every page shares, and the
// home page. Every text that comes from outside passes through esc() before it reaches markup.

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Navigation items: 0 marks nothing; 1 to 3 for a logged-in player, 4 and 5 for a visitor.
enum class Nav { None = 0, Friends = 1, Notifications = 2, Account = 3, Login = 4, Signup = 5 };

// Who the page is for, when a player is logged in: the header's log-out form needs both.
struct PageUser {
    std::string name;  // the account name as stored
    std::string csrf;  // the visit's CSRF token
};

// "&", "<", ">", '"' and "'" as entities; every other character kept.
std::string esc(std::string_view text);

// <p class="notice good|bad" role="status">…</p> with the text escaped.
std::string notice(bool good, std::string_view text);

// The hidden CSRF field every form carries.
std::string csrf_field(std::string_view token);

// A whole HTML5 document around the main markup (which the caller has escaped).
std::string page(std::string_view title, Nav current, const std::optional<PageUser>& user, std::string_view main);

// The home page's document, for a visitor or for a logged-in player; `status_line` ("3 players
// online · 1 games open") goes under the lead text when given.
std::string home(const std::optional<PageUser>& user, const std::optional<std::string>& status_line = std::nullopt,
                 std::optional<std::string_view> told = std::nullopt);

}  // namespace web
