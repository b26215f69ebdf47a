#pragma once
// A site over real stores in a temporary directory, with fake clocks and entropy, and helpers
// that make requests the way a browser does. Test code only.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts.hpp"
#include "bans.hpp"
#include "clock.hpp"
#include "lobby/friend_activity.hpp"
#include "lobby/friend_service.hpp"
#include "lobby/mailboxes.hpp"
#include "friends.hpp"
#include "login_guard.hpp"
#include "login_tokens.hpp"
#include "metrics.hpp"
#include "push/subscriptions.hpp"
#include "recovery_codes.hpp"
#include "signups.hpp"
#include "status.hpp"
#include "testing/temp_dir.hpp"
#include "throttle.hpp"
#include "web/form.hpp"
#include "web/site.hpp"

namespace web::testing_site {

// Argon2id at its cheapest: the pages' logic is under test, not the hash.
inline constexpr Argon2Cost kCheapCost{8, 1, 1};

// Both get and post send from this address, so to the site all the browsers of a test come from
// the same place.
inline const IpAddress kPeer = *IpAddress::parse_v4("203.0.113.7");

// "name=value" pairs form-encoded, values escaped.
inline std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Names go in as they are, so they must need no escaping. The value "a b&c" for the name "q"
    // becomes "q=a%20b%26c".
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += name;
        body += '=';
        // Read as unsigned so that bytes from 0x80 up stay positive and give two hex digits: a
        // UTF-8 "é" becomes %C3%A9.
        for (unsigned char c : value) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.') {
                body += static_cast<char>(c);
            } else {
                body += fmt::format("%{:02X}", c);
            }
        }
    }
    return body;
}

// Bans in memory only: the pages ask whether a ban is in force, nothing more.
class FakeBans final : public BanStore {
public:
    std::expected<void, BanError> ban(const Ban& ban) override {
        std::lock_guard lock(mutex_);
        bans_.insert_or_assign(ban.user, ban);
        return {};
    }
    std::expected<bool, BanError> unban(UserId user) override {
        std::lock_guard lock(mutex_);
        return bans_.erase(user) > 0;
    }
    std::optional<Ban> active(UserId user, std::uint64_t now) const override {
        std::lock_guard lock(mutex_);
        const auto found = bans_.find(user);
        if (found == bans_.end() || !found->second.in_force(now)) {
            return std::nullopt;
        }
        return found->second;
    }
    std::vector<Ban> list(std::uint64_t now) const override {
        std::lock_guard lock(mutex_);
        std::vector<Ban> out;
        for (const auto& [user, ban] : bans_) {
            if (ban.in_force(now)) {
                out.push_back(ban);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::map<UserId, Ban> bans_;
};

// What a browser keeps between requests: the site's cookies.
struct Browser {
    // Empty means no session cookie is sent, and post then takes its token from the login page.
    std::string session;  // hex, or empty
    std::string anon;

    std::string cookie_header() const {
        std::string header;
        if (!session.empty()) {
            header += fmt::format("__Host-session={}", session);
        }
        if (!anon.empty()) {
            // The separator is written only after a session cookie: session "ab" and anon "cd"
            // give "__Host-session=ab; __Host-anon=cd", while anon alone starts the header.
            header += fmt::format("{}__Host-anon={}", header.empty() ? "" : "; ", anon);
        }
        return header;
    }

    // Takes in every set-cookie of the response.
    void take(const Response& response) {
        for (const auto& [name, value] : response.headers()) {
            if (name != "set-cookie") {
                continue;
            }
            const auto equals = value.find('=');
            // Attributes after the first semicolon are dropped. Without one, npos makes the length
            // below so large that substr stops at the end of the value.
            const auto semicolon = value.find(';');
            const std::string cookie_name = value.substr(0, equals);
            // An empty value clears the stored cookie, and cookie_header then leaves it out. A
            // cookie with any name but __Host-session lands in anon.
            const std::string cookie_value = value.substr(equals + 1, semicolon - equals - 1);
            (cookie_name == "__Host-session" ? session : anon) = cookie_value;
        }
    }
};

// The value of the hidden csrf field of the first form in the page.
inline std::string csrf_of(const std::string& html) {
    const std::string marker = "name=\"csrf\" value=\"";
    const auto at = html.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    // The token is taken as the 64 characters after the marker; a page without the field gives an
    // empty string instead.
    return html.substr(at + marker.size(), 64);
}

class SiteTest : public ::testing::Test {
protected:
    void SetUp() override { build_site(); }

    void build_site(std::string_view origin = "https://valdrome.test") {
        accounts_ = *MemoryAccounts::open(dir_ / "accounts.txt", std::make_unique<OsEntropy>(), kCheapCost);
        sessions_ = *MemoryLoginTokens::open(dir_ / "web-sessions.txt", wall_->unix_seconds());
        sessions_->set_lifetime(MemoryLoginTokens::kSessionLifetime);
        sessions_->set_per_user_limit(MemoryLoginTokens::kSessionsPerUser);
        game_tokens_ = *MemoryLoginTokens::open(dir_ / "login-tokens.txt", wall_->unix_seconds());
        friends_store_ = *MemoryFriends::open(dir_ / "friends.txt");
        SiteServices services;
        services.accounts = accounts_;
        services.sessions = sessions_;
        services.login_tokens = game_tokens_;
        services.recovery = make_recovery();
        friend_service_ = std::make_shared<const FriendService>(accounts_, friends_store_, activity_, mailboxes_);
        services.friends = friend_service_;
        services.login_guard = std::make_shared<LoginGuard>(kAddressThrottle, kAccountThrottle, clock_.boxed());
        services.signup_limit = SignupLimit::create(kSignupsPerAddress, kSignupsTotal, kSignupWindow, clock_.boxed());
        services.web_throttle = std::make_shared<LoginThrottle>(kWebThrottle, clock_.boxed());
        services.wall_clock = wall_;
        services.clock = std::shared_ptr<Clock>(clock_.boxed());
        services.push = push_;
        services.bans = bans_;
        services.status = status_;
        services.metrics = metrics_;
        // The security lines' minutes on a clock of their own, so that moving it lifts no limit.
        services.security_log = std::make_shared<SecurityLog>(std::make_shared<FakeClock>(log_clock_), write_stderr);
        services.remove_account = [this](UserId owner, std::uint64_t now) {
            return remove_account_everywhere({accounts_, game_tokens_, friends_store_, bans_, friend_service_, nullptr,
                                              sessions_, recovery_, push_store()},
                                             owner, now);
        };
        auto site = Site::create(origin, std::move(services), entropy_.boxed(), make_gate_wait());
        ASSERT_TRUE(site.has_value()) << site.error();
        site_ = *site;
    }

    // Hooks for fixtures that need other parts.
    virtual std::shared_ptr<RecoveryCodeStore> make_recovery() {
        recovery_ = *MemoryRecoveryCodes::open(dir_ / "recovery-codes.txt");
        return recovery_;
    }
    virtual std::unique_ptr<GateWait> make_gate_wait() { return std::make_unique<SystemGateWait>(); }

    Request request(Method method, std::string path, const Browser& browser = {}) const {
        Request r;
        r.method = method;
        const auto question = path.find('?');
        if (question != std::string::npos) {
            // The query is copied before the path is cut: "/login?next=1" gives the query "next=1"
            // and the path "/login".
            r.query = path.substr(question + 1);
            path.resize(question);
        }
        r.path = path;
        r.headers.emplace_back("host", "valdrome.test");
        if (auto header = browser.cookie_header(); !header.empty()) {
            r.headers.emplace_back("cookie", header);
        }
        return r;
    }

    Response get(std::string path, Browser& browser) {
        auto response = site_->handle(request(Method::Get, std::move(path), browser), kPeer);
        browser.take(response);
        return response;
    }

    // A POST as a browser sends it from a page of the site: same origin, form type, and the
    // CSRF token of the page at `from`.
    Response post(std::string path, Browser& browser, std::vector<std::pair<std::string, std::string>> fields,
                  std::string from = "") {
        // A visitor's token from the login page, a player's from the log-out form on every page.
        const Response page = get(from.empty() ? (browser.session.empty() ? "/login" : "/") : from, browser);
        // The page was fetched with the same browser, so its cookies are already stored when the
        // request below is built, and token and cookies match.
        fields.emplace_back("csrf", csrf_of(page.body()));
        Request r = request(Method::Post, std::move(path), browser);
        r.headers.emplace_back("origin", "https://valdrome.test");
        r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        r.body = encode_form(fields);
        auto response = site_->handle(r, kPeer);
        browser.take(response);
        return response;
    }

    // Writes straight to the store, without going through the sign-up page. The name must parse as
    // an AccountName, as the result is dereferenced unchecked.
    UserId make_account(std::string_view name, std::string_view password) {
        auto id = accounts_->create(*AccountName::parse(name), password);
        EXPECT_TRUE(id.has_value());
        return *id;
    }

    // The account must already exist, for example from make_account. Success is a 303 redirect
    // that leaves a session cookie in the returned browser.
    Browser logged_in(std::string_view name, std::string_view password) {
        Browser browser;
        auto response = post("/login", browser, {{"name", std::string(name)}, {"password", std::string(password)}}, "/login");
        EXPECT_EQ(response.status(), 303);
        EXPECT_FALSE(browser.session.empty());
        return browser;
    }

    // Writes of a token store (the game's "login-tokens" or the site's "web-sessions") fail
    // while its temporary path and its journal are directories (which holds even for root); the
    // journal waits aside meanwhile.
    void break_token_files(const std::string& store) {
        std::filesystem::create_directory(dir_ / (store + ".tmp"));
        if (std::filesystem::exists(dir_ / (store + ".journal"))) {
            std::filesystem::rename(dir_ / (store + ".journal"), dir_ / (store + ".journal-aside"));
        }
        std::filesystem::create_directory(dir_ / (store + ".journal"));
    }
    void mend_token_files(const std::string& store) {
        std::filesystem::remove(dir_ / (store + ".tmp"));
        std::filesystem::remove(dir_ / (store + ".journal"));
        if (std::filesystem::exists(dir_ / (store + ".journal-aside"))) {
            std::filesystem::rename(dir_ / (store + ".journal-aside"), dir_ / (store + ".journal"));
        }
    }

    testing_support::TempDir dir_;
    FakeClock clock_;
    FakeClock log_clock_;  // the security log's
    // Starts a new minute for the security lines, so that the next one is written whole.
    void new_log_minute() { log_clock_.advance(std::chrono::seconds(60)); }
    std::shared_ptr<FakeWallClock> wall_ = std::make_shared<FakeWallClock>();
    FakeEntropy entropy_;
    std::optional<PushFeature> push_;
    std::shared_ptr<const ServerStatus> status_;  // none: no /status.json, no status line
    std::shared_ptr<Metrics> metrics_;
    std::shared_ptr<MemoryAccounts> accounts_;
    std::shared_ptr<MemoryLoginTokens> sessions_;
    std::shared_ptr<MemoryLoginTokens> game_tokens_;
    std::shared_ptr<MemoryFriends> friends_store_;
    std::shared_ptr<const FriendService> friend_service_;
    std::shared_ptr<push::MemoryPushStore> push_store() const {
        return push_ && push_->store ? std::dynamic_pointer_cast<push::MemoryPushStore>(push_->store) : nullptr;
    }
    std::shared_ptr<FriendActivity> activity_ = std::make_shared<FriendActivity>();  // presences
    std::shared_ptr<Mailboxes> mailboxes_ = std::make_shared<Mailboxes>();           // pushes to the game
    std::shared_ptr<MemoryRecoveryCodes> recovery_;
    std::shared_ptr<FakeBans> bans_ = std::make_shared<FakeBans>();  // reset before build_site: no ban store
    std::shared_ptr<Site> site_;
};

}  // namespace web::testing_site
