/*
 * Turns a parsed web request into a response in fixed stages: the Host is matched first, the
 * status and the assets are served without a look at cookies, and only then do the cookies become
 * a Visit. A POST must next pass the form checks and, on some paths, the action limit before the
 * route table picks a handler. The Visit travels by reference, so a handler that logs someone in
 * or out changes the user and the queued cookies for the rest of that request. Those cookies reach
 * the browser only when the finished response is given them at the end. Construction goes through
 * a factory that settles the host name, the CSRF key and the security log before any request is
 * served.
 */
#include "web/site.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "console.hpp"
#include "metrics.hpp"
#include "status.hpp"
#include "web/account_pages.hpp"
#include "web/server.hpp"
#include "web/routes.hpp"

namespace web {
namespace {

constexpr std::string_view kWrongHost = "This server answers only for its own name.\n";
constexpr std::size_t kCookieHeaderLimit = 4096;

// Folds only A to Z, whatever the locale: 'Q' becomes 'q', and bytes outside ASCII stay as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// The sizes are compared first, so texts of different length differ without a look at their
// characters.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs only, and returns a view into the caller's text, so that text must
// outlive the result. A text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// 64 digits are 32 bytes in hex, the length anonymous_id draws. Both cases are accepted.
bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// With no '/' in the set, an origin with a path, or even a closing slash, is refused.
bool origin_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':';
}

// The '=' must follow the name directly, so a cookie whose name merely begins with this one does
// not match. The size test comes first because it keeps the index in range.
bool is_cookie_for(std::string_view set_cookie, std::string_view name) {
    return set_cookie.size() > name.size() && set_cookie.starts_with(name) && set_cookie[name.size()] == '=';
}

}  // namespace

// Walks the header one ';' piece at a time and returns the first match, so a later cookie of the
// same name is ignored. Names are compared with case, and a piece without '=' is skipped. The
// result is a view into the header and lives no longer than it.
std::optional<std::string_view> cookie(std::string_view header, std::string_view name) {
    if (header.size() > kCookieHeaderLimit) {
        return std::nullopt;
    }
    while (true) {
        const std::size_t semicolon = header.find(';');
        const std::string_view piece = trimmed(header.substr(0, semicolon));
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
            std::string_view value = piece.substr(equals + 1);
            // At least two characters are needed, or a lone quote would count as both the opening
            // and the closing one. A value of "ab" in quotes is 4 long, and substr(1, 2) leaves
            // ab.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        if (semicolon == std::string_view::npos) {
            return std::nullopt;
        }
        header.remove_prefix(semicolon + 1);
    }
}

// Browsers take a cookie with the __Host- prefix only with Secure, Path=/ and no Domain, so these
// attributes must stay. Lax still sends the session when a visitor follows a link from another
// site.
std::string session_cookie(std::string_view token_hex) {
    return fmt::format("{}={}; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age={}", kSessionCookie, token_hex,
                       kSessionMaxAge);
}

// Without a Max-Age this cookie lasts as long as the browser's own session.
std::string anon_cookie(std::string_view id) {
    return fmt::format("{}={}; Path=/; Secure; HttpOnly; SameSite=Strict", kAnonCookie, id);
}

// Max-Age=0 makes the browser drop the cookie at once. Secure and Path=/ are needed here too,
// since a __Host- cookie without them is ignored and the old one would stay.
std::string clearing_cookie(std::string_view name) {
    return fmt::format("{}=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0", name);
}

// Defined only here: to other files it is an incomplete type, so they cannot make the value the
// constructor asks for.
struct Site::Private {};

// origin_ is built from the member host_, not from the parameter, which has been moved from by
// then. This relies on host_ being declared before origin_ in the class.
Site::Site(const Private&, std::string host, SiteServices services, CsrfKey csrf, std::unique_ptr<Entropy> entropy,
           std::unique_ptr<GateWait> gate_wait)
    : host_(std::move(host)),
      origin_("https://" + host_),
      services_(std::move(services)),
      csrf_(std::move(csrf)),
      hash_gate_(std::move(gate_wait)),
      entropy_(std::move(entropy)) {}

std::expected<std::shared_ptr<Site>, std::string> Site::create(std::string_view origin, SiteServices services,
                                                               std::unique_ptr<Entropy> entropy,
                                                               std::unique_ptr<GateWait> gate_wait) {
    auto host = origin_host(origin);
    if (!host) {
        return std::unexpected(std::move(host.error()));
    }
    // The key is drawn while this function still owns the entropy source, which is moved into the
    // site further down. A failed draw means no site is made.
    auto csrf = CsrfKey::draw(*entropy);
    if (!csrf) {
        return std::unexpected(csrf.error());
    }
    // Has to happen before services is moved away. Each request flushes this log without a null
    // check, so the site must never hold an empty one.
    if (!services.security_log) {
        services.security_log = std::make_shared<SecurityLog>(services.clock, write_stderr);
    }
    auto site = std::make_shared<Site>(Private{}, std::move(*host), std::move(services), std::move(*csrf),
                                       std::move(entropy), std::move(gate_wait));
    // Read from the site because the local services has been moved from. The observer holds its
    // own share of the metrics, so they live as long as it does.
    if (auto metrics = site->services_.metrics) {
        site->hash_gate_.set_wait_observer([metrics](Duration waited) { metrics->gate_wait(waited); });
    }
    return site;
}

std::expected<std::string, std::string> Site::origin_host(std::string_view origin) {
    constexpr std::string_view kScheme = "https://";
    if (!origin.starts_with(kScheme)) {
        return std::unexpected(std::string(kOriginError));
    }
    std::string_view rest = origin.substr(kScheme.size());
    if (rest.empty() || !std::ranges::all_of(rest, origin_character)) {
        return std::unexpected(std::string(kOriginError));
    }
    std::string host = lowered(rest);
    // Browsers leave the default port out of both Host and Origin: kept in, it would make every
    // page a wrong host and every form a cross-site one.
    if (host.ends_with(":443") && host.size() > 4) {
        host.resize(host.size() - 4);
    }
    return host;
}

// The lock covers only the draw from the shared source; the conversion to hex needs none.
std::string Site::anonymous_id() {
    std::array<std::uint8_t, 32> bytes{};
    bool drawn = false;
    {
        std::lock_guard lock(entropy_mutex_);
        drawn = entropy_->fill(bytes).has_value();
    }
    return drawn ? hex(bytes) : std::string(64, '0');
}

// Tries the session cookie first and falls back to an anonymous id, so each Visit leaves here with
// a CSRF binding. A session counts only if the token parses, the store knows its owner, no ban is
// active and the account is found; if one of these fails, the cookie is cleared and the visitor
// goes on as anonymous in the same request.
Visit Site::recognise(const Request& request, const IpAddress& peer) {
    Visit visit;
    visit.peer = peer;
    const std::string_view cookies = request.header("cookie").value_or("");
    if (auto value = cookie(cookies, kSessionCookie); value && is_hex64(*value)) {
        const auto token = LoginToken::from_hex(*value);
        std::optional<VerifiedAccount> account;
        if (token) {
            // A suspended player's browser is logged out like one whose session ended: its
            // cookie is cleared. The session itself is the ban's to end, not a page view's.
            if (auto owner = services_.sessions->owner(*token, now()); owner && !suspension(*owner)) {
                account = services_.accounts->find(*owner);
            }
        }
        if (account) {
            visit.user = std::move(account);
            visit.session = token;
            // The binding is made from the token's bytes, not from the cookie's text, so it
            // matches the one start_session sets even if the cookie came in capitals.
            visit.csrf_binding = "s:" + hex(token->bytes());
            return visit;
        }
        visit.cookies.push_back(clearing_cookie(kSessionCookie));
    }
    std::string id;
    // A well-formed id is kept and no cookie is set again, so forms already open in other tabs
    // keep a matching token.
    if (auto value = cookie(cookies, kAnonCookie); value && is_hex64(*value)) {
        id = std::string(*value);
    } else {
        id = anonymous_id();
        visit.cookies.push_back(anon_cookie(id));
    }
    visit.csrf_binding = "a:" + id;
    return visit;
}

std::optional<Ban> Site::suspension(UserId user) const {
    if (!services_.bans) {
        return std::nullopt;
    }
    return services_.bans->active(user, now());
}

// Returns the reason for the log, or nothing when the form is accepted; `form` is filled only in
// that case. The header checks come before the body is parsed, and the token is checked last
// because it is a field of the parsed form.
std::optional<std::string> Site::post_refusal(const Request& request, const Visit& visit,
                                              std::optional<Form>& form) const {
    if (request.header_count("origin") > 1) {
        return "cross-origin";
    }
    // Sec-Fetch-Site is consulted only when there is no Origin. With neither header, the decision
    // rests on the CSRF token. An Origin of "null" does not equal the site's own and is refused.
    if (auto origin = request.header("origin")) {
        if (!equal_ignoring_case(*origin, origin_)) {
            return "cross-origin";
        }
    } else if (auto site = request.header("sec-fetch-site"); site && *site != "same-origin") {
        return "cross-origin";
    }
    std::string_view type = request.header("content-type").value_or("");
    // Parameters are cut off before the comparison: "application/x-www-form-urlencoded;
    // charset=utf-8" passes. Without a ';' the whole value is kept.
    type = trimmed(type.substr(0, type.find(';')));
    if (!equal_ignoring_case(type, "application/x-www-form-urlencoded")) {
        return "not a form";
    }
    auto parsed = Form::parse(request.body);
    if (!parsed) {
        return "malformed form";
    }
    const auto token = parsed->get("csrf");
    if (!token || !csrf_.verify(visit.csrf_binding, *token)) {
        return "bad CSRF token";
    }
    form = std::move(*parsed);
    return std::nullopt;
}

// Counts after the answer is ready, so the status is the one sent. A refused form is therefore
// counted under its route with 403 or 429.
Response Site::handle(const Request& request, const IpAddress& peer) {
    Response response = answer(request, peer);
    if (services_.metrics) {
        services_.metrics->web_request(route_label(request), response.status());
    }
    return response;
}

// Repeats the decisions of answer() in the same order: host, status, asset, route. A change to
// that order there has to be made here as well, or requests are counted under the wrong label.
std::string_view Site::route_label(const Request& request) const {
    const auto host = request.header("host");
    if (!host || (!equal_ignoring_case(*host, host_) && !equal_ignoring_case(*host, host_ + ":443"))) {
        return "wrong_host";
    }
    if (request.method != Method::Post) {
        if (request.path == kStatusPath && services_.status) {
            return "status";
        }
        if (lookup(request.path)) {
            return "asset";
        }
    }
    const Route* found = find_route(request.method == Method::Post, request.path);
    return found ? found->path : std::string_view("not_found");
}

// Needs services_.status to be set; the caller tests it first. The "*" lets scripts on other sites
// read the result.
Response Site::status_response() const {
    Response response(200);
    response.set_header("content-type", "application/json");
    response.set_header("cache-control", fmt::format("public, max-age={}", kStatusMaxAge));
    response.set_header("access-control-allow-origin", "*");
    response.set_body(services_.status->json());
    return response;
}

Response Site::answer(const Request& request, const IpAddress& peer) {
    // The summaries of repeated security lines come due here when no new line brings them.
    services_.security_log->flush();
    const auto host = request.header("host");
    if (!host || (!equal_ignoring_case(*host, host_) && !equal_ignoring_case(*host, host_ + ":443"))) {
        // 421 is the HTTP status for a request sent to a server that does not answer for that
        // host.
        return Response::text(421, kWrongHost);
    }
    if (request.method != Method::Post) {
        // Before the visitor is recognised: the status sets no cookie, so any cache may keep it.
        if (request.path == kStatusPath && services_.status) {
            return status_response();
        }
        // Assets also go out before the visitor is recognised, so they cost no session lookup and
        // carry no cookies.
        if (auto asset = lookup(request.path)) {
            return std::move(*asset);
        }
    }
    Visit visit = recognise(request, peer);
    std::optional<Form> form;
    Response response;
    if (request.method == Method::Post) {
        if (auto refusal = post_refusal(request, visit, form)) {
            security(kRefusedPosts, peer, fmt::format("{}: {}", request.path, *refusal),
                     fmt::format("[web] security: POST {} from {} refused: {}\n", request.path, peer, *refusal));
            response = message_page(visit, 403, "Form expired", "This form was out of date. Reload the page and try again.");
        } else if (visit.user && (request.path.starts_with("/friends/") || request.path.starts_with("/notifications/")) &&
                   !action_limit_.take(visit.user->id, services_.clock->now())) {
            security(kTooFastChanges, peer, fmt::format("user {}", visit.user->id),
                     fmt::format("[web] security: {} (user {}) is changing too fast\n", peer, visit.user->id));
            response = message_page(visit, 429, "Slow down",
                                    "That was a lot of changes in a short time. Wait a minute and try again.");
        } else {
            response = route(request, visit, form ? &*form : nullptr);
        }
    } else {
        response = route(request, visit, nullptr);
    }
    // Done after the handler has run, because handlers may add or remove cookies.
    for (auto& value : visit.cookies) {
        response.set_header("set-cookie", std::move(value));
    }
    return response;
}

// A route has one handler for logged-in players and one for everyone else, and visit.user decides
// between them. `form` is null for anything but a POST.
Response Site::route(const Request& request, Visit& visit, const Form* form) {
    const Route* found = find_route(request.method == Method::Post, request.path);
    if (!found) {
        return missing_page(*this, visit);
    }
    const RouteHandler& handler = visit.user ? found->player : found->visitor;
    return handler(*this, visit, request, form);
}

// The session the visit came with is redeemed before a new one is issued, so a browser does not
// gather live sessions by logging in again.
std::expected<void, std::string> Site::start_session(Visit& visit, UserId user) {
    const std::uint64_t at = now();
    if (visit.session) {
        services_.sessions->redeem(*visit.session, at);
    }
    auto token = services_.sessions->issue(user, at);
    if (!token) {
        return std::unexpected(token.error().to_string());
    }
    // recognise() may have queued a clearing cookie for a stale session. Left in, the response
    // would both clear and set the same cookie.
    std::erase_if(visit.cookies, [](const std::string& value) { return is_cookie_for(value, kSessionCookie); });
    const std::string token_hex = hex(token->bytes());
    visit.cookies.push_back(session_cookie(token_hex));
    visit.cookies.push_back(clearing_cookie(kAnonCookie));
    // Forms rendered later in this request need a token bound to the new session, since the next
    // POST will arrive with its cookie.
    visit.csrf_binding = "s:" + token_hex;
    visit.session = *token;
    auto account = services_.accounts->find(user);
    visit.user = account ? std::move(account) : std::optional<VerifiedAccount>();
    return {};
}

std::expected<void, std::string> Site::end_session(Visit& visit) {
    // Starts as success, so logging out a visit without a session reports no error.
    std::expected<void, TokenError> revoked;
    if (visit.session) {
        revoked = services_.sessions->revoke(*visit.session, now());
    }
    // Visit and cookie are cleared before the store's result is looked at, so the browser is
    // logged out even if the revocation failed.
    visit.user.reset();
    visit.session.reset();
    visit.cookies.push_back(clearing_cookie(kSessionCookie));
    if (!revoked) {
        return std::unexpected(revoked.error().to_string());
    }
    return {};
}

// The account name and CSRF token are handed to the page only for a logged-in visit; otherwise it
// gets an empty user.
Response Site::render(const Visit& visit, std::uint16_t status, std::string_view title, Nav current,
                      std::string_view main) const {
    std::optional<PageUser> user;
    if (visit.user) {
        user = PageUser{visit.user->name.text(), csrf_token(visit)};
    }
    return Response::html(status, page(title, current, user, main));
}

Response Site::message_page(const Visit& visit, std::uint16_t status, std::string_view title,
                            std::string_view text) const {
    // Both texts are escaped as they go into the markup, so callers pass plain text; HTML in them
    // would show up as written.
    const std::string main = fmt::format(
        "<section class=\"card narrow\"><h1>{}</h1><p>{}</p><p><a class=\"button\" href=\"/\">Home</a></p></section>",
        esc(title), esc(text));
    return render(visit, status, title, Nav::None, main);
}

}  // namespace web
