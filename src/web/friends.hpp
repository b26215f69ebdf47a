#pragma once
// The friends page: a logged-in player's friends with their online status, the requests waiting
// for them, the requests they sent and the players they block, and the forms that send, accept,
// decline, cancel, remove, block and unblock. These are the relations the game's Friends menu
// works on, and every change goes through the lobby's friend service, so a player who is in the
// game sees it at once.
//
// Every change answers 303 back to the page with a notice code and, where it helps, the other
// player's name. The page shows a name from the query only when it is on the player's own list,
// so nothing a link carries is echoed. Adding answers missing, blocking and real players alike,
// and failures for unknown names count in the website throttle, so names cannot be probed.

#include <optional>
#include <string>
#include <string_view>

#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

// GET "/friends" with the query codes "m" (the notice) and "n" (the other player's name).
Response friends_page(Site& site, const Visit& visit, const std::optional<std::string>& code,
                      const std::optional<std::string>& name);
// POST "/friends/add".
Response add(Site& site, Visit& visit, const Form& form);
// POST "/friends/accept", "/friends/remove", "/friends/block" and "/friends/unblock".
Response change(Site& site, Visit& visit, std::string_view path, const Form& form);

// Mark-up builders; every name passes through esc().
// A card with its heading and the rows as a list, or the empty text when there are none.
std::string section(std::string_view title, std::string_view empty_text, std::string_view rows);
// One entry: the name, its status mark-up (empty for non-friends) and its buttons.
std::string row(std::string_view name, std::string_view status, std::string_view buttons);
// One button: a form posting the name to the path, with the CSRF field. A `confirm` text makes
// the page script ask it before the form is sent (data-confirm); without script it posts at once.
std::string action(std::string_view csrf, std::string_view path, std::string_view name, std::string_view label,
                   std::string_view button_class, std::string_view confirm = {});
// 303 to "/friends?m={code}", with "&n={name}" when there is a name (an account name, which
// needs no escaping in a URL).
Response back(std::string_view code, std::optional<std::string_view> name = std::nullopt);

}  // namespace web
