#pragma once
// Web Push subscriptions: per user, up to eight browsers and the on/off choice, the checks a
// browser's subscription must pass, and the policy naming the push services the server will
// ever contact.
//
// The subscription file holds one record a line, users in ascending id, each user's "off" line
// (when set) before its "sub" lines, which stand oldest first:
//   off {user id}
//   sub {user id} {endpoint} {p256dh} {auth}
// with both keys in base64url without padding (87 and 22 characters). User ids are 1 to
// 2147483647. A user with no browser and notifications on has no line.
//
// Every change is worked out on a copy of the whole map and becomes the store's state only once
// the file holding the copy is written, so memory and file never disagree. MemoryPushStore is
// thread-safe: one mutex, held for each whole operation including the file write.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "private_file.hpp"
#include "push/endpoint.hpp"
#include "push/p256.hpp"
#include "user_id.hpp"

namespace push {

inline constexpr std::size_t kMaxBrowsersPerUser = 8;
inline constexpr std::size_t kAuthSecretBytes = 16;
// Longest key text accepted from a browser or the file, padding included.
inline constexpr std::size_t kMaxKeyText = 128;

enum class SubscriptionError { UnknownEndpoint, BadP256dh, BadAuth };

// "endpoint is not a known push service", "bad p256dh key", "bad auth secret".
std::string_view to_text(SubscriptionError error);

// One browser's Web Push subscription (RFC 8030, RFC 8291).
struct Subscription {
    std::string endpoint;  // 1 to 1024 visible ASCII bytes
    PointBytes p256dh{};   // the browser's ECDH key, a point on P-256
    std::array<std::uint8_t, kAuthSecretBytes> auth{};

    // What the file or a browser gives. Keys may carry trailing "=" padding; the endpoint is
    // only checked for its bytes here (the policy is a separate question).
    static std::expected<Subscription, SubscriptionError> parse_stored(std::string_view endpoint,
                                                                       std::string_view p256dh,
                                                                       std::string_view auth);

    // The endpoint's host, or "?" when it does not parse; for log lines, which never show a
    // whole endpoint.
    std::string host() const;
    std::string p256dh_text() const;
    std::string auth_text() const;

    bool operator==(const Subscription&) const = default;
};

// One allowed push service, matched against an endpoint's host: `name` exactly, or, for a
// domain, any longer host ending in "." and the domain.
struct PushService {
    std::string_view name;
    bool subdomains = false;
};

// Firebase Cloud Messaging (Chrome, Edge, Android), Mozilla's autopush (Firefox), Apple's web
// push (Safari) and the Windows push notification service, from their public documentation.
inline constexpr std::array<PushService, 4> kPushServices{{
    {"fcm.googleapis.com", false},
    {"push.services.mozilla.com", true},
    {"push.apple.com", true},
    {"notify.windows.com", true},
}};

bool is_push_service_host(std::string_view host);

// Which endpoints the server may send to: https on a built-in push service's host with the
// authority being the host alone, or an endpoint under one of the test prefixes.
class EndpointPolicy {
public:
    // The policy with one more prefix. A prefix counts only when it ends with "/" and parses
    // as a URL; an endpoint under it must also parse to the prefix's scheme, host and port.
    EndpointPolicy with_test_prefix(std::string prefix) const;

    bool allows(std::string_view endpoint) const;
    bool allows(const Endpoint& endpoint) const;

    // The URL schemes an allowed endpoint can have ("https", and a test prefix's scheme).
    std::vector<std::string> schemes() const;
    bool has_test_prefix() const { return !prefixes_.empty(); }
    std::vector<std::string> test_prefixes() const;

private:
    struct TestPrefix {
        std::string text;
        Endpoint parsed;
    };
    bool under_test_prefix(const Endpoint& endpoint) const;

    std::vector<TestPrefix> prefixes_;
};

struct PushStoreError {
    std::string message;

    // "push subscription store error: {message}"
    std::string to_string() const;
    bool operator==(const PushStoreError&) const = default;
};

// One user's browsers (oldest first) and whether they switched notifications off.
struct UserPush {
    std::vector<Subscription> subscriptions;
    bool off = false;

    bool operator==(const UserPush&) const = default;
};

using PushMap = std::map<UserId, UserPush>;

class PushStore {
public:
    virtual ~PushStore() = default;

    // Registers the browser for the user, taking its endpoint from whoever had it; a ninth
    // browser drops the oldest.
    virtual std::expected<void, PushStoreError> add(UserId user, const Subscription& subscription) = 0;
    // Whether a subscription of the user with that endpoint was removed.
    virtual std::expected<bool, PushStoreError> remove(UserId user, std::string_view endpoint) = 0;
    // Forgets every browser of the user; the on/off choice stays.
    virtual std::expected<void, PushStoreError> remove_all(UserId user) = 0;
    virtual std::vector<Subscription> subscriptions(UserId user) const = 0;
    // True unless the user switched notifications off.
    virtual bool enabled(UserId user) const = 0;
    virtual std::expected<void, PushStoreError> set_enabled(UserId user, bool enabled) = 0;
};

// The file's text for the map.
std::string render_push_file(const PushMap& map);
// The map from the file's text, or "line {n}: ..." for the first bad line.
std::expected<PushMap, std::string> parse_push_file(std::string_view text);

class MemoryPushStore final : public PushStore {
public:
    // Loads the file (missing: an empty store, written at the first change). Fails with
    // "{path}: {reason}" or "{path}: line {n}: ...". `file_limit` bounds the file both when it
    // is read and when it is written: a save that would exceed it fails as a full disk would.
    static std::expected<std::shared_ptr<MemoryPushStore>, PushStoreError> open(
        std::filesystem::path path, std::uint64_t file_limit = kLargeStateFileLimit);

    MemoryPushStore(std::filesystem::path path, std::uint64_t file_limit, PushMap map);
    MemoryPushStore(const MemoryPushStore&) = delete;
    MemoryPushStore& operator=(const MemoryPushStore&) = delete;

    std::expected<void, PushStoreError> add(UserId user, const Subscription& subscription) override;
    std::expected<bool, PushStoreError> remove(UserId user, std::string_view endpoint) override;
    std::expected<void, PushStoreError> remove_all(UserId user) override;
    std::vector<Subscription> subscriptions(UserId user) const override;
    bool enabled(UserId user) const override;
    std::expected<void, PushStoreError> set_enabled(UserId user, bool enabled) override;

    // The number of subscriptions of all users.
    std::size_t len() const;
    // Every user with a line in the file (a browser or notifications switched off).
    std::set<UserId> users() const;
    // Forgets everything of the user, the on/off choice included: whether anything went. On
    // failure nothing changes.
    std::expected<bool, PushStoreError> remove_user(UserId user);
    const std::filesystem::path& path() const { return path_; }

private:
    // Runs `step` on a copy of the map under the lock; a changed copy is written and then
    // replaces the map, an unchanged one is dropped without writing.
    template <class T, class Step>
    std::expected<T, PushStoreError> change(Step step);

    std::filesystem::path path_;
    std::uint64_t file_limit_;
    mutable std::mutex mutex_;
    PushMap map_;
};

}  // namespace push

template <>
struct fmt::formatter<push::SubscriptionError> : fmt::formatter<std::string_view> {
    auto format(push::SubscriptionError e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(push::to_text(e), ctx);
    }
};

template <>
struct fmt::formatter<push::PushStoreError> : fmt::formatter<std::string_view> {
    auto format(const push::PushStoreError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
