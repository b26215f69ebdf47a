#include "web/friends.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "console.hpp"
#include "friends.hpp"
#include "lobby/friend_service.hpp"
#include "web/account_pages.hpp"
#include "web/html.hpp"
#include "web/site.hpp"

namespace web {
namespace {

// A message the page can show; "good" is handed to notice() along with the finished text.
struct NoticeText {
    std::string_view code;
    bool good;
    std::string_view text;  // "{}" is the other player's display name
};

// Every code given to back() needs a row here, or the page shows no message for it. The array size
// has to follow the number of rows, since a larger one would add a row with an empty code.
constexpr std::array<NoticeText, 13> kNotices{{
    {"welcome", true, "Welcome to Valdrome City! Add your friends by their in-game names."},
    {"requested", true, "If a racer by that name exists, they now have your friend request."},
    {"friends", true, "You and {} are friends now."},
    {"accepted", true, "You and {} are friends now."},
    {"removed", true, "{} is off your list."},
    {"blocked", true, "{} is blocked and can't send you requests."},
    {"unblocked", true, "{} is unblocked."},
    {"unchanged", false, "Nothing changed."},
    {"yourself", false, "You can't add yourself."},
    {"bad-name", false, "Names are 3 to 16 letters, digits, _ or -."},
    {"full", false, "Your friends list is full."},
    {"slow-down", false, "Too many requests to unknown names. Wait a few minutes."},
    {"error", false, "Something went wrong. Try again later."},
}};

constexpr std::string_view kThatPlayer = "that player";
constexpr std::string_view kNoFriends = "No friends yet. Send a request above, or accept one in the game.";

// Changes ASCII letters only, so the result doesn't depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// The listed name that "n" stands for, in the account's own spelling; "that player" when "n"
// names nobody on the list, so the page never repeats what a link put in it.
std::string_view display_name(const std::vector<FriendView>& listed, const std::optional<std::string>& name) {
    if (name) {
        for (const auto& view : listed) {
            if (same_ignoring_case(view.name, *name)) {
                return view.name;
            }
        }
    }
    return kThatPlayer;
}

std::string notice_for(const std::vector<FriendView>& listed, const std::optional<std::string>& code,
                       const std::optional<std::string>& name) {
    if (!code) {
        return {};
    }
    // The code arrives from outside, so one that is not in the table simply gives no notice.
    const auto found = std::ranges::find(kNotices, *code, &NoticeText::code);
    if (found == kNotices.end()) {
        return {};
    }
    // The format string comes from the table, never from the request, which is why a runtime
    // format is acceptable here. Texts without "{}" ignore the argument. When the name is not on
    // the list, "removed" reads "that player is off your list."
    const std::string text = fmt::format(fmt::runtime(found->text), display_name(listed, name));
    return notice(found->good, text);
}

enum class Section { Requests, Friends, Waiting, Blocked, None };

// The first that fits of: I block them, we are friends, they asked me, I asked them.
Section section_of(const Standing& s) {
    if (s.blocking) return Section::Blocked;
    if (s.friends) return Section::Friends;
    if (s.request_received) return Section::Requests;
    if (s.request_sent) return Section::Waiting;
    return Section::None;
}

std::string status_of(const FriendView& view) {
    return view.online ? "<span class=\"status online\">Online now</span>" : "<span class=\"status\">Offline</span>";
}

// The length limits here act in the browser only; add() parses the name again, whatever was sent.
std::string add_card(std::string_view csrf) {
    return fmt::format(
        "<section class=\"card\"><h2>Add a friend</h2>"
        "<form method=\"post\" action=\"/friends/add\" class=\"row\">{}"
        "<input name=\"name\" required minlength=\"3\" maxlength=\"16\" placeholder=\"Their in-game name\" "
        "autocapitalize=\"none\" spellcheck=\"false\" aria-label=\"Name\">"
        "<button type=\"submit\">Send request</button></form></section>",
        csrf_field(csrf));
}

Response not_logged_in() { return Response::see_other("/login"); }

// The details go to stderr, while the player sees only the general message for "error".
Response store_error(const FriendError& error) {
    write_stderr(fmt::format("[web] {}\n", error));
    return back("error");
}

}  // namespace

// "rows" goes in as markup, so it has to be made by row() or be escaped already; the title and the
// empty text are escaped here. The empty text shows only when there are no rows.
std::string section(std::string_view title, std::string_view empty_text, std::string_view rows) {
    const std::string body = rows.empty() ? fmt::format("<p class=\"empty\">{}</p>", esc(empty_text))
                                          : fmt::format("<ul class=\"people\">{}</ul>", rows);
    return fmt::format("<section class=\"card\"><h2>{}</h2>{}</section>", esc(title), body);
}

// Only the name is escaped. The status and the buttons are markup, such as the results of
// status_of() and action().
std::string row(std::string_view name, std::string_view status, std::string_view buttons) {
    return fmt::format(
        "<li><span class=\"person\"><span class=\"name\">{}</span>{}</span><span class=\"buttons\">{}</span></li>",
        esc(name), status, buttons);
}

std::string action(std::string_view csrf, std::string_view path, std::string_view name, std::string_view label,
                   std::string_view button_class, std::string_view confirm) {
    const std::string asks = confirm.empty() ? std::string() : fmt::format(" data-confirm=\"{}\"", esc(confirm));
    return fmt::format(
        "<form method=\"post\" action=\"{}\" class=\"inline\"{}>{}<input type=\"hidden\" name=\"name\" "
        "value=\"{}\"><button type=\"submit\" class=\"{}\">{}</button></form>",
        esc(path), asks, csrf_field(csrf), esc(name), esc(button_class), esc(label));
}

namespace {

std::string block_button(std::string_view csrf, std::string_view name) {
    return action(csrf, "/friends/block", name, "Block", "danger",
                  fmt::format("Block {}? They can no longer send you requests or see when you play.", name));
}

}  // namespace

// The code and the name enter the query without percent-encoding, so callers must pass text that
// needs none. The callers here use fixed codes and names taken from a stored account, not the text
// that was typed.
Response back(std::string_view code, std::optional<std::string_view> name) {
    if (name) {
        return Response::see_other(fmt::format("/friends?m={}&n={}", code, *name));
    }
    return Response::see_other(fmt::format("/friends?m={}", code));
}

Response friends_page(Site& site, const Visit& visit, const std::optional<std::string>& code,
                      const std::optional<std::string>& name) {
    if (!visit.user) {
        return not_logged_in();
    }
    const std::vector<FriendView> listed = site.services().friends->overview(visit.user->id);
    const std::string csrf = site.csrf_token(visit);
    std::string requests, friends, waiting, blocked;
    std::size_t online = 0;
    for (const auto& view : listed) {
        online += view.online ? 1 : 0;
        switch (section_of(view.standing)) {
            case Section::Requests:
                requests += row(view.name, "",
                                action(csrf, "/friends/accept", view.name, "Accept", "") +
                                    action(csrf, "/friends/remove", view.name, "Decline", "secondary") +
                                    block_button(csrf, view.name));
                break;
            case Section::Friends:
                friends += row(view.name, status_of(view),
                               action(csrf, "/friends/remove", view.name, "Remove", "secondary",
                                      fmt::format("Remove {} from your friends?", view.name)) +
                                   block_button(csrf, view.name));
                break;
            case Section::Waiting:
                waiting += row(view.name, "", action(csrf, "/friends/remove", view.name, "Cancel", "secondary"));
                break;
            case Section::Blocked:
                blocked += row(view.name, "", action(csrf, "/friends/unblock", view.name, "Unblock", "secondary"));
                break;
            case Section::None:
                break;
        }
    }
    std::string main = fmt::format("<h1>Friends <span class=\"count\">{} online</span></h1>", online);
    main += notice_for(listed, code, name);
    main += add_card(csrf);
    if (!requests.empty()) {
        main += section("Requests for you", "", requests);
    }
    main += section("Your friends", kNoFriends, friends);
    if (!waiting.empty()) {
        main += section("Waiting for an answer", "", waiting);
    }
    if (!blocked.empty()) {
        main += section("Blocked", "", blocked);
    }
    return site.render(visit, 200, "Friends", Nav::Friends, main);
}

Response add(Site& site, Visit& visit, const Form& form) {
    if (!visit.user) {
        return not_logged_in();
    }
    // A missing field counts as an empty name. Malformed names are turned away before the throttle
    // is asked, so a typing slip costs no attempt.
    const auto name = AccountName::parse(trim_space(form.get("name").value_or("")));
    if (!name) {
        return back("bad-name");
    }
    const auto& services = site.services();
    const UserId me = visit.user->id;
    const std::string user_key = fmt::format("user:{}", me);
    const std::string address_key = fmt::format("addr:{}", visit.peer);
    // The array holds views, so the two strings need names of their own to outlive it.
    const std::array<std::string_view, 2> keys{user_key, address_key};
    // Asked before the lookup, so a throttled visitor gets the same answer for names that exist
    // and names that don't. Attempts are recorded under both the user and the address.
    if (!services.web_throttle->allowed(keys)) {
        return back("slow-down");
    }
    const auto other = services.accounts->find_by_name(*name);
    if (!other) {
        // The same answer as for a real player: only the throttle tells them apart.
        services.web_throttle->record_failure(keys);
        return back("requested");
    }
    const FriendService& friend_service = *services.friends;
    const auto outcome = friend_service.request_quietly(me, other->id);
    if (!outcome) {
        // No default case, so a compiler can warn when a new kind is added. Internal leaves the
        // switch and ends in store_error().
        switch (outcome.error().kind) {
            case FriendError::Kind::SameUser:
                return back("yourself");
            // The kind alone doesn't tell whose list is full, so the length of mine decides: below
            // kFriendListLimit it has to be theirs, and the answer is the usual "requested".
            case FriendError::Kind::ListFull:
                // Whether it is their list that is full is not for me to learn.
                return back(friend_service.overview(me).size() < kFriendListLimit ? "requested" : "full");
            case FriendError::Kind::Internal:
                break;
        }
        return store_error(outcome.error());
    }
    friend_service.refresh(me);
    // Only this outcome puts the other player's name in the answer; a plain request gets the same
    // words as an unknown name.
    if (*outcome == RequestOutcome::NowFriends) {
        return back("friends", other->name.text());
    }
    return back("requested");
}

namespace {

// The outcome of a change that failed in the store.
Response change_error(const FriendError& error) {
    switch (error.kind) {
        case FriendError::Kind::SameUser:
            return back("yourself");
        case FriendError::Kind::ListFull:
            return back("full");
        case FriendError::Kind::Internal:
            break;
    }
    return store_error(error);
}

// Turns the result of a store change into a redirect. A bool result of false means that nothing
// changed and is reported as such; for other types, success is enough. The test needs "if
// constexpr", because "!*done" would not compile for a type such as void.
template <class T>
Response told(const std::expected<T, FriendError>& done, std::string_view code, std::string_view name) {
    if (!done) {
        return change_error(done.error());
    }
    if constexpr (std::is_same_v<T, bool>) {
        if (!*done) {
            return back("unchanged");
        }
    }
    return back(code, name);
}

}  // namespace

// Runs one of the four actions on a player already on the list. A malformed name, an unknown one,
// a player with no tie to me and an unknown path all get "unchanged", so the answer doesn't tell
// which names exist.
Response change(Site& site, Visit& visit, std::string_view path, const Form& form) {
    if (!visit.user) {
        return not_logged_in();
    }
    // Not trimmed as in add(): the name normally comes from a hidden field that action() filled
    // in.
    const auto name = AccountName::parse(form.get("name").value_or(""));
    if (!name) {
        return back("unchanged");
    }
    const auto& services = site.services();
    const auto other = services.accounts->find_by_name(*name);
    if (!other) {
        return back("unchanged");
    }
    const UserId me = visit.user->id;
    const FriendService& friend_service = *services.friends;
    // Only players already related to me can be acted on.
    const auto listed = friend_service.overview(me);
    const std::string& their_name = other->name.text();
    // Compares the account's own spelling with the listed one, not the text that was sent, so an
    // exact match is enough.
    if (std::ranges::none_of(listed, [&](const FriendView& view) { return view.name == their_name; })) {
        return back("unchanged");
    }
    if (path == "/friends/block") {
        return told(friend_service.block(me, other->id), "blocked", their_name);
    }
    if (path == "/friends/accept") {
        return told(friend_service.accept(me, other->id), "accepted", their_name);
    }
    if (path == "/friends/remove") {
        return told(friend_service.remove(me, other->id), "removed", their_name);
    }
    if (path == "/friends/unblock") {
        const auto unblocked = friend_service.store()->unblock(me, other->id);
        // Asks only whether the store reported an error, not whether anything changed; told()
        // looks at the value itself. This branch goes straight to the store, so it calls refresh()
        // here.
        if (unblocked) {
            friend_service.refresh(me);
        }
        return told(unblocked, "unblocked", their_name);
    }
    return back("unchanged");
}

}  // namespace web
