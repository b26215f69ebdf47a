/*
 * Decides whether a login attempt may proceed, from recent failures counted per address, per
 * account and per pairing of the two. Callers ask allowed() before checking credentials, then
 * report the outcome through failed() or succeeded(). A success also stores the account and
 * address as a known pair, which later lets that address past the account throttle. The known
 * pairs sit in a bounded map behind a mutex and expire by the same clock the throttles use.
 */
#include "login_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace {

// The guard's two throttles read the guard's one clock, so that a test moves all three at once.
class SharedClock final : public Clock {
public:
    explicit SharedClock(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    Instant now() const override { return clock_->now(); }

private:
    std::shared_ptr<Clock> clock_;
};

// Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

std::string address_key(const IpAddress& address) { return fmt::format("addr:{}", address); }

}  // namespace

LoginGuard::Keys LoginGuard::keys(std::string_view account_name, const IpAddress& address) {
    std::string account = fmt::format("acct:{}", ascii_lower(account_name));
    std::string pair = fmt::format("pair:{}:{}", address, account);
    return Keys{std::move(account), std::move(pair), address_key(address)};
}

LoginGuard::LoginGuard(ThrottleSettings address_and_pair, ThrottleSettings account,
                       std::unique_ptr<Clock> clock)
    : clock_(std::move(clock)),
      address_throttle_(address_and_pair, std::make_unique<SharedClock>(clock_)),
      account_throttle_(account, std::make_unique<SharedClock>(clock_)) {}

bool LoginGuard::allowed(std::string_view account_name, const IpAddress& address) const {
    Keys k = keys(account_name, address);
    if (!address_throttle_.allowed({k.pair, k.address})) {
        return false;
    }
    // Failures from other addresses cannot lock out an owner here, but the address throttle above
    // still applies.
    if (known_pair(PairKey{k.account, address})) {
        return true;
    }
    return account_throttle_.allowed({k.account});
}

void LoginGuard::failed(std::string_view account_name, const IpAddress& address) {
    const Keys k = keys(account_name, address);
    address_throttle_.record_failure({k.pair, k.address});
    account_throttle_.record_failure({k.account});
}

void LoginGuard::succeeded(std::string_view account_name, const IpAddress& address) {
    Keys k = keys(account_name, address);
    // The address key is left out, so logging in to one account does not count as a success for
    // the whole address.
    address_throttle_.record_success({k.pair});
    account_throttle_.record_success({k.account});
    remember_pair(PairKey{std::move(k.account), address});
}

bool LoginGuard::address_allowed(const IpAddress& address) const {
    return address_throttle_.allowed({address_key(address)});
}

void LoginGuard::address_failed(const IpAddress& address) {
    address_throttle_.record_failure({address_key(address)});
}

std::string LoginGuard::loggable_name(std::string_view typed_name,
                                      const std::function<bool(std::string_view)>& is_account) {
    if (is_account(typed_name)) {
        return std::string(typed_name);
    }
    return std::string(kNoSuchAccount);
}

bool LoginGuard::known_pair(const PairKey& pair) const {
    const Instant now = clock_->now();
    std::lock_guard lock(known_mutex_);
    auto found = known_.find(pair);
    // An expired pair counts as unknown even while it is still stored.
    return found != known_.end() && now - found->second < kKnownPairLifetime;
}

void LoginGuard::remember_pair(PairKey pair) {
    const Instant now = clock_->now();
    std::lock_guard lock(known_mutex_);
    if (auto found = known_.find(pair); found != known_.end()) {
        // Refreshing a pair adds nothing, so it need not make room at another's expense.
        found->second = now;
        return;
    }
    if (known_.size() >= kKnownPairCapacity) {
        std::erase_if(known_,
                      [&](const auto& entry) { return now - entry.second >= kKnownPairLifetime; });
    }
    // Expired entries go first; a live one is dropped only if that freed nothing.
    if (known_.size() >= kKnownPairCapacity) {
        auto oldest =
            std::min_element(known_.begin(), known_.end(),
                             [](const auto& x, const auto& y) { return x.second < y.second; });
        known_.erase(oldest);
    }
    known_.emplace(std::move(pair), now);
}

// Includes expired pairs not yet purged.
std::size_t LoginGuard::known_pairs() const {
    std::lock_guard lock(known_mutex_);
    return known_.size();
}
