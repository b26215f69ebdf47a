// Talks to a local push service on 127.0.0.1 (an ephemeral port).

#include "push/start_push.hpp"

#include <gtest/gtest.h>

#include "testing/local_push_service.hpp"
#include "testing/push_browser.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_file.hpp"

namespace push {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::kBrowserAuth;
using testing_support::kBrowserPublic;

// Each test has a fresh directory. The accounts file is never written: its path merely tells
// start-up where the default store and key files belong.
class StartPush : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    fs::path accounts = dir / "accounts.txt";
    WebArgs web = [] {
        WebArgs args;
        args.origin = "https://valdrome.example";
        return args;
    }();
};

TEST_F(StartPush, CreatesTheKeyBesideTheAccountsAndLoadsItNextTime) {
    std::string public_key;
    {
        // The inner scope ends this feature before the second start, as a restart would, so the
        // file is the only way the key can carry over.
        auto feature = start_push(accounts, web, std::make_shared<SystemWallClock>(), make_output_lock());
        ASSERT_TRUE(feature) << feature.error().text;
        EXPECT_TRUE(fs::exists(dir / "vapid-key.txt"));
        // 65 bytes of public key in base64url without padding: 21 groups of three bytes give 84
        // characters and the two bytes left over give 3, so 87.
        EXPECT_EQ(feature->vapid_public_key.size(), 87u);
        EXPECT_FALSE(feature->policy.has_test_prefix());
        EXPECT_TRUE(feature->policy.allows("https://fcm.googleapis.com/fcm/send/x"));
        public_key = feature->vapid_public_key;
    }
    auto again = start_push(accounts, web, std::make_shared<SystemWallClock>(), make_output_lock());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->vapid_public_key, public_key);
}

// A test prefix opens private addresses to the requests under it alone: a push service's name
// that resolves to loopback (through /etc/hosts, say) is refused as without one, and so is a
// request that would reuse the test service's connection for another URL.
TEST(PushTransportSettings, PrivateAddressesOnlyUnderTheTestPrefix) {
    testing_support::LocalPushService service;
    const EndpointPolicy policy = EndpointPolicy{}.with_test_prefix(service.prefix());
    TransportSettings settings = transport_settings(policy);
    EXPECT_FALSE(settings.allow_private);
    // The second scheme comes from the test prefix, which is plain http; without it the local
    // service could not be spoken to at all.
    EXPECT_EQ(settings.schemes, (std::vector<std::string>{"https", "http"}));
    // Plays the part of a hosts file that sends a push service's name to loopback, on the port
    // where the test service listens.
    settings.resolve = {fmt::format("fcm.googleapis.com:{}:127.0.0.1", service.port())};
    auto transport = HttpPushTransport::with_settings(settings);
    const auto to = [](const std::string& url) {
        PushRequest request;
        request.url = *Endpoint::parse(url);
        request.body = {1};
        return request;
    };
    EXPECT_EQ(transport->post(to(service.prefix() + "a")), 201);
    EXPECT_EQ(service.connections(), 1u);
    // Same host and port, but outside the `/push/` prefix. libcurl would by itself reuse the open
    // connection here and skip the address check, so the refusal shows that a fresh connection was
    // demanded.
    const std::string other = fmt::format("http://127.0.0.1:{}/other", service.port());
    EXPECT_EQ(transport->post(to(other)), std::unexpected(std::string("no public address for 127.0.0.1")));
    // The path looks like the test prefix's, but the host differs, and the prefix is matched
    // against the whole URL.
    const std::string named = fmt::format("http://fcm.googleapis.com:{}/push/x", service.port());
    EXPECT_EQ(transport->post(to(named)), std::unexpected(std::string("no public address for fcm.googleapis.com")));
    // Still the one request from the start: neither refused URL got through, not even over the
    // connection that was already open.
    EXPECT_EQ(service.request_count(), 1u);
    // The test service is still reached afterwards.
    EXPECT_EQ(transport->post(to(service.prefix() + "b")), 201);
    EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(StartPush, StoreAndKeyErrorsEndStartUp) {
    // The store is opened before the key is touched, so this error is reported first, with the
    // path and line of the bad entry.
    testing_support::write_text_file(dir / "push-subscriptions.txt", "bogus\n");
    auto feature = start_push(accounts, web, std::make_shared<SystemWallClock>(), make_output_lock());
    ASSERT_FALSE(feature);
    EXPECT_EQ(feature.error().text, fmt::format("push subscription store error: {}: line 1: expected 'sub' or 'off' line",
                                                (dir / "push-subscriptions.txt").string()));
    // With the bad store out of the way, start-up gets as far as the key, now read from the path
    // set in `web` and not from the default place.
    fs::remove(dir / "push-subscriptions.txt");
    web.vapid_key = dir / "key.txt";
    testing_support::write_text_file(dir / "key.txt", "not=base64\n");
    feature = start_push(accounts, web, std::make_shared<SystemWallClock>(), make_output_lock());
    ASSERT_FALSE(feature);
    EXPECT_EQ(feature.error().text, fmt::format("{}: not base64url", (dir / "key.txt").string()));
}

// Runs the whole chain with real parts: store, policy, sealing, signing, worker and transport,
// down to what a browser would decrypt.
TEST_F(StartPush, WithATestEndpointATestReachesTheLocalPushService) {
    testing_support::LocalPushService service;
    web.push_test_endpoint = service.prefix();
    web.push_subscriptions = dir / "subs.txt";
    auto feature = start_push(accounts, web, std::make_shared<SystemWallClock>(), make_output_lock());
    ASSERT_TRUE(feature) << feature.error().text;
    const std::string endpoint = service.prefix() + "browser-1";
    ASSERT_TRUE(feature->policy.allows(endpoint));
    // The subscription is added to the store after start-up, and the running notifier must find it
    // there for the same user.
    ASSERT_TRUE(feature->store->add(UserId{9}, *Subscription::parse_stored(endpoint, kBrowserPublic, kBrowserAuth)));
    EXPECT_EQ(feature->notifier->send_test(UserId{9}), TestOutcome::TestSent);
    // Delivery happens on the notifier's worker, so `TestSent` doesn't mean the service has the
    // request yet. Reading `requests()` without this wait could find it empty.
    ASSERT_TRUE(service.wait_for_requests(1, 20s));
    const auto request = service.requests().at(0);
    EXPECT_EQ(request.target, "/push/browser-1");
    EXPECT_EQ(request.headers.at("ttl"), "60");
    EXPECT_EQ(request.headers.at("topic"), "test");
    // The key announced in the authorization has to be the one the feature hands out, because a
    // push service compares it with the key the browser subscribed with.
    EXPECT_TRUE(request.headers.at("authorization").ends_with(", k=" + feature->vapid_public_key));
    EXPECT_EQ(testing_support::open_for_browser(request.body),
              test_message().payload());
}

}  // namespace
}  // namespace push
