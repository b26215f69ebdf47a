/*
 * Compares the text built by the HTML functions with expected markup: short fragments must match
 * in full, while whole documents are searched for exact pieces. Attribute order, quoting and
 * spacing inside a piece therefore count, and a change to any of them in the layout has to be made
 * here too. Titles and names that hold markup characters are passed in raw, so a missing call to
 * esc() shows up as a failed search.
 */
#include "web/html.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Html, EscapesTheFiveCharacters) {
    // An ampersand has to be replaced first or in the same pass as the rest: replacing it later
    // would also hit the ampersands of the new entities and break this comparison.
    EXPECT_EQ(esc("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // The UTF-8 bytes of é lie outside ASCII and have to come through untouched.
    EXPECT_EQ(esc("plain é text"), "plain é text");
    EXPECT_EQ(esc(""), "");
}

TEST(Html, NoticeIsAStatusParagraph) {
    EXPECT_EQ(notice(true, "Done & dusted"), "<p class=\"notice good\" role=\"status\">Done &amp; dusted</p>");
    // The text is escaped inside notice(), so callers pass it raw; text escaped beforehand would
    // be escaped twice.
    EXPECT_EQ(notice(false, "<b>"), "<p class=\"notice bad\" role=\"status\">&lt;b&gt;</p>");
}

TEST(Html, PageHeadAndLayout) {
    // The title holds a tag and must come out as entities, while the main markup must come out
    // exactly as given.
    const std::string doc = page("A <title>", Nav::None, std::nullopt, "<p>main</p>");
    EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    // Each piece is looked for on its own, so their order in the document is not checked.
    for (const char* part : {
             "<meta charset=\"utf-8\">",
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">",
             "<title>A &lt;title&gt; · Cindral Valdrome Online</title>",
             "<meta name=\"theme-color\" content=\"#ffffff\" media=\"(prefers-color-scheme: light)\">",
             "<meta name=\"theme-color\" content=\"#0b1220\" media=\"(prefers-color-scheme: dark)\">",
             "<meta name=\"color-scheme\" content=\"light dark\">",
             "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">",
             "<meta name=\"mobile-web-app-capable\" content=\"yes\">",
             "<meta name=\"apple-mobile-web-app-title\" content=\"Valdrome\">",
             "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"default\">",
             "<link rel=\"manifest\" href=\"/manifest.webmanifest\">",
             "<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">",
             "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">",
             "<link rel=\"stylesheet\" href=\"/style.css\">",
             "<script src=\"/app.js\" defer></script>",
             "<header class=\"top\"><a class=\"brand\" href=\"/\"><span class=\"brand-cindral\">Cindral</span> <span "
             "class=\"brand-valdrome\">Valdrome</span> <span class=\"brand-online\">Online</span></a>",
             "<main>\n<p>main</p>\n</main>",
             "<footer>Community server for the Cindral Valdrome port.",
         }) {
        EXPECT_THAT(doc, HasSubstr(part));
    }
    // With Nav::None no link may be marked as the current page.
    EXPECT_THAT(doc, Not(HasSubstr("aria-current")));
}

TEST(Html, NavigationForEachItem) {
    // The name holds a tag, which must come out as entities in the log-out label checked below.
    const PageUser user{"R<a>cer", "tok"};
    EXPECT_THAT(page("t", Nav::Signup, std::nullopt, ""),
                HasSubstr("<nav><a href=\"/login\">Log in</a><a href=\"/signup\" aria-current=\"page\">Sign up</a></nav>"));
    const std::string doc = page("t", Nav::Notifications, user, "");
    EXPECT_THAT(doc, HasSubstr("<a href=\"/friends\">Friends</a><a href=\"/notifications\" aria-current=\"page\">"
                               "Notifications</a><a href=\"/account\">Account</a>"));
    EXPECT_THAT(doc, HasSubstr("<input type=\"hidden\" name=\"csrf\" value=\"tok\">"));
    EXPECT_THAT(doc, HasSubstr("Log out <span class=\"who\">R&lt;a&gt;cer</span>"));
    // The player's links replace the visitor's, so this label must be missing from the whole
    // document.
    EXPECT_THAT(doc, Not(HasSubstr("Sign up")));
}

TEST(Html, HomeForVisitorAndPlayer) {
    // Only the user differs between the two documents; the other arguments keep their defaults.
    const std::string visitor = home(std::nullopt);
    EXPECT_THAT(visitor, HasSubstr("<h1>Valdrome City is <em>back online</em></h1>"));
    EXPECT_THAT(visitor, HasSubstr("<img class=\"skyline\" src=\"/skyline.svg\" alt=\"\" width=\"1200\" height=\"320\">"));
    EXPECT_THAT(visitor, HasSubstr("<p class=\"actions\"><a class=\"button\" href=\"/signup\">Sign up</a> <a "
                                   "class=\"button secondary\" href=\"/login\">Log in</a></p>"));
    EXPECT_THAT(visitor, HasSubstr("<section class=\"features\">"));
    EXPECT_THAT(visitor, HasSubstr("<title>Home · Cindral Valdrome Online</title>"));
    const std::string player = home(PageUser{"Ra&cer", "t"});
    EXPECT_THAT(player, HasSubstr("<p class=\"lead\">Welcome back, <b>Ra&amp;cer</b>.</p>"));
    EXPECT_THAT(player, HasSubstr("<a class=\"button secondary\" href=\"/notifications\">Notifications</a>"));
    // Searching for the link target instead of the label rules out the header's link and the home
    // page's button alike.
    EXPECT_THAT(player, Not(HasSubstr("href=\"/signup\"")));
}

}  // namespace
}  // namespace web
