/*
 * Builds the site's HTML as strings, with no state kept between calls. A page body is made first
 * as a fragment, and page() then sets it between the shared head, navigation and footer, as home()
 * shows. Plain text is escaped at the point where it is put into markup, while finished fragments
 * are inserted unchanged, so each value must be escaped exactly once on its way through.
 */
#include "web/html.hpp"

#include <fmt/format.h>

namespace web {
namespace {

// The address and label go into the markup unescaped, which suits the literals passed here; a
// value from outside would need esc() first.
std::string nav_link(std::string_view href, Nav item, Nav current, std::string_view label) {
    // Nav::None means that the page has no entry of its own, so it never marks a link, even if the
    // item were None too.
    const bool here = item == current && current != Nav::None;
    return fmt::format("<a href=\"{}\"{}>{}</a>", href, here ? " aria-current=\"page\"" : "", label);
}

std::string navigation(Nav current, const std::optional<PageUser>& user) {
    std::string out = "<nav>";
    if (user) {
        out += nav_link("/friends", Nav::Friends, current, "Friends");
        out += nav_link("/notifications", Nav::Notifications, current, "Notifications");
        out += nav_link("/account", Nav::Account, current, "Account");
        // Logging out changes state, so it is a POST form carrying the user's token and not a
        // plain link, which a browser may fetch ahead of a click. csrf_field() escapes the token
        // itself; the name is escaped here.
        out += fmt::format(
            "<form class=\"inline\" method=\"post\" action=\"/logout\">{}"
            "<button type=\"submit\" class=\"link\">Log out <span class=\"who\">{}</span></button></form>",
            csrf_field(user->csrf), esc(user->name));
    } else {
        out += nav_link("/login", Nav::Login, current, "Log in");
        out += nav_link("/signup", Nav::Signup, current, "Sign up");
    }
    out += "</nav>";
    return out;
}

}  // namespace

// Makes text fit for element content and for quoted attribute values, as both kinds of quote are
// replaced. Input is read once, so the ampersands written here are not escaped again, but calling
// this on its own result would do so: "<" becomes "&lt;", and a second call gives "&amp;lt;".
// Bytes of multi-byte UTF-8 characters match none of the cases and pass through unchanged.
std::string esc(std::string_view text) {
    std::string out;
    // A lower bound only: each replacement is longer than its character, so the string may still
    // grow.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Takes plain text, not markup, because it escapes the text itself. The status role lets screen
// readers announce the message.
std::string notice(bool good, std::string_view text) {
    return fmt::format("<p class=\"{}\" role=\"status\">{}</p>", good ? "notice good" : "notice bad", esc(text));
}

std::string csrf_field(std::string_view token) {
    return fmt::format("<input type=\"hidden\" name=\"csrf\" value=\"{}\">", esc(token));
}

// The title is plain text and is escaped here, but main must be finished HTML whose values the
// caller has already escaped.
std::string page(std::string_view title, Nav current, const std::optional<PageUser>& user, std::string_view main) {
    std::string out;
    // Room for the fixed markup plus the body, to save reallocations; a longer page still works.
    out.reserve(2048 + main.size());
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n";
    out += fmt::format("<title>{} · Cindral Valdrome Online</title>\n", esc(title));
    out += "<meta name=\"theme-color\" content=\"#ffffff\" media=\"(prefers-color-scheme: light)\">\n"
           "<meta name=\"theme-color\" content=\"#0b1220\" media=\"(prefers-color-scheme: dark)\">\n"
           "<meta name=\"color-scheme\" content=\"light dark\">\n"
           "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
           "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
           "<meta name=\"apple-mobile-web-app-title\" content=\"Valdrome\">\n"
           "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"default\">\n"
           "<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n"
           "<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">\n"
           "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">\n"
           "<link rel=\"stylesheet\" href=\"/style.css\">\n"
           "<script src=\"/app.js\" defer></script>\n"
           "</head>\n<body>\n<header class=\"top\">"
           "<a class=\"brand\" href=\"/\"><span class=\"brand-cindral\">Cindral</span> "
           "<span class=\"brand-valdrome\">Valdrome</span> <span class=\"brand-online\">Online</span></a>";
    out += navigation(current, user);
    out += "</header>\n<main>\n";
    out += main;
    out += "\n</main>\n<footer>Community server for the Cindral Valdrome port. "
           "This site is not affiliated with the game's publisher or developer.</footer>\n</body>\n</html>\n";
    return out;
}

std::string home(const std::optional<PageUser>& user, const std::optional<std::string>& status_line,
                 std::optional<std::string_view> told) {
    // The one-off message comes before the status line, and with neither present the string stays
    // empty and adds nothing to the page.
    std::string status = told ? notice(true, *told) : std::string();
    if (status_line) {
        status += fmt::format("<p class=\"status\">{}</p>", esc(*status_line));
    }
    std::string actions;
    if (user) {
        actions = fmt::format(
            "<p class=\"lead\">Welcome back, <b>{}</b>.</p>"
            "<p class=\"actions\"><a class=\"button\" href=\"/friends\">Friends</a> "
            "<a class=\"button secondary\" href=\"/notifications\">Notifications</a></p>",
            esc(user->name));
    } else {
        actions =
            "<p class=\"actions\"><a class=\"button\" href=\"/signup\">Sign up</a> "
            "<a class=\"button secondary\" href=\"/login\">Log in</a></p>";
    }
    // The last two placeholders take finished HTML, so neither is escaped again. Braces inside a
    // user's name are harmless because fmt does not scan inserted arguments for placeholders.
    std::string main = fmt::format(
        "<section class=\"hero\"><h1>Valdrome City is <em>back online</em></h1>"
        "<img class=\"skyline\" src=\"/skyline.svg\" alt=\"\" width=\"1200\" height=\"320\">"
        "<p class=\"lead\">One account for the game and this site. Manage your friends list from anywhere, and get "
        "a notification on your phone or computer the moment a friend starts playing.</p>{}{}</section>"
        "<section class=\"features\">"
        "<div class=\"card\"><h2>One account</h2><p>Sign up here or in the game's own Online menu, then use the same "
        "name and password in both.</p></div>"
        "<div class=\"card\"><h2>Friends</h2><p>Send, accept and remove friend requests. Changes show up in the "
        "in-game Friends menu straight away.</p></div>"
        "<div class=\"card\"><h2>Notifications</h2><p>Turn on notifications and hear when a friend signs in to "
        "Valdrome City. Works on iPhone and iPad from the Home Screen.</p></div>"
        "</section>",
        status, actions);
    // The navigation has no entry for the home page, so None leaves every link unmarked.
    return page("Home", Nav::None, user, main);
}

}  // namespace web
