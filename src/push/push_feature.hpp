#pragma once
// What the website needs of push notifications: the store the notifications pages change, the
// VAPID public key the page script subscribes with, the policy a subscription must pass, and
// the notifier that sends tests. The friend service takes the same notifier as its presence
// observer. Absent when notifications are not configured.

#include <memory>
#include <string>

#include "push/notifier.hpp"
#include "push/subscriptions.hpp"

namespace push {

struct PushFeature {
    std::shared_ptr<PushStore> store;
    std::string vapid_public_key;  // base64url, 87 characters
    EndpointPolicy policy;
    std::shared_ptr<FriendNotifier> notifier;
};

}  // namespace push
