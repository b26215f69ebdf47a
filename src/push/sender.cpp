/*
 * Turns a subscription and a message into an encrypted, authorised HTTP request and posts it
 * through libcurl, checking each address as its socket is opened. PushSender::request builds the
 * whole request or returns an error text; HttpPushTransport::post then sends it on one curl handle
 * that is kept between requests. The handle's callbacks share call_ with post, which resets it
 * before a transfer and reads the counts afterwards to word the error. Because handle and call_
 * are reused, a transport can run only one post at a time.
 */
#include "push/sender.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "push/encryption.hpp"

namespace push {

namespace {

// The Topic header of Web Push allows at most 32 characters, from the URL-safe base64 alphabet.
constexpr std::size_t kMaxTopicLength = 32;

// An address range: the leading `bits` of `prefix`.
struct Range {
    // Wide enough for IPv6; an IPv4 range uses the first four bytes, in network order.
    std::array<std::uint8_t, 16> prefix;
    int bits;
};

constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, int bits) { return {{a, b, c}, bits}; }
// Takes the first 32 bits of the prefix. A longer range such as the /64 here therefore has zeros
// in bytes 4 to 7, and those are compared too.
constexpr Range v6(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
    return {{a, b, c, d}, bits};
}

// IPv4 ranges that are not globally reachable (the IANA special-purpose registry).
constexpr std::array kPrivateV4{
    v4(0, 0, 0, 8),        v4(10, 0, 0, 8),     v4(100, 64, 0, 10),  v4(127, 0, 0, 8),
    v4(169, 254, 0, 16),   v4(172, 16, 0, 12),  v4(192, 0, 0, 24),   v4(192, 0, 2, 24),
    v4(192, 88, 99, 24),   v4(192, 168, 0, 16), v4(198, 18, 0, 15),  v4(198, 51, 100, 24),
    v4(203, 0, 113, 24),   v4(224, 0, 0, 4),    v4(240, 0, 0, 4),
};

// IPv6 ranges likewise. ::/96 holds the unspecified and loopback addresses and the old
// IPv4-compatible form; IPv4-mapped addresses are judged by their IPv4 part before these.
constexpr std::array kPrivateV6{
    Range{{}, 96},               v6(0xff, 0x00, 0, 0, 8),    v6(0xfe, 0x80, 0, 0, 10), v6(0xfe, 0xc0, 0, 0, 10),
    v6(0xfc, 0x00, 0, 0, 7),     v6(0x00, 0x64, 0xff, 0x9b, 32), v6(0x01, 0x00, 0, 0, 64), v6(0x20, 0x01, 0, 0, 23),
    v6(0x20, 0x01, 0x0d, 0xb8, 32), v6(0x20, 0x02, 0, 0, 16),
};

bool in_range(std::span<const std::uint8_t> address, const Range& range) {
    int bits = range.bits;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address[i] & mask) != (range.prefix[i] & mask)) {
            return false;
        }
    }
    return true;
}

// The mapped form is ten zero bytes, then 0xff 0xff, then the four IPv4 bytes.
bool is_v4_mapped(const IpAddress& address) {
    constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return address.v6 && std::equal(kMapped.begin(), kMapped.end(), address.bytes.begin());
}

// Copies into a structure of the right type instead of casting the pointer. The bytes stay in
// network order, which is the order in_range compares. A family other than IPv4 or IPv6 gives no
// address, and the caller refuses the socket.
std::optional<IpAddress> address_of(const sockaddr* address) {
    IpAddress ip;
    if (address->sa_family == AF_INET) {
        sockaddr_in in4{};
        std::memcpy(&in4, address, sizeof in4);
        std::memcpy(ip.bytes.data(), &in4.sin_addr, 4);
        return ip;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), in6.sin6_addr.s6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

// libcurl asks for every socket it connects through: the address is checked here, on what is
// actually about to be contacted, after any resolution and for every connection.
curl_socket_t open_checked_socket(void* state_pointer, curlsocktype purpose, curl_sockaddr* address) {
    auto& state = *static_cast<HttpPushTransport::CallState*>(state_pointer);
    const auto ip = address_of(&address->addr);
    // An address of unknown family is refused even when private ones are allowed, and so is a
    // socket wanted for anything but an IP connection.
    const bool allowed = purpose == CURLSOCKTYPE_IPCXN && ip && (state.allow_private || is_public(*ip));
    if (!allowed) {
        // Counted so that post can tell a refusal by this check from an ordinary connection
        // failure. The bad socket fails this one address; libcurl may still try another.
        ++state.attempts.refused;
        return CURL_SOCKET_BAD;
    }
    // Bounds the sockets opened for one request. Running into it is not counted as a refusal,
    // because the address itself was acceptable.
    if (state.attempts.opened >= kMaxAddresses) {
        return CURL_SOCKET_BAD;
    }
    ++state.attempts.opened;
    // SOCK_CLOEXEC keeps the connection from being inherited by a program the process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The answer's body is not wanted: it is counted and dropped, and a service that keeps sending
// is cut off once it passes the bound.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void* state_pointer) {
    // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR, which post
    // accepts as an answer once a status has arrived. A body of exactly kMaxAnswerBody bytes still
    // passes.
    auto& state = *static_cast<HttpPushTransport::CallState*>(state_pointer);
    const std::size_t bytes = size * count;
    state.body_bytes += bytes;
    return state.body_bytes > kMaxAnswerBody ? 0 : bytes;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Printable ASCII only. This shuts out CR and LF, which would begin another header line, and bytes
// above 0x7E whether char is signed or not. An empty value passes.
bool is_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// libcurl's global setup has to come before the first handle; call_once makes transports built at
// the same time wait until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += part;
    }
    return joined;
}

}  // namespace

bool is_public(const IpAddress& address) {
    if (is_v4_mapped(address)) {
        IpAddress inner;
        std::copy_n(address.bytes.begin() + 12, 4, inner.bytes.begin());
        return is_public(inner);
    }
    const auto& ranges = address.v6 ? std::span<const Range>(kPrivateV6) : std::span<const Range>(kPrivateV4);
    return std::ranges::none_of(ranges, [&](const Range& range) { return in_range(address.bytes, range); });
}

// A tag that cannot serve as a topic is dropped, not altered or cut: "game-7" is kept, while "game
// 7" gives no topic because of the space. The message is then sent without that header.
std::optional<std::string> topic_for(const std::optional<std::string>& tag) {
    if (!tag || tag->empty() || tag->size() > kMaxTopicLength) {
        return std::nullopt;
    }
    const bool plain = std::ranges::all_of(*tag, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    return plain ? tag : std::nullopt;
}

PushSender::PushSender(std::string subject, EndpointPolicy policy, std::shared_ptr<const VapidKey> vapid,
                       std::shared_ptr<const WallClock> clock, std::shared_ptr<Entropy> entropy)
    : subject_(std::move(subject)),
      policy_(std::move(policy)),
      vapid_(std::move(vapid)),
      clock_(std::move(clock)),
      entropy_(std::move(entropy)) {}

std::expected<PushRequest, std::string> PushSender::request(const Subscription& subscription,
                                                            const PushMessage& message) const {
    // The stored endpoint is parsed and checked against the policy at each sending, so a
    // subscription saved under a wider policy stops here, before anything is encrypted.
    auto endpoint = Endpoint::parse(subscription.endpoint);
    if (!endpoint || !policy_.allows(*endpoint)) {
        return std::unexpected("endpoint no longer allowed");
    }
    auto body = encrypt_message(message.payload(), subscription.p256dh, subscription.auth, *entropy_);
    if (!body) {
        // A bad key belongs to the subscription itself, so it gets a fixed text of its own; other
        // failures carry the detail of the encryption error.
        if (body.error().kind == EncryptionError::Kind::BadKey) {
            return std::unexpected("bad browser key");
        }
        return std::unexpected(fmt::format("encryption failed: {}", body.error().text));
    }
    // Needs the endpoint, so it must run before the endpoint is moved into the request below.
    auto authorization = vapid_->authorization(*endpoint, clock_->unix_seconds(), subject_);
    if (!authorization) {
        return std::unexpected(std::move(authorization.error()));
    }
    PushRequest request;
    auto& headers = request.headers;
    headers.emplace_back("TTL", std::to_string(message.ttl.count()));
    headers.emplace_back("content-encoding", "aes128gcm");
    headers.emplace_back("content-type", "application/octet-stream");
    // The size after encryption, read while body still owns the bytes; they are moved into the
    // request last.
    headers.emplace_back("content-length", std::to_string(body->size()));
    headers.emplace_back("authorization", std::move(*authorization));
    headers.emplace_back("urgency", "normal");
    // A push service lets a newer message replace a waiting one with the same topic, so
    // notifications sharing a tag do not pile up for an offline browser.
    if (auto topic = topic_for(message.tag)) {
        request.headers.emplace_back("topic", std::move(*topic));
    }
    // Runs after the last header is added, so that the authorization and topic values are covered
    // too.
    for (const auto& [name, value] : request.headers) {
        if (!is_header_value(value)) {
            return std::unexpected("bad header");
        }
    }
    request.url = std::move(*endpoint);
    request.body = std::move(*body);
    return request;
}

std::unique_ptr<HttpPushTransport> HttpPushTransport::public_only() { return with_resolver(false); }
std::unique_ptr<HttpPushTransport> HttpPushTransport::allowing_private() { return with_resolver(true); }

// Sets allow_private alone; all other settings, the resolve entries included, keep their defaults.
std::unique_ptr<HttpPushTransport> HttpPushTransport::with_resolver(bool allow_private) {
    TransportSettings settings;
    settings.allow_private = allow_private;
    return with_settings(std::move(settings));
}

std::unique_ptr<HttpPushTransport> HttpPushTransport::with_settings(TransportSettings settings) {
    return std::make_unique<HttpPushTransport>(std::move(settings));
}

// A handle that cannot be made does not fail construction: the object exists with a null handle
// and post returns "no HTTP client".
HttpPushTransport::HttpPushTransport(TransportSettings settings) : settings_(std::move(settings)) {
    global_init();
    easy_ = curl_easy_init();
    call_.allow_private = settings_.allow_private;
    if (easy_ != nullptr) {
        configure();
    }
}

HttpPushTransport::~HttpPushTransport() {
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
    }
}

// Sets the options that hold for the handle's whole life; what changes with each request is set in
// post.
void HttpPushTransport::configure() {
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // libcurl copies string options, so the temporary string may end with this statement; the
    // scheme list below relies on the same.
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // An empty proxy turns proxies off, also those named in the environment.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    // A redirect would lead to a URL that the endpoint policy has not seen. Its 3xx status is
    // returned to the caller instead.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, join(settings_.schemes, ",").c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    // The handle stores this pointer, so the transport must stay at one place in memory while the
    // handle lives.
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, &call_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &call_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
}

// Prefixes are compared as plain text with the start of the URL, so the scheme, and the port where
// the URL shows one, must be written just as they appear there.
bool HttpPushTransport::may_reach_private(const PushRequest& request) const {
    return settings_.allow_private || std::ranges::any_of(settings_.private_prefixes, [&](const std::string& prefix) {
               return request.url.text().starts_with(prefix);
           });
}

// Returns the status of any HTTP answer, 4xx and 5xx included; the error text is for requests that
// got no usable answer.
std::expected<int, std::string> HttpPushTransport::post(const PushRequest& request) {
    if (easy_ == nullptr || request.url.handle() == nullptr) {
        return std::unexpected("no HTTP client");
    }
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& line) {
        // Append returns the head of the list, usually the pointer already held. It is released
        // before the reset, since resetting to the same pointer would free the list still in use.
        // On null the old list is untouched and still owned.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            static_cast<void>(headers.release());
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers) {
        ok = ok && add_header(fmt::format("{}: {}", name, value));
    }
    // libcurl would add these; a push service needs neither.
    ok = ok && add_header("Expect:") && add_header("Accept:");
    // libcurl keeps pointers to both lists, not copies, so they are owned here until the transfer
    // is over.
    std::unique_ptr<curl_slist, SlistFree> resolve;
    for (const std::string& entry : settings_.resolve) {
        curl_slist* grown = curl_slist_append(resolve.get(), entry.c_str());
        if (grown == nullptr) {
            ok = false;
            break;
        }
        static_cast<void>(resolve.release());
        resolve.reset(grown);
    }
    if (!ok) {
        return std::unexpected("out of memory");
    }
    char error_text[CURL_ERROR_SIZE] = {};
    // The callbacks only add to these counts, so leftovers from an earlier post would use up this
    // one's socket and body limits.
    call_.attempts = {};
    call_.body_bytes = 0;
    call_.allow_private = may_reach_private(request);
    // The connection cache is keyed by host and port, not by this permission.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, (!call_.allow_private && private_connection_possible_) ? 1L : 0L);
    // Stays set once any request was allowed private addresses. A reused connection opens no
    // socket and so skips open_checked_socket; after an allowed request, each one without the
    // permission therefore connects afresh. For allowed, public, public the option above is 0, 1,
    // 1.
    private_connection_possible_ = private_connection_possible_ || call_.allow_private;
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_CURLU, request.url.handle());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve.get());
    // The body is not copied, so the request must live until perform returns. The size is given
    // separately because encrypted bytes may contain zeros, which would otherwise end the data
    // early.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    const CURLcode result = curl_easy_perform(easy_);
    // Remains 0 when no response line arrived, which the test on the result below depends on.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this request may stay behind in the handle for the next one.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    // The lists and the error buffer die when this function returns, so the handle must let go of
    // them first.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);

    // A write error with a status means discard_body cut off a long answer: a 201 with an
    // oversized body still counts as 201.
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && status > 0)) {
        return static_cast<int>(status);
    }
    // Chosen only when no socket was opened at all. If one address was refused and another was
    // tried and failed, libcurl's own message is the more useful one.
    if (call_.attempts.refused > 0 && call_.attempts.opened == 0) {
        return std::unexpected(fmt::format("no public address for {}", request.url.host()));
    }
    if (error_text[0] != '\0') {
        return std::unexpected(std::string(error_text));
    }
    // libcurl may leave the buffer empty, so the general text for the result code stands in.
    return std::unexpected(std::string(curl_easy_strerror(result)));
}

}  // namespace push
