/*
 * Builds the routing table at the first look-up and searches it from then on. A row pairs a method
 * and an exact path with two handlers, one for a visitor and one for a logged-in player; the
 * look-up returns the row, and its caller picks between them. Pages and their POST forms are
 * written out row by row, while the POST-only actions of the logged-in area come from a shorter
 * list that is expanded into two rows for each path. The handlers are thin: they take what they
 * need from the request and call the page functions. Paths are held as views, so they must be
 * literals or outlive the table.
 */
#include "web/routes.hpp"

#include <array>
#include <vector>

#include "status.hpp"
#include "console.hpp"
#include "web/account_data.hpp"
#include "web/account_pages.hpp"
#include "web/friends.hpp"
#include "web/notifications.hpp"
#include "web/recovery_pages.hpp"
#include "web/site.hpp"

namespace web {
namespace {

// A 303 makes the browser fetch the target with GET, so reloading the page after a POST does not
// send the form again.
Response to(std::string location) { return Response::see_other(std::move(location)); }

// The handler keeps the view and makes a new string for each answer, so the text passed in must
// live as long as the handler. String literals do.
RouteHandler redirect(std::string_view location) {
    return [location](Site&, Visit&, const Request&, const Form*) { return to(std::string(location)); };
}

// HTTP requires a 405 to name the allowed methods in an Allow header. `allow` is kept as a view,
// under the same rule as in redirect.
RouteHandler not_allowed(std::string_view allow) {
    return [allow](Site& site, Visit& visit, const Request&, const Form*) {
        return site
            .message_page(visit, 405, "Not allowed", "That page does not take this kind of request.")
            .with_header("allow", std::string(allow));
    };
}

// For a POST without a log-in, for example from a page left open after its session ended. It
// answers with a page and not a redirect, so the player learns that the action was not done.
RouteHandler signed_out() {
    return [](Site& site, Visit& visit, const Request&, const Form*) {
        return site.message_page(visit, 403, "Signed out", "Log in again, then try once more.");
    };
}

RouteHandler missing() {
    return [](Site& site, Visit& visit, const Request&, const Form*) { return missing_page(site, visit); };
}

// A POST handler of a page; the router has checked the form, so it is there.
RouteHandler with_form(Response (*handler)(Site&, Visit&, const Form&)) {
    return [handler](Site& site, Visit& visit, const Request&, const Form* form) {
        // Made once and shared by later calls. It stands in for a null form, so a handler always
        // gets a valid reference.
        static const Form kEmpty;
        return handler(site, visit, form ? *form : kEmpty);
    };
}

// Set up at program start and copied into the rows. The table is built only when find_route is
// first called, so that call must not come from another file's static initialiser, which could run
// before this one.
const RouteHandler kSignInFirst = redirect("/login?m=sign-in-first");

// A change of a friend relation, told which one by its path.
RouteHandler friend_change() {
    // One handler serves four paths. Rows match exactly, so `change` receives one of those paths,
    // such as "/friends/block", and can tell the action from it.
    return [](Site& site, Visit& visit, const Request& request, const Form* form) {
        static const Form kEmpty;
        return change(site, visit, request.path, form ? *form : kEmpty);
    };
}

// The POST-only paths of the logged-in area, with what a logged-in player gets.
std::vector<std::pair<std::string_view, RouteHandler>> logged_in_actions() {
    return {
        {"/friends/add", with_form(add)},
        {"/friends/accept", friend_change()},
        {"/friends/remove", friend_change()},
        {"/friends/block", friend_change()},
        {"/friends/unblock", friend_change()},
        {"/account/password", with_form(change_password)},
        {"/account/recovery", with_form(new_code)},
        {"/account/everywhere", [](Site& site, Visit& visit, const Request&, const Form*) {
             // log_out_everywhere takes no form, so with_form does not fit it.
             return log_out_everywhere(site, visit);
         }},
        {"/account/delete", with_form(delete_account)},
        {"/notifications/test", with_form(notifications::test)},
        {"/notifications/forget", with_form(notifications::forget)},
        {"/notifications/settings", with_form(notifications::settings)},
        {"/notifications/subscribe", with_form(notifications::subscribe)},
        {"/notifications/unsubscribe", with_form(notifications::unsubscribe)},
    };
}

std::vector<Route> build_routes() {
    // Serves visitors and players alike, and so looks at visit.user itself.
    const RouteHandler home_page = [](Site& site, Visit& visit, const Request& request, const Form*) {
        std::optional<PageUser> user;
        if (visit.user) {
            user = PageUser{visit.user->name.text(), site.csrf_token(visit)};
        }
        std::optional<std::string> status;
        // The status service may be absent; the page then gets no status line.
        if (site.services().status) {
            status = site.services().status->line();
        }
        std::optional<std::string_view> told;
        // Told only to a visitor. A logged-in player who opens an old link with this code must not
        // read that the account is gone.
        if (!visit.user && request.query_code("m") == kDeletedCode) {
            told = kAccountDeleted;
        }
        return Response::html(200, home(user, status, told));
    };
    const RouteHandler log_out = [](Site& site, Visit& visit, const Request&, const Form*) {
        // Told as done only once the file no longer holds the session, as "Log out everywhere"
        // is: a session still on disk would come back after a crash.
        if (auto ended = site.end_session(visit); !ended) {
            // The log gets the actual error, the page only a general message.
            write_stderr(fmt::format("[web] {}\n", ended.error()));
            return site.message_page(visit, 500, "Not done", kWentWrong);
        }
        return to("/login?m=logged-out");
    };
    // Each row reads: POST or not, path, visitor, player. For GET "/login" a visitor gets the form
    // and a player is sent to the friends page. The POST rows of the forms use one handler for
    // both.
    std::vector<Route> routes = {
        {false, "/", home_page, home_page},
        {false, "/login",
         [](Site& site, Visit& visit, const Request& request, const Form*) {
             return login_page(site, visit, request.query_code("m"), std::nullopt, "");
         },
         redirect("/friends")},
        {false, "/signup",
         [](Site& site, Visit& visit, const Request&, const Form*) {
             return signup_page(site, visit, std::nullopt, "");
         },
         redirect("/friends")},
        {false, "/forgot",
         [](Site& site, Visit& visit, const Request&, const Form*) {
             return forgot_page(site, visit, std::nullopt, "");
         },
         redirect("/account")},
        {false, "/logout", not_allowed("POST"), not_allowed("POST")},
        {false, "/account", kSignInFirst,
         [](Site& site, Visit& visit, const Request& request, const Form*) {
             return account_page(site, visit, request.query_code("m"), std::nullopt);
         }},
        {false, "/account/data", kSignInFirst,
         [](Site& site, Visit& visit, const Request&, const Form*) { return account_data_download(site, visit); }},
        {false, "/friends", kSignInFirst,
         [](Site& site, Visit& visit, const Request& request, const Form*) {
             return friends_page(site, visit, request.query_code("m"), request.query_code("n"));
         }},
        {false, "/notifications", kSignInFirst,
         [](Site& site, Visit& visit, const Request& request, const Form*) {
             return notifications::page(site, visit, request.query_code("m"));
         }},
        {true, "/login", with_form(login), with_form(login)},
        {true, "/signup", with_form(signup), with_form(signup)},
        {true, "/forgot", with_form(forgot), with_form(forgot)},
        {true, "/logout", log_out, log_out},
        {true, "/", not_allowed("GET, HEAD"), not_allowed("GET, HEAD")},
        {true, "/account", signed_out(), not_allowed("GET, HEAD")},
        {true, "/account/data", signed_out(), not_allowed("GET, HEAD")},
        {true, "/friends", signed_out(), not_allowed("GET, HEAD")},
        {true, "/notifications", signed_out(), not_allowed("GET, HEAD")},
    };
    // "/friends/add", for example, becomes two rows. A GET sends a visitor to log in and gives a
    // player the 404 page; a POST gives a visitor the 403 page and runs the action for a player.
    // The reference is not const, so the action can be moved into its last row.
    for (auto& [path, action] : logged_in_actions()) {
        routes.push_back({false, path, kSignInFirst, missing()});
        routes.push_back({true, path, signed_out(), std::move(action)});
    }
    return routes;
}

}  // namespace

// The table is built once, even with several threads calling, and never changes afterwards, so the
// returned pointer stays valid while the program runs. The first matching row wins: a second row
// for the same method and path would never be reached. "/friends/" does not match "/friends".
const Route* find_route(bool post, std::string_view path) {
    static const std::vector<Route> routes = build_routes();
    for (const Route& route : routes) {
        if (route.post == post && route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

Response missing_page(const Site& site, const Visit& visit) {
    return site.message_page(visit, 404, "Wrong turn", "There is no page here. Head back to the main road.");
}

}  // namespace web
