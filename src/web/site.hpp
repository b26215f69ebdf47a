#pragma once
// The website application. Site::handle gets every parsed request of the HTTPS port with the
// peer's address and returns the response: it checks the Host header, serves the static assets,
// recognises the visitor by cookie (a logged-in session or an anonymous visitor id; the session
// of a suspended player counts for nothing while the ban lasts), refuses
// cross-site or stale POST forms, limits how fast a logged-in player may change things, and
// dispatches to the pages. It also owns what the pages share: the Visit, sessions and their
// cookies, the message page, the hash gate and the action limit.
//
// Thread safety: one Site serves every connection thread. Its own state is the random source
// (behind its mutex), the action limit and the hash gate, each with its own lock; the stores
// guard themselves. No two of these locks are held together, and password work runs outside
// every lock, at most two at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_removal.hpp"
#include "accounts.hpp"
#include "bans.hpp"
#include "clock.hpp"
#include "login_guard.hpp"
#include "login_tokens.hpp"
#include "net.hpp"
#include "push/push_feature.hpp"
#include "random.hpp"
#include "security_log.hpp"
#include "signups.hpp"
#include "throttle.hpp"
#include "web/action_limit.hpp"
#include "web/csrf.hpp"
#include "web/form.hpp"
#include "web/hash_gate.hpp"
#include "web/html.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

class FriendService;
class Metrics;
class RecoveryCodeStore;
class ServerStatus;

namespace web {

// The notifications feature, when it is configured: the push store, the VAPID public key the
// page script subscribes with, the endpoint policy and the friend notifier.
using PushFeature = push::PushFeature;

// Handed in by start-up; shared handles.
struct SiteServices {
    std::shared_ptr<AccountStore> accounts;
    std::shared_ptr<LoginTokenStore> sessions;      // the website's sessions
    std::shared_ptr<LoginTokenStore> login_tokens;  // the game's saved log-ins
    std::shared_ptr<RecoveryCodeStore> recovery;
    std::shared_ptr<const FriendService> friends;
    std::shared_ptr<LoginGuard> login_guard;
    std::shared_ptr<SignupLimit> signup_limit;
    std::shared_ptr<LoginThrottle> web_throttle;  // the site's own keys
    std::shared_ptr<WallClock> wall_clock;
    std::shared_ptr<Clock> clock;  // monotonic, for the action limit
    std::optional<PushFeature> push;
    std::shared_ptr<BanStore> bans;  // null: nobody is banned
    // Both may be null: then /status.json and the home page's status line are missing, and
    // nothing is counted.
    std::shared_ptr<const ServerStatus> status;
    std::shared_ptr<Metrics> metrics;
    // Where the "[web] security: " lines go, summarised once a minute per kind and network;
    // Site::create makes one on `clock` writing to standard error when none is given.
    std::shared_ptr<SecurityLog> security_log;
    // Takes an account away from every store as the operator's delete-account does
    // (remove_account_everywhere over start-up's stores); null: "Delete account" is refused.
    std::function<std::expected<AccountRemoved, AccountError>(UserId owner, std::uint64_t now)> remove_account;
};

// The kinds of the website's security lines, as their summaries call them.
inline constexpr SecurityKind kRefusedLogins{"[web] security: ", "refused log-ins"};
inline constexpr SecurityKind kFailedLogins{"[web] security: ", "failed log-ins"};
inline constexpr SecurityKind kRefusedSignups{"[web] security: ", "refused sign-ups"};
inline constexpr SecurityKind kWrongCurrentPasswords{"[web] security: ", "wrong current passwords"};
inline constexpr SecurityKind kRefusedResets{"[web] security: ", "refused resets"};
inline constexpr SecurityKind kWrongRecoveryCodes{"[web] security: ", "resets with a wrong recovery code"};
inline constexpr SecurityKind kRefusedPosts{"[web] security: ", "refused forms"};
inline constexpr SecurityKind kTooFastChanges{"[web] security: ", "changes refused as too fast"};

// One request's visitor, built by Site::handle and handed to the pages.
struct Visit {
    std::string csrf_binding;          // "s:" + session hex, or "a:" + anonymous id
    std::vector<std::string> cookies;  // Set-Cookie values to add, in order
    std::optional<VerifiedAccount> user;
    std::optional<LoginToken> session;
    IpAddress peer;
};

inline constexpr std::string_view kSessionCookie = "__Host-session";
inline constexpr std::string_view kAnonCookie = "__Host-anon";
inline constexpr std::uint64_t kSessionMaxAge = 1209600;
inline constexpr std::string_view kStatusPath = "/status.json";

// The value of the named cookie in a Cookie header, surrounding double quotes removed; nothing
// for a header over 4096 bytes.
std::optional<std::string_view> cookie(std::string_view header, std::string_view name);

class Site final : public RequestHandler {
public:
    static constexpr std::string_view kOriginError = "the web origin must be https://HOST[:PORT], without a path";

    // The origin "https://" + letters, digits, "-", "." and ":" (a default port ":443" is
    // dropped, as browsers drop it); the CSRF key is drawn from `entropy`, which then gives
    // the anonymous ids.
    // The host of an origin that create() accepts (lower-cased, without a default port), or
    // kOriginError.
    static std::expected<std::string, std::string> origin_host(std::string_view origin);

    static std::expected<std::shared_ptr<Site>, std::string> create(
        std::string_view origin, SiteServices services, std::unique_ptr<Entropy> entropy,
        std::unique_ptr<GateWait> gate_wait = std::make_unique<SystemGateWait>());

    Response handle(const Request& request, const IpAddress& peer) override;

    // Logs the visit in with a new session (ending the one it had); "login token store
    // error: {}" when the store could not issue one, and then nothing changed.
    std::expected<void, std::string> start_session(Visit& visit, UserId user);
    // Logs the visit out: forgets its user and clears the session cookie, always. The store's
    // error ("login token store error: {}") when the session could not be removed from its file,
    // which then still holds it until the next successful save.
    std::expected<void, std::string> end_session(Visit& visit);

    // The standard page of a title, a text and a link home.
    Response message_page(const Visit& visit, std::uint16_t status, std::string_view title,
                          std::string_view text) const;
    // `page` for this visit: with the account name and CSRF token when logged in.
    Response render(const Visit& visit, std::uint16_t status, std::string_view title, Nav current,
                    std::string_view main) const;
    std::string csrf_token(const Visit& visit) const { return csrf_.token(visit.csrf_binding); }

    const std::string& origin() const { return origin_; }
    const std::string& host() const { return host_; }
    const SiteServices& services() const { return services_; }
    HashGate& hash_gate() { return hash_gate_; }
    // Writes a security line (whole, line feed included) about the visitor's address; `detail`
    // is what else it says (security_log).
    void security(const SecurityKind& kind, const IpAddress& peer, std::string_view detail,
                  std::string_view line) const {
        services_.security_log->write(kind, peer, detail, line);
    }
    std::uint64_t now() const { return services_.wall_clock->unix_seconds(); }
    // The user's ban when one is in force now.
    std::optional<Ban> suspension(UserId user) const;

    // Only create() makes sites; public for std::make_shared.
    struct Private;
    Site(const Private&, std::string host, SiteServices services, CsrfKey csrf, std::unique_ptr<Entropy> entropy,
         std::unique_ptr<GateWait> gate_wait);

private:
    Visit recognise(const Request& request, const IpAddress& peer);
    std::string anonymous_id();
    std::optional<std::string> post_refusal(const Request& request, const Visit& visit,
                                            std::optional<Form>& form) const;
    Response answer(const Request& request, const IpAddress& peer);
    Response route(const Request& request, Visit& visit, const Form* form);
    // The label the request counts under: its route, "asset", "status", "wrong_host" or
    // "not_found", so that unknown paths cannot make new series.
    std::string_view route_label(const Request& request) const;
    Response status_response() const;

    std::string host_;
    std::string origin_;
    SiteServices services_;
    ActionLimit action_limit_;
    CsrfKey csrf_;
    HashGate hash_gate_;
    std::mutex entropy_mutex_;
    std::unique_ptr<Entropy> entropy_;
};

// The Set-Cookie values of the site.
std::string session_cookie(std::string_view token_hex);
std::string anon_cookie(std::string_view id);
std::string clearing_cookie(std::string_view name);

}  // namespace web
