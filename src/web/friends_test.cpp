#include "web/friends.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "web/site_test_support.hpp"

namespace web {
namespace {

using testing_site::Browser;
using testing_site::SiteTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns what f writes to stderr while it runs. GoogleTest allows one stderr capture at a time,
// so calls must not be nested. Some callers drop the result and use it just to keep an expected
// log line out of the test output.
template <class F>
std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// Reads in binary mode, so two results can be compared byte for byte. A file that can't be opened
// gives an empty string, not an error.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The notice's text, or "-" when the page has none.
std::string notice_of(const std::string& html) {
    // The text is taken as it stands in the mark-up, so expected notices hold entities such as
    // &#39; for an apostrophe.
    static const std::regex pattern(R"re(<p class="notice (good|bad)" role="status">([^<]*)</p>)re");
    std::smatch match;
    if (!std::regex_search(html, match, pattern)) {
        return "-";
    }
    // The class becomes a prefix, so a test checks the tone and the wording at once: class "bad"
    // with "Nothing changed." gives "bad: Nothing changed.".
    return match[1].str() + ": " + match[2].str();
}

// The section headings of the page, in order.
std::vector<std::string> headings(const std::string& html) {
    static const std::regex pattern("<h2>([^<]*)</h2>");
    std::vector<std::string> out;
    // The iterator refers into html instead of copying it, so the string must outlive the loop. A
    // default-built iterator marks the end.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), pattern); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

// The names listed under one heading, in order.
std::vector<std::string> names_under(const std::string& html, std::string_view heading) {
    // The heading has to match whole and in its escaped form, since it is looked up between its
    // tags.
    const auto at = html.find(fmt::format("<h2>{}</h2>", heading));
    // A missing section and a section without names both give an empty list, so an empty result
    // does not prove that the heading is there. Use headings() for that.
    if (at == std::string::npos) {
        return {};
    }
    // Cuts the page from the heading to the end of its own card, so names in later sections are
    // not picked up. The copy needs a name of its own, because the regex iterators point into it.
    const std::string card = html.substr(at, html.find("</section>", at) - at);
    static const std::regex pattern("<span class=\"name\">([^<]*)</span>");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(card.begin(), card.end(), pattern); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

// Gives each test a fresh site with one account, "me", already logged in. Other players are made
// by the tests and mostly act through the store, without a browser.
class FriendsPageTest : public SiteTest {
protected:
    // The base set-up has to come first, because the account and the login are made on the site it
    // prepares.
    void SetUp() override {
        SiteTest::SetUp();
        me_ = make_account("AnnRacer", "ann-password");
        browser_ = logged_in("AnnRacer", "ann-password");
    }

    // For players who never log in. A test that needs a second browser calls make_account itself
    // with a password it knows, as the lockout test does.
    UserId account(std::string_view name) { return make_account(name, "other-password"); }

    // The query brings its own "?", so the empty default asks for the plain page.
    Response page(std::string query = "") { return get("/friends" + query, browser_); }

    // Posts as me unless another browser is given. The name is handed on untouched, so tests can
    // send spaces, capitals or bytes outside ASCII and see how the page treats them.
    Response act(std::string_view path, std::string name, Browser* who = nullptr) {
        return post(std::string(path), who ? *who : browser_, {{"name", std::move(name)}}, "/friends");
    }

    // Where the 303 sends the browser.
    static std::string where(const Response& response) {
        // EXPECT, not ASSERT, because GoogleTest's ASSERT macros need a function that returns
        // void. A response without a location gives "", so the caller's comparison fails as well.
        EXPECT_EQ(response.status(), 303);
        return std::string(response.header("location").value_or(""));
    }

    // Taking empties the box, so a second call reports just what arrived since the first. The
    // tests rely on this to show that a repeated request pushes nothing.
    std::vector<Packet> pushes_to(Mailbox& box) { return box.take(); }

    UserId me_;
    Browser browser_;
};

// Compares the body as well as the tag, since a PresencePush can also carry a player's presence.
// The expected body is built by the same class, so the test depends on no byte layout.
bool is_refresh(const Packet& packet) {
    return packet.tag == Tag("+fup") && PresencePush::refresh_push().to_packet().body == packet.body;
}

TEST(FriendsMarkup, BuildersFollowTheirTemplatesAndEscape) {
    EXPECT_EQ(action("tok", "/friends/block", "Ann", "Block", "danger"),
              "<form method=\"post\" action=\"/friends/block\" class=\"inline\"><input type=\"hidden\" name=\"csrf\" "
              "value=\"tok\"><input type=\"hidden\" name=\"name\" value=\"Ann\"><button type=\"submit\" "
              "class=\"danger\">Block</button></form>");
    EXPECT_THAT(action("tok", "/x", "a\"<b>", "L", ""), HasSubstr("value=\"a&quot;&lt;b&gt;\""));
    EXPECT_THAT(action("tok", "/x", "Ann", "L", "", "Sure \"<now>\"?"),
                HasSubstr("<form method=\"post\" action=\"/x\" class=\"inline\" data-confirm=\"Sure "
                          "&quot;&lt;now&gt;&quot;?\"><input"));
    EXPECT_EQ(row("A<b", "<s>", "<b>"),
              "<li><span class=\"person\"><span class=\"name\">A&lt;b</span><s></span>"
              "<span class=\"buttons\"><b></span></li>");
    EXPECT_EQ(section("T&", "none", ""), "<section class=\"card\"><h2>T&amp;</h2><p class=\"empty\">none</p></section>");
    EXPECT_EQ(section("T", "none", "<li>x</li>"),
              "<section class=\"card\"><h2>T</h2><ul class=\"people\"><li>x</li></ul></section>");
    EXPECT_EQ(back("unchanged").header("location"), "/friends?m=unchanged");
    EXPECT_EQ(back("removed", "Bo-Kart").header("location"), "/friends?m=removed&n=Bo-Kart");
    EXPECT_EQ(back("removed").status(), 303);
    EXPECT_EQ(back("removed").body(), "");
}

// The handlers are called directly with a visit that has no login, which reaches their own check.
// The empty form shows that the login is looked at before the name. Through the site, a stranger
// is turned away earlier, with a different location.
TEST_F(FriendsPageTest, WithoutALoginEveryEntrySendsToTheLoginPage) {
    Visit visitor;
    Form form;
    EXPECT_EQ(where(friends_page(*site_, visitor, std::nullopt, std::nullopt)), "/login");
    EXPECT_EQ(where(add(*site_, visitor, form)), "/login");
    EXPECT_EQ(where(change(*site_, visitor, "/friends/block", form)), "/login");
    Browser stranger;
    EXPECT_EQ(where(get("/friends", stranger)), "/login?m=sign-in-first");
}

TEST_F(FriendsPageTest, EmptyPage) {
    const Response shown = page();
    EXPECT_EQ(shown.status(), 200);
    EXPECT_THAT(shown.body(), HasSubstr("<title>Friends · Cindral Valdrome Online</title>"));
    EXPECT_THAT(shown.body(), HasSubstr("<a href=\"/friends\" aria-current=\"page\">Friends</a>"));
    EXPECT_THAT(shown.body(), HasSubstr("<main>\n<h1>Friends <span class=\"count\">0 online</span></h1>"
                                        "<section class=\"card\"><h2>Add a friend</h2>"));
    // The token is read back from the page itself, as it can't be known beforehand. The length
    // limits in the form match the 3 to 16 characters that the bad-name notice speaks of.
    EXPECT_THAT(shown.body(),
                HasSubstr("<form method=\"post\" action=\"/friends/add\" class=\"row\"><input type=\"hidden\" "
                          "name=\"csrf\" value=\"" + testing_site::csrf_of(shown.body()) + "\">"
                          "<input name=\"name\" required minlength=\"3\" maxlength=\"16\" placeholder=\"Their in-game "
                          "name\" autocapitalize=\"none\" spellcheck=\"false\" aria-label=\"Name\">"
                          "<button type=\"submit\">Send request</button></form></section>"));
    // Requests, sent requests and blocks have no section while they are empty. The friends section
    // stays and shows its empty text.
    EXPECT_EQ(headings(shown.body()), (std::vector<std::string>{"Add a friend", "Your friends"}));
    EXPECT_THAT(shown.body(), HasSubstr("<h2>Your friends</h2><p class=\"empty\">No friends yet. Send a request "
                                        "above, or accept one in the game.</p></section>"));
}

TEST_F(FriendsPageTest, SectionsSortsButtonsAndTheOnlineCount) {
    // IDs in the reverse of the name order: the page sorts by name, capitals folded.
    const UserId zed = account("zed"), yan = account("Yan"), cy = account("cyd"), bo = account("Bob"),
                 al = account("alf"), dee = account("Dee"), eve = account("Eve"), fay = account("Fay"),
                 gil = account("Gil");
    ASSERT_TRUE(friends_store_->request(bo, me_) && friends_store_->accept(me_, bo));
    ASSERT_TRUE(friends_store_->request(me_, al) && friends_store_->accept(al, me_));
    ASSERT_TRUE(friends_store_->request(me_, zed) && friends_store_->accept(zed, me_));
    ASSERT_TRUE(friends_store_->request(cy, me_));
    ASSERT_TRUE(friends_store_->request(yan, me_));
    ASSERT_TRUE(friends_store_->request(me_, dee));
    ASSERT_TRUE(friends_store_->block(me_, eve));
    ASSERT_TRUE(friends_store_->block(fay, me_));  // only blocked by them: not shown
    // A request to me from a player I block shows under "Blocked" alone.
    ASSERT_TRUE(friends_store_->request(gil, me_) && friends_store_->block(me_, gil));
    activity_->set_presence(bo, 5, false);
    activity_->set_presence(zed, 8, false);  // still online: the presence is not 0
    activity_->set_presence(al, 0, true);    // the join flag alone is not online
    activity_->set_presence(eve, 3, false);  // blocked by me: never shown online

    const std::string html = page().body();
    EXPECT_THAT(html, HasSubstr("<h1>Friends <span class=\"count\">2 online</span></h1>"));
    EXPECT_EQ(headings(html), (std::vector<std::string>{"Add a friend", "Requests for you", "Your friends",
                                                        "Waiting for an answer", "Blocked"}));
    EXPECT_EQ(names_under(html, "Requests for you"), (std::vector<std::string>{"cyd", "Yan"}));
    EXPECT_EQ(names_under(html, "Your friends"), (std::vector<std::string>{"alf", "Bob", "zed"}));
    EXPECT_EQ(names_under(html, "Waiting for an answer"), (std::vector<std::string>{"Dee"}));
    EXPECT_EQ(names_under(html, "Blocked"), (std::vector<std::string>{"Eve", "Gil"}));
    EXPECT_THAT(html, Not(HasSubstr("Fay")));

    const std::string csrf = testing_site::csrf_of(html);
    EXPECT_THAT(html, HasSubstr(row("cyd", "",
                                    action(csrf, "/friends/accept", "cyd", "Accept", "") +
                                        action(csrf, "/friends/remove", "cyd", "Decline", "secondary") +
                                        action(csrf, "/friends/block", "cyd", "Block", "danger",
                                               "Block cyd? They can no longer send you requests or see when you play."))));
    EXPECT_THAT(html, HasSubstr(row("Bob", "<span class=\"status online\">Online now</span>",
                                    action(csrf, "/friends/remove", "Bob", "Remove", "secondary", "Remove Bob from your friends?") +
                                        action(csrf, "/friends/block", "Bob", "Block", "danger",
                                               "Block Bob? They can no longer send you requests or see when you play."))));
    EXPECT_THAT(html, HasSubstr(row("alf", "<span class=\"status\">Offline</span>",
                                    action(csrf, "/friends/remove", "alf", "Remove", "secondary", "Remove alf from your friends?") +
                                        action(csrf, "/friends/block", "alf", "Block", "danger",
                                               "Block alf? They can no longer send you requests or see when you play."))));
    EXPECT_THAT(html, HasSubstr("<span class=\"name\">zed</span><span class=\"status online\">Online now</span>"));
    EXPECT_THAT(html, HasSubstr(row("Dee", "", action(csrf, "/friends/remove", "Dee", "Cancel", "secondary"))));
    EXPECT_THAT(html, HasSubstr(row("Eve", "", action(csrf, "/friends/unblock", "Eve", "Unblock", "secondary"))));
    EXPECT_THAT(html, Not(HasSubstr("No friends yet")));
}

TEST_F(FriendsPageTest, NoticesNeverEchoANameThatIsNotListed) {
    const UserId bo = account("BoKart");
    const UserId cy = account("Cy_Kart");
    // A real account without any relation to me, so the neutral wording below can't be put down to
    // the account not existing.
    account("Stranger");
    ASSERT_TRUE(friends_store_->request(bo, me_) && friends_store_->accept(me_, bo));
    ASSERT_TRUE(friends_store_->request(cy, me_) && friends_store_->accept(me_, cy));
    struct Case {
        std::string query;
        std::string notice;
    };
    // Matching ignores case and prints the list's spelling: "bokart" and "BOKART" both give
    // "BoKart". Codes are matched exactly, so "Removed" shows no notice. When "n" comes twice the
    // first one counts, and the order of "m" and "n" does not matter.
    const Case cases[] = {
        {"?m=welcome", "good: Welcome to Valdrome City! Add your friends by their in-game names."},
        {"?m=requested", "good: If a racer by that name exists, they now have your friend request."},
        {"?m=friends&n=bokart", "good: You and BoKart are friends now."},
        {"?m=accepted&n=BOKART", "good: You and BoKart are friends now."},
        {"?m=removed&n=BoKart", "good: BoKart is off your list."},
        {"?m=blocked&n=BoKart", "good: BoKart is blocked and can&#39;t send you requests."},
        {"?m=unblocked&n=BoKart", "good: BoKart is unblocked."},
        {"?m=unchanged", "bad: Nothing changed."},
        {"?m=yourself", "bad: You can&#39;t add yourself."},
        {"?m=bad-name", "bad: Names are 3 to 16 letters, digits, _ or -."},
        {"?m=full", "bad: Your friends list is full."},
        {"?m=slow-down", "bad: Too many requests to unknown names. Wait a few minutes."},
        {"?m=error", "bad: Something went wrong. Try again later."},
        // Names that are not on the list, or that the query rule passes over.
        {"?m=removed", "good: that player is off your list."},
        {"?m=removed&n=Stranger", "good: that player is off your list."},
        {"?m=removed&n=Cy_Kart", "good: that player is off your list."},
        {"?m=removed&n=%3Cscript%3E", "good: that player is off your list."},
        {"?m=removed&n=B%C3%B6Kart", "good: that player is off your list."},
        {"?m=removed&n=" + std::string(33, 'a'), "good: that player is off your list."},
        {"?m=removed&n=BoKart&n=x", "good: BoKart is off your list."},
        {"?n=BoKart&m=removed", "good: BoKart is off your list."},
        // Other codes show nothing.
        {"?m=Removed&n=BoKart", "-"},
        {"?m=other", "-"},
        {"?m=", "-"},
        {"", "-"},
    };
    for (const auto& c : cases) {
        const Response shown = page(c.query);
        EXPECT_EQ(shown.status(), 200) << c.query;
        EXPECT_EQ(notice_of(shown.body()), c.notice) << c.query;
        // Checked for each query, so the name from the link may not turn up anywhere in the page,
        // not just in the notice.
        EXPECT_THAT(shown.body(), Not(HasSubstr("Stranger"))) << c.query;
    }
}

TEST_F(FriendsPageTest, AddingAnswersMissingBlockingAndRealPlayersAlike) {
    const UserId bo = account("BoKart");
    const UserId eve = account("Eve-Kart");
    ASSERT_TRUE(friends_store_->block(eve, me_));
    Mailbox bo_box = mailboxes_->open(bo);
    Mailbox eve_box = mailboxes_->open(eve);
    // Counts my own refreshes. The unknown name records nothing and gives none, while Eve-Kart and
    // BoKart give one each, hence the 2 below.
    Mailbox my_box = mailboxes_->open(me_);

    EXPECT_EQ(where(act("/friends/add", "NoSuchRacer")), "/friends?m=requested");
    EXPECT_EQ(where(act("/friends/add", "eve-kart")), "/friends?m=requested");
    EXPECT_TRUE(pushes_to(eve_box).empty()) << "a player who blocks me heard of my request";
    // Adding trims blanks around the name and ignores case, so "  BOKART" with a tab behind it
    // still finds BoKart.
    EXPECT_EQ(where(act("/friends/add", "  BOKART\t")), "/friends?m=requested");
    EXPECT_TRUE(friends_store_->standing(me_, bo).request_sent);
    // The request reaches the other player's game connection as a list refresh, as from a console.
    const auto to_bo = pushes_to(bo_box);
    // ASSERT stops the test here, because the next line reads the first element.
    ASSERT_EQ(to_bo.size(), 1u);
    EXPECT_TRUE(is_refresh(to_bo[0]));
    // My own list changed with each request that was recorded, the withheld one too.
    EXPECT_EQ(pushes_to(my_box).size(), 2u);
    // Asking again changes nothing and still says the same.
    EXPECT_EQ(where(act("/friends/add", "BoKart")), "/friends?m=requested");
    // The box was emptied above, so anything found now would come from the repeated request.
    EXPECT_TRUE(pushes_to(bo_box).empty());
    // The withheld request waits like any other: nothing shows Eve's block.
    EXPECT_THAT(names_under(page().body(), "Waiting for an answer"),
                (std::vector<std::string>{"BoKart", "Eve-Kart"}));
}

// The one outcome of adding that names the other player. It gives nothing away, since their own
// request already told me that they exist.
TEST_F(FriendsPageTest, AddingWhoAskedMeMakesFriendsInTheirSpelling) {
    const UserId bo = account("BoKart");
    ASSERT_TRUE(friends_store_->request(bo, me_));
    Mailbox bo_box = mailboxes_->open(bo);
    // Set before the post, because the push to Bo carries my presence at that time and the value 2
    // is looked for below.
    activity_->set_presence(me_, 2, false);
    EXPECT_EQ(where(act("/friends/add", "bokart")), "/friends?m=friends&n=BoKart");
    EXPECT_TRUE(friends_store_->standing(me_, bo).friends);
    const std::string html = page("?m=friends&n=BoKart").body();
    EXPECT_EQ(notice_of(html), "good: You and BoKart are friends now.");
    EXPECT_EQ(names_under(html, "Your friends"), (std::vector<std::string>{"BoKart"}));
    // Bo's game hears of the friendship and of my presence.
    const auto to_bo = pushes_to(bo_box);
    // The order matters to the checks: first the list refresh, then the entry with my name and
    // presence.
    ASSERT_EQ(to_bo.size(), 2u);
    EXPECT_TRUE(is_refresh(to_bo[0]));
    EXPECT_EQ(to_bo[1].body, PresencePush::presence_push(FriendEntry{"AnnRacer", 2}).to_packet().body);
}

TEST_F(FriendsPageTest, BadNamesInTheAddForm) {
    // Both accounts exist so that the accepted names further down lead to real requests. An
    // unknown name would be answered "requested" too, and only the list shows the difference.
    account("Cy_Kart");
    account("Abcdefghijklmnop");
    // The first two miss the limits by one, with 2 and 17 characters. The blanks are trimmed to
    // nothing. "_Cy_Kart" and "1abc" fail on their first character, and "Admin" is refused
    // although its length and letters are fine.
    for (const std::string name : {"ab", "abcdefghijklmnopq", "", "   ", "_Cy_Kart", "Cy Kart", "Cy\xC3\xB6Kart",
                                   "1abc", "Admin"}) {
        EXPECT_EQ(where(act("/friends/add", name)), "/friends?m=bad-name") << name;
    }
    // 16 characters and "_" inside a name are fine.
    EXPECT_EQ(where(act("/friends/add", "abcdefghijklmnop")), "/friends?m=requested");
    EXPECT_EQ(where(act("/friends/add", "cy_kart")), "/friends?m=requested");
    EXPECT_EQ(names_under(page().body(), "Waiting for an answer"),
              (std::vector<std::string>{"Abcdefghijklmnop", "Cy_Kart"}));
    // Bad names never count as failures for the throttle.
    EXPECT_EQ(site_->services().web_throttle->failures(fmt::format("user:{}", me_)), 0u);
}

TEST_F(FriendsPageTest, AddingMyself) {
    // The other capitals show that the check works on the account found, not on the typed text.
    EXPECT_EQ(where(act("/friends/add", "annracer")), "/friends?m=yourself");
    EXPECT_TRUE(friends_store_->list(me_).empty());
}

TEST_F(FriendsPageTest, AFullListIsToldOnlyWhenItIsMine) {
    const UserId bo = account("BoKart");
    const UserId cy = account("CyKart");
    // Requests sent count towards the limit, so 100 of them fill Cy's list without a single
    // friendship.
    for (int i = 0; i < 100; ++i) {
        const UserId filler = make_account(fmt::format("Filler{:03}", i), "filler-password");
        ASSERT_TRUE(friends_store_->request(cy, filler));
    }
    // Cy's list is full: I am told as if the request had gone.
    EXPECT_EQ(where(act("/friends/add", "CyKart")), "/friends?m=requested");
    // The redirect can't show that the request was dropped, so the store is asked. Telling me that
    // Cy's list is full would also tell me that Cy exists.
    EXPECT_FALSE(friends_store_->standing(me_, cy).request_sent);
    // Mine is full: I am told so.
    for (int i = 0; i < 100; ++i) {
        // Reuses the accounts from the first loop. Their IDs were not kept, so they are looked up
        // by name.
        const auto filler = accounts_->find_by_name(*AccountName::parse(fmt::format("Filler{:03}", i)));
        ASSERT_TRUE(friends_store_->request(me_, filler->id));
    }
    EXPECT_EQ(where(act("/friends/add", "BoKart")), "/friends?m=full");
    // The refusal must leave no half-made relation on Bo's side either.
    EXPECT_TRUE(friends_store_->list(bo).empty());
}

TEST_F(FriendsPageTest, TenUnknownNamesLockTheUserAndTheAddressOutForGrowingTimes) {
    const UserId bo = account("BoKart");
    account("CyKart");
    // Nine failures, one short of the lock. Had the two BoKart requests counted, the second would
    // make eleven and Nobody9 would be refused. Had they cleared the count, Nobody9 would be the
    // first failure and CyKart would get through.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(where(act("/friends/add", fmt::format("Nobody{}", i))), "/friends?m=requested") << i;
    }
    // Requests to existing players count no failure, and clear none.
    EXPECT_EQ(where(act("/friends/add", "BoKart")), "/friends?m=requested");
    EXPECT_EQ(where(act("/friends/add", "BoKart")), "/friends?m=requested");
    // The tenth failure sets the lock but is itself answered like any other request. The one after
    // it is the first to be told.
    EXPECT_EQ(where(act("/friends/add", "Nobody9")), "/friends?m=requested");
    EXPECT_EQ(where(act("/friends/add", "CyKart")), "/friends?m=slow-down");
    EXPECT_TRUE(friends_store_->list(me_).size() == 1u) << "a locked-out request reached the store";
    // Another player from the same address is locked out as well.
    make_account("DeeKart", "dee-password");
    // A different account with no failures of its own, so only the shared address can lock it out.
    Browser other = logged_in("DeeKart", "dee-password");
    EXPECT_EQ(where(act("/friends/add", "BoKart", &other)), "/friends?m=slow-down");
    // One second, then one more failure: two seconds.
    clock_.advance(std::chrono::seconds(1));
    // The first lock lasts one second and has just run out, so this name is looked up. It fails
    // too and starts a lock of two seconds.
    EXPECT_EQ(where(act("/friends/add", "Nobody10")), "/friends?m=requested");
    clock_.advance(std::chrono::seconds(1));
    // One second into the second lock. This refused try does not prolong it, as the same request
    // goes through a second later.
    EXPECT_EQ(where(act("/friends/add", "CyKart")), "/friends?m=slow-down");
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(where(act("/friends/add", "CyKart")), "/friends?m=requested");
    EXPECT_TRUE(friends_store_->standing(me_, bo).request_sent);
}

TEST_F(FriendsPageTest, ThirtyChangesInABurstThenOneEveryTenSeconds) {
    account("BoKart");
    // BoKart is no relation of mine, so each post ends as "unchanged". It still uses up one of the
    // 30 changes, as the limit counts posts and not results.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(where(act("/friends/block", "BoKart")), "/friends?m=unchanged") << i;
    }
    Response refused;
    // A different path from the loop, yet it is refused: the allowance is shared by the forms. The
    // add below shows the same.
    const std::string err = stderr_of([&] { refused = act("/friends/accept", "BoKart"); });
    EXPECT_EQ(refused.status(), 429);
    EXPECT_THAT(refused.body(), HasSubstr("<h1>Slow down</h1>"));
    EXPECT_EQ(err, fmt::format("[web] security: 203.0.113.7 (user {}) is changing too fast\n", me_));
    stderr_of([&] { EXPECT_EQ(act("/friends/add", "BoKart").status(), 429); });
    // Pages are not changes.
    EXPECT_EQ(page().status(), 200);
    // Ten seconds earn exactly one change. The first add uses it and the second is refused again.
    clock_.advance(std::chrono::seconds(10));
    EXPECT_EQ(where(act("/friends/add", "BoKart")), "/friends?m=requested");
    stderr_of([&] { EXPECT_EQ(act("/friends/add", "BoKart").status(), 429); });
}

TEST_F(FriendsPageTest, ChangesOfEachKindAndPostedTwice) {
    const UserId bo = account("BoKart"), cy = account("CyKart"), dee = account("DeeKart"), eve = account("EveKart");
    account("Zed-Kart");  // not related to me
    ASSERT_TRUE(friends_store_->request(bo, me_));
    ASSERT_TRUE(friends_store_->request(cy, me_));
    ASSERT_TRUE(friends_store_->request(me_, dee));
    ASSERT_TRUE(friends_store_->request(eve, me_) && friends_store_->accept(me_, eve));
    Mailbox bo_box = mailboxes_->open(bo);
    Mailbox my_box = mailboxes_->open(me_);
    struct Case {
        std::string path;
        std::string name;
        std::string location;
    };
    // The rows run in order and each starts from what the one before left. BoKart goes from a
    // request to a friend, to blocked, to no relation at all: unblocking does not bring the
    // friendship back. Changing a relation needs one to begin with, which is why blocking Zed-Kart
    // changes nothing.
    const Case cases[] = {
        {"/friends/accept", "bokart", "/friends?m=accepted&n=BoKart"},  // other capitals find the account
        {"/friends/accept", "BoKart", "/friends?m=unchanged"},          // posted twice
        {"/friends/remove", "CyKart", "/friends?m=removed&n=CyKart"},   // decline
        {"/friends/remove", "CyKart", "/friends?m=unchanged"},          // no longer related
        {"/friends/remove", "DeeKart", "/friends?m=removed&n=DeeKart"}, // cancel
        {"/friends/block", "BoKart", "/friends?m=blocked&n=BoKart"},
        {"/friends/block", "BoKart", "/friends?m=blocked&n=BoKart"},    // already blocked: still a block
        {"/friends/unblock", "BoKart", "/friends?m=unblocked&n=BoKart"},
        {"/friends/unblock", "BoKart", "/friends?m=unchanged"},         // no longer related
        {"/friends/unblock", "EveKart", "/friends?m=unchanged"},        // a friend, not blocked
        {"/friends/remove", "EveKart", "/friends?m=removed&n=EveKart"},
        {"/friends/block", "Zed-Kart", "/friends?m=unchanged"},         // not related
        {"/friends/accept", "NoSuchRacer", "/friends?m=unchanged"},
        {"/friends/remove", " DeeKart", "/friends?m=unchanged"},        // the name is not trimmed
        {"/friends/block", "Cy_Kart\xC3\xA9", "/friends?m=unchanged"},
        {"/friends/block", "ab", "/friends?m=unchanged"},
        {"/friends/block", "abcdefghijklmnopq", "/friends?m=unchanged"},
        {"/friends/block", "", "/friends?m=unchanged"},
        {"/friends/block", "AnnRacer", "/friends?m=unchanged"},         // myself: not on my list
    };
    // The 19 posts stay below the burst of 30 changes. A table grown past that would get 429
    // unless the clock is moved on.
    for (const auto& c : cases) {
        EXPECT_EQ(where(act(c.path, c.name)), c.location) << c.path << " " << c.name;
    }
    EXPECT_TRUE(friends_store_->list(me_).empty());
    // Bo's game heard of each change to our relation, and so did mine.
    const auto to_bo = pushes_to(bo_box);
    // A lower bound: accepting, blocking and unblocking BoKart account for three, and the count is
    // not tied to whether the repeated block pushes again.
    EXPECT_GE(to_bo.size(), 3u);
    EXPECT_TRUE(std::ranges::all_of(to_bo, [](const Packet& p) { return p.tag == Tag("+fup"); }));
    EXPECT_FALSE(pushes_to(my_box).empty());
    // The removed player is off the list, so the notice does not name them.
    EXPECT_EQ(notice_of(page("?m=removed&n=EveKart").body()), "good: that player is off your list.");
}

TEST_F(FriendsPageTest, AChangeForAnUnrelatedPlayerDoesNotTouchTheStore) {
    account("ZedKart");
    // A write would fail: the store's temporary path is a directory.
    std::filesystem::create_directory(dir_ / "friends.tmp");
    for (const char* path : {"/friends/accept", "/friends/remove", "/friends/block", "/friends/unblock"}) {
        std::string err;
        // A write attempt would show up twice, as the "error" notice and as a line on stderr.
        // Neither may appear.
        err = stderr_of([&] { EXPECT_EQ(where(act(path, "ZedKart")), "/friends?m=unchanged") << path; });
        EXPECT_EQ(err, "") << path;
    }
    // No relation is recorded anywhere in this test, so the store's file must not come into being.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "friends.txt"));
}

TEST_F(FriendsPageTest, AStoreFailureIsLoggedToldAndChangesNothing) {
    const UserId bo = account("BoKart"), cy = account("CyKart");
    // Saved while the disk still works. It gives the file something to compare against and gives
    // accept, remove and block a relation to act on.
    ASSERT_TRUE(friends_store_->request(cy, me_));
    const std::string before = file_text(dir_ / "friends.txt");
    Mailbox bo_box = mailboxes_->open(bo);
    Mailbox cy_box = mailboxes_->open(cy);
    // From here on each save fails, because a directory sits where the store writes its temporary
    // file.
    std::filesystem::create_directory(dir_ / "friends.tmp");
    struct Case {
        std::string path;
        std::string name;
    };
    // BoKart tries a new request and CyKart the add that would make friends. Unblock is left for
    // later: without a block it would answer "unchanged" and never reach the disk.
    const Case cases[] = {{"/friends/add", "BoKart"},
                          {"/friends/add", "CyKart"},
                          {"/friends/accept", "CyKart"},
                          {"/friends/remove", "CyKart"},
                          {"/friends/block", "CyKart"}};
    for (const auto& c : cases) {
        std::string location;
        const std::string err = stderr_of([&] { location = where(act(c.path, c.name)); });
        EXPECT_EQ(location, "/friends?m=error") << c.path;
        EXPECT_THAT(err, ::testing::StartsWith("[web] friends store error: ")) << c.path;
        EXPECT_THAT(err, ::testing::EndsWith("\n")) << c.path;
        // One line per failure, so a log entry can't be split or doubled.
        EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    }
    EXPECT_EQ(file_text(dir_ / "friends.txt"), before);
    // The file alone is not enough: the relations the store answers with must be unchanged too, or
    // the page would show a change that was never saved.
    EXPECT_EQ(friends_store_->standing(me_, cy), (Standing{.request_received = true}));
    EXPECT_EQ(friends_store_->standing(me_, bo), Standing{});
    // Pushes may only follow a successful save, or the other player's game would be told to
    // refresh for nothing.
    EXPECT_TRUE(pushes_to(bo_box).empty());
    EXPECT_TRUE(pushes_to(cy_box).empty());
    EXPECT_EQ(notice_of(page("?m=error").body()), "bad: Something went wrong. Try again later.");
    // Unblocking fails alike once there is a block to remove.
    std::filesystem::remove(dir_ / "friends.tmp");
    // The block has to be saved, so the directory is taken away for this step and put back right
    // after it.
    ASSERT_TRUE(friends_store_->block(me_, bo));
    std::filesystem::create_directory(dir_ / "friends.tmp");
    std::string location;
    const std::string err = stderr_of([&] { location = where(act("/friends/unblock", "BoKart")); });
    EXPECT_EQ(location, "/friends?m=error");
    EXPECT_THAT(err, HasSubstr("[web] friends store error: "));
    // The failed unblock must leave the block standing, which also lets the last post succeed with
    // the same name.
    EXPECT_TRUE(friends_store_->standing(me_, bo).blocking);
    // With the disk back, the same change goes through.
    std::filesystem::remove(dir_ / "friends.tmp");
    EXPECT_EQ(where(act("/friends/unblock", "BoKart")), "/friends?m=unblocked&n=BoKart");
}

}  // namespace
}  // namespace web
