// The transport tests talk to a local push service on 127.0.0.1 (an ephemeral port) and map
// made-up names to chosen addresses through libcurl's resolve override; nothing leaves the host.

#include "push/sender.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "push/library_faults.hpp"
#include "testing/local_push_service.hpp"
#include "testing/push_browser.hpp"

namespace push {
namespace {

using namespace std::chrono_literals;
using testing_support::LocalPushService;

using testing_support::kBrowserPublic;
// The browser key pair and this secret are fixed test values, so a body sealed for the
// subscription can be opened again by `open_for_browser`.
constexpr std::string_view kAuth = testing_support::kBrowserAuth;
constexpr std::string_view kOrigin = "https://valdrome.example";
// Every sender built here takes this as the current time, which makes the token's expiry
// predictable: the independent check below expects 1'800'043'200, twelve hours later.
constexpr std::uint64_t kNow = 1'800'000'000;

// Parsing the stored form accepts endpoints that the policy would refuse, such as plain http on
// loopback, so the policy tests can hold one and show that the sender itself turns it down.
Subscription subscription(std::string endpoint) {
    auto parsed = Subscription::parse_stored(endpoint, kBrowserPublic, kAuth);
    EXPECT_TRUE(parsed) << endpoint;
    return *parsed;
}

// The defaults are chosen to be visible in the headers: 900s becomes `TTL: 900`, and the tag has
// characters a topic may hold. Pass `std::nullopt` for a message without a tag.
PushMessage message(std::optional<std::string> tag = "online-42") {
    return PushMessage{.title = "Ann is playing", .body = "Ann just signed in", .url = "/friends", .tag = tag, .ttl = 900s};
}

// The key is generated once and shared by all callers. Tests recompute the expected authorization
// from it, which could not match if the sender had been given another key.
std::shared_ptr<const VapidKey> vapid_key() {
    static const auto key = [] {
        OsEntropy entropy;
        return std::make_shared<const VapidKey>(*VapidKey::generate(entropy));
    }();
    return key;
}

// With no argument the policy has no test prefix, so loopback endpoints are refused. The clock
// stands still at `kNow`, which lets a test recompute the same authorization later.
PushSender sender_for(EndpointPolicy policy = {}) {
    return PushSender(std::string(kOrigin), std::move(policy), vapid_key(), std::make_shared<FakeWallClock>(kNow));
}

// Names are compared exactly, case included, and the first match wins. A missing header gives
// "(absent)" and not an empty string, so it can't be confused with a header whose value is empty.
std::string header(const PushRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) {
            return value;
        }
    }
    return "(absent)";
}

TEST(PushSender, BuildsTheWebPushRequest) {
    const auto sub = subscription("https://fcm.googleapis.com/fcm/send/abc");
    const auto request = sender_for().request(sub, message());
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url.text(), sub.endpoint);
    std::vector<std::string> names;
    for (const auto& [name, value] : request->headers) {
        names.push_back(name);
    }
    // Comparing whole vectors pins the order and also catches a header that was added or sent
    // twice, which looking up single names would miss.
    EXPECT_EQ(names, (std::vector<std::string>{"TTL", "content-encoding", "content-type", "content-length",
                                               "authorization", "urgency", "topic"}));
    EXPECT_EQ(header(*request, "TTL"), "900");
    EXPECT_EQ(header(*request, "content-encoding"), "aes128gcm");
    EXPECT_EQ(header(*request, "content-type"), "application/octet-stream");
    EXPECT_EQ(header(*request, "content-length"), std::to_string(request->body.size()));
    EXPECT_EQ(header(*request, "urgency"), "normal");
    EXPECT_EQ(header(*request, "topic"), "online-42");
    // The text can be compared directly because the same key, endpoint, time and subject give the
    // same authorization again.
    EXPECT_EQ(header(*request, "authorization"), *vapid_key()->authorization(sub.endpoint, kNow, kOrigin));
    // The body differs from run to run, since each message gets its own salt and ephemeral key, so
    // it is opened with the browser's key and the plain payload compared.
    EXPECT_EQ(testing_support::open_for_browser(request->body), message().payload());
}

// A failed library call anywhere in the preparation of one push ends that push with an error
// that names the step, never a request with a bad body or signature; the next one is whole.
TEST(PushSender, AFailedLibraryCallEndsThatPushWithAnError) {
    // One request is measured to learn how many library calls it makes, then the request is
    // repeated once for each call with just that call failing. The same sender serves all rounds,
    // so state left behind by a failed round would show in the next.
    const auto sub = subscription("https://fcm.googleapis.com/fcm/send/abc");
    const PushSender sender = sender_for();
    // The first request on a thread also makes its digest contexts: count a later one.
    ASSERT_TRUE(sender.request(sub, message()));
    // Starting the count afresh here leaves out the warm-up request, so `calls` covers one
    // ordinary request.
    clear_library_faults();
    ASSERT_TRUE(sender.request(sub, message()));
    const std::size_t calls = library_calls();
    // Guards the loop below: were the counter not hooked up, `calls` would be 0, the loop would
    // run no rounds and the test would pass without checking anything.
    ASSERT_GT(calls, 20u);
    // Positions count from 1, so the last round, with `first` equal to `calls`, fails the final
    // call of the request.
    for (std::size_t first = 1; first <= calls; ++first) {
        inject_library_faults(first, 1);
        const auto request = sender.request(sub, message());
        // Disarmed before the assertions, because a failing ASSERT leaves the test at once and
        // would otherwise leave the fault set for later tests.
        clear_library_faults();
        ASSERT_FALSE(request) << "call " << first;
        EXPECT_TRUE(request.error() == "encryption failed: a cryptography library call failed" ||
                    request.error() == "signing failed: a cryptography library call failed")
            << "call " << first << ": " << request.error();
        // The request after a failure has to succeed with the right signature, which shows that
        // the failed call left nothing half done in the sender.
        const auto next = sender.request(sub, message());
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(header(*next, "authorization"), *vapid_key()->authorization(sub.endpoint, kNow, kOrigin));
    }
}

// The lengths 32 and 33 sit on both sides of the limit, and the dot and the space are characters
// outside the permitted set. An unsuitable tag only drops the header: the request itself must
// still be built.
TEST(PushSender, TopicOnlyForShortPlainTags) {
    const auto sub = subscription("https://fcm.googleapis.com/fcm/send/abc");
    const struct {
        std::optional<std::string> tag;
        std::string topic;
    } cases[] = {
        {"online-42", "online-42"},
        {"test", "test"},
        {std::string(32, 'a'), std::string(32, 'a')},
        {"A_b-9", "A_b-9"},
        {std::string(33, 'a'), "(absent)"},
        {"online.42", "(absent)"},
        {"online 42", "(absent)"},
        {"", "(absent)"},
        {std::nullopt, "(absent)"},
    };
    for (const auto& c : cases) {
        const auto request = sender_for().request(sub, message(c.tag));
        ASSERT_TRUE(request);
        EXPECT_EQ(header(*request, "topic"), c.topic) << c.tag.value_or("(none)");
    }
}

TEST(PushSender, RefusesWhatThePolicyNoLongerAllows) {
    // The subscription parses, so the refusal comes from the policy check made at sending time.
    // The same subscription passes once the policy has the matching test prefix.
    const auto sub = subscription("http://127.0.0.1:8055/push/x");
    EXPECT_EQ(sender_for().request(sub, message()), std::unexpected(std::string("endpoint no longer allowed")));
    const auto test_policy = EndpointPolicy{}.with_test_prefix("http://127.0.0.1:8055/push/");
    EXPECT_TRUE(sender_for(test_policy).request(sub, message()));
    // The field is set directly, past the parser. The text still begins with the permitted prefix,
    // so a plain comparison of prefixes would let it through; the backslash alone must get it
    // refused.
    auto backslash = sub;
    backslash.endpoint = "http://127.0.0.1:8055/push/\\x";
    EXPECT_EQ(sender_for(test_policy).request(backslash, message()),
              std::unexpected(std::string("endpoint no longer allowed")));
}

TEST(PushSender, BadBrowserKeyAndOversizedPayload) {
    auto sub = subscription("https://fcm.googleapis.com/fcm/send/abc");
    auto bad = sub;
    // Index 64 is the last byte of the 65-byte uncompressed point, part of its Y coordinate.
    // Flipping one bit there keeps the length and the leading format byte valid but moves the
    // point off the curve, so it takes a real curve check to notice.
    bad.p256dh[64] ^= 1;
    EXPECT_EQ(sender_for().request(bad, message()), std::unexpected(std::string("bad browser key")));
    auto big = message();
    // The title alone, at 4000 bytes, is over the limit of 3993, so the result doesn't depend on
    // how the other fields are written into the payload.
    big.title = std::string(4000, 'x');
    EXPECT_EQ(sender_for().request(sub, big),
              std::unexpected(std::string("encryption failed: payload longer than 3993 bytes")));
}

// The other tests compare the authorization with this program's own signing code, which would
// agree with itself even when wrong. Here a Python script checks the signature and prints the
// claims it read.
TEST(PushSender, TheAuthorizationVerifiesWithAnIndependentImplementation) {
    const auto sub = subscription("https://updates.push.services.mozilla.com/wpush/v2/abc");
    const auto request = sender_for().request(sub, message());
    ASSERT_TRUE(request);
    // The header value has spaces in it, so the single quotes keep it one shell argument. Standard
    // error is merged into the output because the messages about a missing interpreter or module
    // arrive there, and the skip below looks for them.
    const std::string command = std::string("python3 ") + VALDROME_SOURCE_DIR +
                                "/tests/support/webpush_check.py verify-vapid '" + header(*request, "authorization") +
                                "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    // A machine without Python or its cryptography package skips the test; other failures fall
    // through to the status check and fail with the script's output.
    if (output.find("ModuleNotFoundError") != std::string::npos || output.find("not found") != std::string::npos) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (Debian package python3-cryptography)";
    }
    EXPECT_EQ(status, 0) << output;
    // `aud` is the origin of the endpoint without its path, `exp` is `kNow` plus 43'200 seconds,
    // and `sub` is the subject given to the sender.
    EXPECT_EQ(output, R"({"aud":"https://updates.push.services.mozilla.com","exp":1800043200,"sub":"https://valdrome.example"})");
}

TEST(IsPublic, SpecialPurposeRangesAreRefused) {
    for (std::string_view refused : {
             "0.0.0.0", "0.1.2.3", "10.0.0.5", "100.64.0.1", "100.127.255.255", "127.0.0.1", "127.255.0.1",
             "169.254.169.254", "172.16.0.1", "172.31.255.255", "192.0.0.9", "192.0.2.1", "192.88.99.1",
             "192.168.1.1", "198.18.0.1", "198.19.255.255", "198.51.100.7", "203.0.113.9", "224.0.0.1",
             "239.255.255.250", "240.0.0.1", "255.255.255.255",
             "::", "::1", "::127.0.0.1", "::8.8.8.8", "::ffff:127.0.0.1", "::ffff:10.0.0.5", "::ffff:192.168.0.1",
             "ff02::1", "fe80::1", "febf::1", "fec0::1", "fc00::1", "fdff::1", "64:ff9b::8.8.8.8", "64:ff9b:1::1",
             "100::1", "100::ffff:ffff:ffff:ffff", "2001::1", "2001:1ff::1", "2001:db8::1", "2002:c000:0204::1",
         }) {
        const auto address = IpAddress::parse(refused);
        ASSERT_TRUE(address) << refused;
        EXPECT_FALSE(is_public(*address)) << refused;
    }
    for (std::string_view allowed : {
             "8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.1", "172.15.255.255", "172.32.0.1",
             "192.0.1.1", "192.88.98.1", "192.169.0.1", "198.17.255.255", "198.20.0.1", "223.255.255.255",
             "142.250.180.10", "::ffff:8.8.8.8", "2001:200::1", "2001:4860:4860::8888", "2a00:1450:4001::200e",
             "2003::1", "101::1", "100:0:0:1::1",
         }) {
        const auto address = IpAddress::parse(allowed);
        ASSERT_TRUE(address) << allowed;
        EXPECT_TRUE(is_public(*address)) << allowed;
    }
}

// A request to the local push service, whatever the name in its URL.
PushRequest request_to(std::string url) {
    // The request is put together by hand, without `PushSender`, so no endpoint policy has looked
    // at the URL and the transport's own checks are what the tests see.
    PushRequest request;
    auto endpoint = Endpoint::parse(url);
    EXPECT_TRUE(endpoint) << url;
    request.url = std::move(*endpoint);
    request.headers = {{"TTL", "60"}, {"content-encoding", "aes128gcm"}, {"urgency", "normal"}};
    // The zero byte would cut the body short if it were handled as a C string, and 255 would show
    // a change of encoding.
    request.body = {1, 2, 3, 0, 255};
    return request;
}

// The local service speaks plain http, which the default settings don't permit, so that scheme is
// added here. With `allow_private` false no private prefix is set either, and loopback is out of
// reach.
TransportSettings local_settings(bool allow_private) {
    TransportSettings settings;
    settings.allow_private = allow_private;
    settings.schemes = {"https", "http"};
    return settings;
}

// Each test gets its own service, so connection and request counts start from zero. `url`
// addresses it by its loopback address; `named_url` uses a host name, which needs a matching
// `resolve` entry on the same port.
class HttpTransport : public ::testing::Test {
protected:
    LocalPushService service;
    std::string url(std::string_view path = "x") const { return service.prefix() + std::string(path); }
    std::string named_url(std::string_view host) const {
        return fmt::format("http://{}:{}/push/x", host, service.port());
    }
};

TEST_F(HttpTransport, PostsTheRequestAndReturnsTheStatus) {
    auto transport = HttpPushTransport::with_settings(local_settings(true));
    const auto status = transport->post(request_to(url("abc?d=1")));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 201);
    const auto received = service.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/push/abc?d=1");
    EXPECT_EQ(received[0].headers.at("user-agent"), "valdrome-server");
    EXPECT_EQ(received[0].headers.at("ttl"), "60");
    EXPECT_EQ(received[0].headers.at("content-encoding"), "aes128gcm");
    EXPECT_EQ(received[0].headers.at("urgency"), "normal");
    EXPECT_EQ(received[0].headers.at("content-length"), "5");
    // libcurl may add `Expect: 100-continue` to a POST by itself and then hold the body back while
    // it waits for an interim answer.
    EXPECT_FALSE(received[0].headers.contains("expect"));
    // The explicit length is needed: without it the string would end at the zero byte, after three
    // of the five bytes.
    EXPECT_EQ(received[0].body, std::string("\x01\x02\x03\x00\xff", 5));
}

// An answer with an error status is a successful exchange for the transport, so it comes back as a
// value; the error side is for exchanges that gave no answer.
TEST_F(HttpTransport, ErrorStatusesAreStatusesAndRedirectsAreNotFollowed) {
    LocalPushService elsewhere;
    auto transport = HttpPushTransport::with_settings(local_settings(true));
    for (int status : {200, 202, 404, 410, 429, 500, 503}) {
        service.answer(status);
        EXPECT_EQ(transport->post(request_to(url())), status);
    }
    // Private addresses are permitted here, so the address filter would not stop a second hop. No
    // connection at the other service therefore means that the redirect was not followed.
    service.redirect_to(elsewhere.prefix() + "y");
    EXPECT_EQ(transport->post(request_to(url())), 302);
    EXPECT_EQ(elsewhere.connections(), 0u);
}

// The paths differ but host and port don't, and the one transport keeps its connection between
// posts. A new transport for each message would open three connections.
TEST_F(HttpTransport, ConsecutiveMessagesShareOneConnection) {
    auto transport = HttpPushTransport::with_settings(local_settings(true));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(transport->post(request_to(url(std::to_string(i)))), 201);
    }
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_EQ(service.request_count(), 3u);
}

TEST_F(HttpTransport, PublicOnlyNeverConnectsToANameThatResolvesToAPrivateAddress) {
    for (std::string_view address : {"127.0.0.1", "[::ffff:127.0.0.1]", "10.0.0.5", "10.0.0.5,127.0.0.1"}) {
        auto settings = local_settings(false);
        settings.resolve = {fmt::format("push.test:{}:{}", service.port(), address)};
        auto transport = HttpPushTransport::with_settings(settings);
        const auto status = transport->post(request_to(named_url("push.test")));
        EXPECT_EQ(status, std::unexpected(std::string("no public address for push.test"))) << address;
        // Nothing opened and at least one refused means the address was turned down before a
        // socket existed, not that a connection was tried and failed.
        EXPECT_EQ(transport->last_attempts().opened, 0u) << address;
        EXPECT_GE(transport->last_attempts().refused, 1u) << address;
    }
    // An address given as the host is checked the same way.
    auto transport = HttpPushTransport::with_settings(local_settings(false));
    EXPECT_EQ(transport->post(request_to(url())), std::unexpected(std::string("no public address for 127.0.0.1")));
    EXPECT_EQ(service.connections(), 0u);
}

// The counterpart of the refusals above: the same kind of override does lead to the service when
// private addresses are permitted, so it is the filter that stopped the others.
TEST_F(HttpTransport, AllowingPrivateConnectsThroughTheSameOverride) {
    auto settings = local_settings(true);
    settings.resolve = {fmt::format("push.test:{}:127.0.0.1", service.port())};
    auto transport = HttpPushTransport::with_settings(settings);
    EXPECT_EQ(transport->post(request_to(named_url("push.test"))), 201);
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_EQ(transport->last_attempts().opened, 1u);
}

TEST_F(HttpTransport, OnlyTheGivenSchemesAreSpoken) {
    // Private addresses are permitted, so the http scheme of the URL is what remains to stop this
    // request.
    auto transport = HttpPushTransport::with_resolver(true);  // https only
    const auto status = transport->post(request_to(url()));
    ASSERT_FALSE(status);
    EXPECT_EQ(service.connections(), 0u);
}

// The limit covers the whole exchange. A service that keeps trickling bytes would never trip a
// limit on idle time alone, so both modes are tried.
TEST_F(HttpTransport, ASilentOrTricklingServiceIsCutOffByTheTimeOut) {
    auto settings = local_settings(true);
    settings.timeout = 300ms;
    auto transport = HttpPushTransport::with_settings(settings);
    for (auto mode : {LocalPushService::Mode::Silent, LocalPushService::Mode::Trickle}) {
        service.set_mode(mode);
        const auto status = transport->post(request_to(url()));
        ASSERT_FALSE(status);
        // Just a part of the text is matched, since libcurl's message also carries figures that
        // vary between runs.
        EXPECT_NE(status.error().find("timed out"), std::string::npos) << status.error();
    }
    // The transport is not left stuck: the next message goes through.
    service.answer(201);
    EXPECT_EQ(transport->post(request_to(url())), 201);
}

TEST_F(HttpTransport, AnEndlessBodyIsNotReadToItsEnd) {
    service.set_mode(LocalPushService::Mode::HugeBody);
    auto transport = HttpPushTransport::with_settings(local_settings(true));
    // The status arrives ahead of the body, so cutting the body short must not turn the answer
    // into an error.
    EXPECT_EQ(transport->post(request_to(url())), 201);
    // The byte count is read after the service has seen the connection close, when it no longer
    // grows.
    ASSERT_TRUE(service.wait_for_closed(20s));
    // The bound is 64 MiB, far above the 64 KiB of `kMaxAnswerBody`, because the service can still
    // push bytes into socket buffers after the transport has stopped reading.
    EXPECT_LT(service.body_bytes_sent(), 64u << 20);
}

TEST_F(HttpTransport, ProxySettingsOfTheEnvironmentAreIgnored) {
    LocalPushService proxy;
    const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, proxy_url.c_str(), 1);
    }
    // The transport is created and used while the variables are set, so reading them at either
    // moment would send the request to `proxy`.
    auto transport = HttpPushTransport::with_settings(local_settings(true));
    const auto status = transport->post(request_to(url()));
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(status, 201);
    EXPECT_EQ(proxy.connections(), 0u);
    EXPECT_EQ(service.request_count(), 1u);
}

TEST(HttpTransportSettings, TheDefaultsAreThoseOfThePushServices) {
    // Pins the defaults, because code that builds its own settings, as start-up does, inherits
    // whatever it leaves unset.
    const TransportSettings settings;
    EXPECT_EQ(settings.timeout, 10s);
    EXPECT_FALSE(settings.allow_private);
    EXPECT_EQ(settings.schemes, std::vector<std::string>{"https"});
}

}  // namespace
}  // namespace push
