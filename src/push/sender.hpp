#pragma once
// Turning one notification for one browser into a Web Push request (RFC 8030), and posting it.
//
// PushSender re-checks the endpoint against the policy, seals the payload (RFC 8291) and signs
// the VAPID authorization (RFC 8292). HttpPushTransport posts the request over HTTP/1.1 and TLS
// with libcurl and never contacts a non-public address unless told to: every address is
// checked as the socket for it is opened, so a name that resolves (or later re-resolves) to a
// private address is refused whatever the resolver said first. Redirects are not followed.
//
// Both are used by the push worker alone, one request at a time; HttpPushTransport keeps one
// connection cache (libcurl easy handle) so consecutive messages to the same push service reuse
// their connection, and is not to be shared between threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "net.hpp"
#include "push/encryption.hpp"
#include "push/endpoint.hpp"
#include "push/message.hpp"
#include "push/subscriptions.hpp"
#include "push/vapid.hpp"
#include "random.hpp"

typedef void CURL;

namespace push {

inline constexpr std::chrono::milliseconds kPushTimeout{10'000};
inline constexpr std::string_view kUserAgent = "valdrome-server";
// Most addresses of one host a request tries.
inline constexpr std::size_t kMaxAddresses = 16;
// Most bytes of an answer's body taken in (and dropped) before the exchange is cut short.
inline constexpr std::size_t kMaxAnswerBody = 64 * 1024;

struct PushRequest {
    std::string method = "POST";
    Endpoint url;  // the one parse of the endpoint, as the policy judged it
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// The topic header for a tag: 1 to 32 ASCII letters, digits, "-" and "_"; nullopt otherwise.
std::optional<std::string> topic_for(const std::optional<std::string>& tag);

class PushSender {
public:
    // `entropy` gives each message its salt and ephemeral key; the library's generator by
    // default.
    PushSender(std::string subject, EndpointPolicy policy, std::shared_ptr<const VapidKey> vapid,
               std::shared_ptr<const WallClock> clock,
               std::shared_ptr<Entropy> entropy = std::make_shared<LibraryEntropy>());

    // The complete request, or the first failure: "endpoint no longer allowed", "bad endpoint",
    // "bad browser key", "encryption failed: {reason}", the authorization's error text, or
    // "bad header".
    std::expected<PushRequest, std::string> request(const Subscription& subscription, const PushMessage& message) const;

    const EndpointPolicy& policy() const { return policy_; }

private:
    std::string subject_;
    EndpointPolicy policy_;
    std::shared_ptr<const VapidKey> vapid_;
    std::shared_ptr<const WallClock> clock_;
    std::shared_ptr<Entropy> entropy_;
};

class PushTransport {
public:
    virtual ~PushTransport() = default;
    // The push service's HTTP status, or an error text when no answer was obtained.
    virtual std::expected<int, std::string> post(const PushRequest& request) = 0;
};

// Whether a message may go to the address: false for the special-purpose ranges that are not
// globally reachable (loopback, private, link-local, shared, documentation, benchmarking,
// multicast, reserved, NAT64, 6to4, Teredo and the like); IPv4-mapped IPv6 addresses are judged
// by their IPv4 address.
bool is_public(const IpAddress& address);

struct TransportSettings {
    bool allow_private = false;  // for every request (tests of a local push service)
    // URL prefixes (a test push service's) whose requests alone may reach private addresses.
    std::vector<std::string> private_prefixes;
    std::vector<std::string> schemes{"https"};  // the URL schemes it will speak
    std::chrono::milliseconds timeout = kPushTimeout;  // the whole exchange
    std::vector<std::string> resolve;  // "host:port:address" entries that bypass the resolver (tests)
};

class HttpPushTransport final : public PushTransport {
public:
    // The push services' transport: https only, public addresses only.
    static std::unique_ptr<HttpPushTransport> public_only();
    // For a local test push service: private addresses allowed.
    static std::unique_ptr<HttpPushTransport> allowing_private();
    static std::unique_ptr<HttpPushTransport> with_resolver(bool allow_private);
    static std::unique_ptr<HttpPushTransport> with_settings(TransportSettings settings);

    explicit HttpPushTransport(TransportSettings settings);
    ~HttpPushTransport() override;
    HttpPushTransport(const HttpPushTransport&) = delete;
    HttpPushTransport& operator=(const HttpPushTransport&) = delete;

    // Transport failures (a refused address, resolution, connection, TLS, the time-out) give
    // libcurl's text; "no public address for {host}" when every address was refused. A request
    // that may not reach private addresses never reuses a connection that one which might have
    // opened: it gets a fresh one, whose address is checked.
    std::expected<int, std::string> post(const PushRequest& request) override;

    // What the address filter did during the last post (tests).
    struct Attempts {
        std::size_t opened = 0;
        std::size_t refused = 0;
    };
    Attempts last_attempts() const { return call_.attempts; }

    // What libcurl's callbacks see during one post.
    struct CallState {
        bool allow_private = false;
        Attempts attempts;
        std::size_t body_bytes = 0;
    };

private:
    void configure();

    bool may_reach_private(const PushRequest& request) const;

    TransportSettings settings_;
    CURL* easy_ = nullptr;
    CallState call_;
    bool private_connection_possible_ = false;
};

}  // namespace push
