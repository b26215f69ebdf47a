/*
 * Gathers what several stores hold about one logged-in player into a JSON object and serves it as
 * a file to save. Values are picked one by one as names, counts, times and yes-or-no answers, so a
 * new field in a store does not show up here by itself. account_data reads the visit's user
 * without a check, which is why the download turns visitors without one away first.
 */
#include "web/account_data.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lobby/friend_service.hpp"
#include "login_tokens.hpp"
#include "push/subscriptions.hpp"
#include "recovery_codes.hpp"
#include "web/site.hpp"

namespace web {
namespace {

nlohmann::json logins(const LoginTokenStore& store, UserId user, std::uint64_t now) {
    nlohmann::json expiries = nlohmann::json::array();
    for (std::uint64_t expiry : store.expiries(user, now)) {
        expiries.push_back(utc_timestamp(expiry));
    }
    // The size is read before the array is moved out: elements in braces are evaluated from left
    // to right. Swapping the two would count an emptied array.
    return {{"count", expiries.size()}, {"expires", std::move(expiries)}};
}

void add_friends(nlohmann::json& data, const FriendService& friends, UserId user) {
    // Created as arrays so that a player without entries gets [] and not null.
    nlohmann::json listed = nlohmann::json::array();
    nlohmann::json sent = nlohmann::json::array();
    nlohmann::json received = nlohmann::json::array();
    nlohmann::json blocked = nlohmann::json::array();
    // The four tests are independent, so one person can appear in more than one list.
    for (const FriendView& view : friends.overview(user)) {
        if (view.standing.friends) {
            listed.push_back(view.name);
        }
        if (view.standing.request_sent) {
            sent.push_back(view.name);
        }
        if (view.standing.request_received) {
            received.push_back(view.name);
        }
        if (view.standing.blocking) {
            blocked.push_back(view.name);
        }
    }
    data["friends"] = std::move(listed);
    data["requests_sent"] = std::move(sent);
    data["requests_received"] = std::move(received);
    data["blocked"] = std::move(blocked);
}

}  // namespace

std::string utc_timestamp(std::uint64_t unix_seconds) {
    // A time point in whole seconds prints without a fraction, and the system clock counts in UTC,
    // so the Z can be fixed text: 1799999999 gives 2027-01-15T07:59:59Z.
    const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(unix_seconds))};
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", at);
}

nlohmann::json account_data(const Site& site, const Visit& visit, std::uint64_t now) {
    const auto& services = site.services();
    const VerifiedAccount& account = *visit.user;
    nlohmann::json companions = nlohmann::json::array();
    for (const VerifiedAccount& companion : services.accounts->companions_of(account.id)) {
        companions.push_back(companion.name.text());
    }
    nlohmann::json data = {{"name", account.name.text()}, {"companions", std::move(companions)}};
    add_friends(data, *services.friends, account.id);
    data["web_sessions"] = logins(*services.sessions, account.id, now);
    data["game_saved_log_ins"] = logins(*services.login_tokens, account.id, now);
    // Without a recovery store the answer is false, the same as for a player without a code.
    data["recovery_code"] = services.recovery && services.recovery->has_code(account.id);
    nlohmann::json devices = nlohmann::json::array();
    // Both the push feature and its store may be absent; the list then stays empty but is still
    // written.
    if (services.push && services.push->store) {
        for (const auto& subscription : services.push->store->subscriptions(account.id)) {
            // The inner braces make a name and its value, the outer ones an object around it; with
            // a single pair, an array of two strings would be added.
            devices.push_back({{"push_service", subscription.host()}});
        }
    }
    data["devices"] = std::move(devices);
    return data;
}

Response account_data_download(Site& site, const Visit& visit) {
    if (!visit.user) {
        return Response::see_other("/login?m=sign-in-first");
    }
    Response response(200);
    response.set_header("content-type", "application/json; charset=utf-8");
    response.set_header("content-disposition",
                        fmt::format("attachment; filename=\"valdrome-{}.json\"", visit.user->name.text()));
    response.set_header("cache-control", "no-store");
    // The time is read once, so web sessions and saved game log-ins are judged at the same moment.
    response.set_body(account_data(site, visit, site.now()).dump(2) + "\n");
    return response;
}

}  // namespace web
