#pragma once
// The policy applied to every password login, in the game and on the website: failures are
// counted per address, per (account, address) pair and per account, each in a LoginThrottle.
// The account's own lockout is waived for an address from which that account logged in
// successfully within the last 30 days, so that someone guessing an account's password from
// elsewhere cannot lock its owner out.
//
// Account names are taken as text; they are folded to ASCII lower case here, so the name as
// typed and AccountName::key give the same keys.
//
// Thread-safe. The two throttles and the known-pairs map each have their own mutex and no
// call holds two of them at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "net.hpp"
#include "throttle.hpp"

// What the log shows instead of a login name that matches no account.
inline constexpr std::string_view kNoSuchAccount = "(no such account)";

class LoginGuard {
public:
    // How long a successful login exempts its pair from the account lockout.
    static constexpr std::chrono::seconds kKnownPairLifetime{2592000};
    // Most known pairs remembered.
    static constexpr std::size_t kKnownPairCapacity = 20000;

    struct Keys {
        std::string account;  // "acct:{folded name}"
        std::string pair;     // "pair:{address}:acct:{folded name}"
        std::string address;  // "addr:{address}"
    };
    static Keys keys(std::string_view account_name, const IpAddress& address);

    // The server runs it with kAddressThrottle and kAccountThrottle.
    LoginGuard(ThrottleSettings address_and_pair, ThrottleSettings account,
               std::unique_ptr<Clock> clock);
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    // May a password for this name be tried from this address? Ask before checking it.
    bool allowed(std::string_view account_name, const IpAddress& address) const;
    // The password was wrong.
    void failed(std::string_view account_name, const IpAddress& address);
    // The password was right: clears the pair and account counts (not the address's) and
    // remembers the pair as known.
    void succeeded(std::string_view account_name, const IpAddress& address);

    // For attempts without a usable name (a name that does not parse, token logins).
    bool address_allowed(const IpAddress& address) const;
    void address_failed(const IpAddress& address);

    // The text a log line shows for a typed login name: the name itself when `is_account`
    // says an account has it, else "(no such account)", so that mistyped passwords pasted into
    // the name field never reach the log.
    static std::string loggable_name(std::string_view typed_name,
                                     const std::function<bool(std::string_view)>& is_account);

    // Inspection, for tests and diagnostics.
    std::size_t known_pairs() const;
    // Lock-outs since the start, of address and pair keys, and of account keys.
    std::uint64_t address_lockouts() const { return address_throttle_.lockouts(); }
    std::uint64_t account_lockouts() const { return account_throttle_.lockouts(); }

private:
    using PairKey = std::pair<std::string, IpAddress>;

    bool known_pair(const PairKey& pair) const;
    void remember_pair(PairKey pair);

    std::shared_ptr<Clock> clock_;
    LoginThrottle address_throttle_;
    LoginThrottle account_throttle_;
    mutable std::mutex known_mutex_;
    std::map<PairKey, Instant> known_;
};
