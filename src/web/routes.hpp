#pragma once
// The site's routing table: for each method and exact path, what a visitor gets and what a
// logged-in player gets. HEAD is routed like GET; the query never takes part. Pages that are
// added later get their row here.

#include <functional>
#include <string_view>

#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

// `form` is the checked form of a POST, null for GET and HEAD.
using RouteHandler = std::function<Response(Site&, Visit&, const Request&, const Form*)>;

struct Route {
    bool post = false;
    std::string_view path;
    RouteHandler visitor;
    RouteHandler player;
};

// The row for the method and path, or null: then the answer is the missing page.
const Route* find_route(bool post, std::string_view path);

// 404 "Wrong turn".
Response missing_page(const Site& site, const Visit& visit);

}  // namespace web
