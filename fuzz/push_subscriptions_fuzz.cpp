// The push-subscription file: opening the store on any file fails with a message or loads at
// most one subscription a line. The file it writes for a change opens again to the same
// subscriptions and choices, with the change in it.
//
// Input: one byte choosing the user and the change, then the file.

#include <cstdint>

#include "fuzz_support.hpp"
#include "private_file.hpp"
#include "push/base64url.hpp"
#include "push/subscriptions.hpp"

namespace {

// The published test vector's browser key and secret, on an endpoint of the byte's own.
push::Subscription browser(std::uint8_t which) {
    auto subscription = push::Subscription::parse_stored(
        fmt::format("https://fcm.googleapis.com/fcm/send/fuzz-{}", which),
        "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4", "BTBZMqHH6r4Tts7J_aSIgg");
    if (!subscription) {
        fuzz::fail("the test subscription does not parse");
    }
    return *subscription;
}

// Each user's subscriptions and choice, as the store answers.
bool same_answers(const push::MemoryPushStore& a, const push::MemoryPushStore& b, const push::PushMap& users) {
    for (const auto& [user, push] : users) {
        if (a.subscriptions(user) != b.subscriptions(user) || a.enabled(user) != b.enabled(user)) {
            return false;
        }
    }
    return a.len() == b.len();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    fuzz::Reader input(data, size);
    const std::uint8_t choice = input.byte();
    const auto bytes = input.rest();
    const auto path = scratch.file("push-subscriptions.txt", bytes);

    auto store = push::MemoryPushStore::open(path);
    if (!store) {
        fuzz::check(!store.error().message.empty(), "a load failure without a message");
        return 0;
    }
    fuzz::check((*store)->len() <= split_lines(fuzz::as_text(bytes)).size(), "more subscriptions than lines");
    auto users = push::parse_push_file(fuzz::as_text(bytes));
    fuzz::check(users.has_value(), "the store opened a file that does not parse");

    const UserId user{std::uint32_t{1} + (choice & 7u)};
    const auto subscription = browser(choice);
    switch (choice >> 6) {
        case 0:
            fuzz::check((*store)->add(user, subscription).has_value(), "adding a browser failed");
            fuzz::check(!(*store)->subscriptions(user).empty() && (*store)->subscriptions(user).back() == subscription,
                        "the browser added is not the newest");
            break;
        case 1:
            fuzz::check((*store)->set_enabled(user, (choice & 8) != 0).has_value(), "the choice failed");
            break;
        case 2:
            fuzz::check((*store)->remove_all(user).has_value(), "forgetting the browsers failed");
            fuzz::check((*store)->subscriptions(user).empty(), "a browser outlived forgetting");
            break;
        default: {
            const auto had = (*store)->subscriptions(user);
            const auto removed = (*store)->remove(user, had.empty() ? subscription.endpoint : had.front().endpoint);
            fuzz::check(removed.has_value() && *removed == !had.empty(), "removing a browser failed");
            break;
        }
    }
    (*users)[user];  // the changed user is compared too

    auto reopened = push::MemoryPushStore::open(path);
    fuzz::check(reopened.has_value(), "the store cannot open the file it wrote");
    fuzz::check(same_answers(**store, **reopened, *users), "the saved file answers differently");
    return 0;
}
