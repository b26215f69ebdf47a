#pragma once
// The notifications page and its actions: a logged-in player turns friend-online notifications
// on or off for all their browsers, registers or removes this browser (the page script posts
// its push subscription), sends themselves a test and removes every registered browser.
//
// Without the push feature the page says the server sends no notifications, the script's
// endpoints answer 404 "no push\n" and the forms lead back to the page unchanged. The script's
// endpoints answer plain statuses (204 done, 422 refused subscription, 500 not saved); the
// forms answer 303 to the page with a notice code. Store failures are logged to standard error
// as "[web] {error}" and change nothing.

#include <optional>
#include <string>
#include <string_view>

#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

namespace notifications {

// GET "/notifications", with the notice code of the query's "m".
Response page(Site& site, const Visit& visit, const std::optional<std::string>& code);
// POST "/notifications/subscribe": "endpoint", "p256dh", "auth" from the page script.
Response subscribe(Site& site, Visit& visit, const Form& form);
// POST "/notifications/unsubscribe": "endpoint" from the page script.
Response unsubscribe(Site& site, Visit& visit, const Form& form);
// POST "/notifications/settings": "enabled" is "on" or "off".
Response settings(Site& site, Visit& visit, const Form& form);
// POST "/notifications/test".
Response test(Site& site, Visit& visit, const Form& form);
// POST "/notifications/forget".
Response forget(Site& site, Visit& visit, const Form& form);

// "No devices registered.", "1 device registered.", "{n} devices registered."
std::string device_count_text(std::size_t count);

}  // namespace notifications
}  // namespace web
