#pragma once
// Start-up of push notifications, run once when the website is configured: loads the
// subscription store and the VAPID key (creating the key on the first start), builds the
// endpoint policy and the transport, and starts the friend notifier's worker.
//
// Console lines: "{n} push subscriptions loaded from {path}", "VAPID key created in {path}" or
// "VAPID key loaded from {path}" on standard output, and with a push test endpoint the warning
// "push messages may also go to {prefix} (testing only)" on standard error.

#include <expected>
#include <filesystem>
#include <memory>

#include "args.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "io_error.hpp"
#include "push/push_feature.hpp"
#include "push/sender.hpp"

class Metrics;

namespace push {

inline constexpr std::string_view kPushSubscriptionsFileName = "push-subscriptions.txt";
inline constexpr std::string_view kVapidKeyFileName = "vapid-key.txt";

// The push transport's settings for the policy: https (and a test prefix's scheme), public
// addresses only, except for the requests under a test prefix.
TransportSettings transport_settings(const EndpointPolicy& policy);

// Any failure is an I/O error whose text is the store's, the key's or the thread's message.
// Deliveries are counted in `metrics` when given.
std::expected<PushFeature, IoError> start_push(const std::filesystem::path& accounts, const WebArgs& web,
                                               std::shared_ptr<const WallClock> wall_clock, const OutputLock& output,
                                               std::shared_ptr<Metrics> metrics = nullptr);

}  // namespace push
