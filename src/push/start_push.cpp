/*
 * Builds the push feature in an order where each step needs the one before: the subscription
 * store, the VAPID key, the endpoint policy, then the sender and transport that the notifier takes
 * over. The first failure ends start-up with an I/O error, and the notifier is spawned last, so a
 * bad store or key file is reported before it exists. One policy feeds the sender, the transport
 * settings and the returned feature, which keeps their ideas of a permitted endpoint in step.
 */
#include "push/start_push.hpp"

#include <system_error>

#include <fmt/format.h>

#include "push/sender.hpp"
#include "push/vapid.hpp"
#include "random.hpp"

namespace push {

namespace {

IoError startup_error(std::string text) { return IoError{IoKind::Other, std::move(text)}; }

}  // namespace

TransportSettings transport_settings(const EndpointPolicy& policy) {
    TransportSettings settings;
    // A local test push service lives on a private address, usually loopback; only the
    // requests to it may go there, never one to a push service's name that resolves there.
    settings.private_prefixes = policy.test_prefixes();
    settings.schemes = policy.schemes();
    return settings;
}

std::expected<PushFeature, IoError> start_push(const std::filesystem::path& accounts, const WebArgs& web,
                                               std::shared_ptr<const WallClock> wall_clock, const OutputLock& output, std::shared_ptr<Metrics> metrics) {
    const auto store_path = web.push_subscriptions.value_or(beside_accounts(accounts, kPushSubscriptionsFileName));
    auto store = MemoryPushStore::open(store_path);
    if (!store) {
        return std::unexpected(startup_error(store.error().to_string()));
    }
    write_stdout(fmt::format("{} push subscriptions loaded from {}\n", (*store)->len(), store_path.string()));

    const auto key_path = web.vapid_key.value_or(beside_accounts(accounts, kVapidKeyFileName));
    std::error_code ignored;
    // Asked before loading, because `load_or_create` leaves a file there in both cases. The answer
    // only picks the wording of the console line; an error while asking counts as "not there".
    const bool existed = std::filesystem::exists(key_path, ignored);
    OsEntropy entropy;
    auto key = VapidKey::load_or_create(key_path, entropy);
    if (!key) {
        return std::unexpected(startup_error(key.error()));
    }
    write_stdout(fmt::format("VAPID key {} {}\n", existed ? "loaded from" : "created in", key_path.string()));
    auto vapid = std::make_shared<const VapidKey>(std::move(*key));

    EndpointPolicy policy;
    if (web.push_test_endpoint) {
        print_warning(fmt::format("push messages may also go to {} (testing only)", *web.push_test_endpoint));
        policy = policy.with_test_prefix(*web.push_test_endpoint);
    }
    // The sender gets a copy of the policy, since the transport settings and the result below
    // still need it.
    PushSender sender(web.origin, policy, vapid, wall_clock);
    auto notifier = FriendNotifier::spawn(*store, prefixed_logger(output, "[push] "), std::move(sender),
                                          HttpPushTransport::with_settings(transport_settings(policy)), std::make_unique<SystemClock>(),
                                          std::move(metrics));
    if (!notifier) {
        return std::unexpected(startup_error(notifier.error()));
    }
    // The result holds the same store and public key that the notifier and sender use, so
    // subscriptions added through it are the ones messages go to.
    return PushFeature{
        .store = *store,
        .vapid_public_key = vapid->public_key(),
        .policy = std::move(policy),
        .notifier = std::move(*notifier),
    };
}

}  // namespace push
