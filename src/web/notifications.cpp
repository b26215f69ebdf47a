/*
 * Builds the notifications page and handles its forms. Each handler first asks feature_for for the
 * push feature, which also proves that a user is logged in, and then acts on that user's entries
 * in the store or notifier. The subscribe and unsubscribe handlers answer with bare status codes
 * and short texts; the others redirect back to the page with a short code in the query. The page
 * turns that code into a message from a fixed table, so text from the address never reaches the
 * HTML.
 */
#include "web/notifications.hpp"

#include <array>

#include <fmt/format.h>

#include "console.hpp"
#include "web/html.hpp"
#include "web/site.hpp"

namespace web::notifications {
namespace {

constexpr std::string_view kPagePath = "/notifications";
constexpr std::string_view kNoPush = "no push\n";
constexpr std::string_view kNotSupported = "This browser's push service is not supported.\n";
constexpr std::string_view kNotSaved = "Not saved.\n";

struct Notice {
    std::string_view code;
    bool good;
    std::string_view text;
};

// The codes must match those given to back_to_page here and those push::notice_code returns; a
// code without an entry shows no message.
constexpr std::array<Notice, 8> kNotices{{
    {"on", true, "Notifications are on."},
    {"off", true, "Notifications are off. Your devices stay registered."},
    {"forgotten", true, "All devices removed."},
    {"test-sent", true, "Test notification sent. It should arrive within a few seconds."},
    {"test-none", false, "No device is registered yet. Turn notifications on for this device first."},
    {"test-soon", false, "One test at a time. Wait half a minute."},
    {"test-busy", false, "The server is busy. Try again in a moment."},
    {"error", false, "Something went wrong. Try again later."},
}};

// An absent or unknown code gives an empty string, which simply leaves a gap in the page.
std::string notice_for(const std::optional<std::string>& code) {
    if (!code) {
        return "";
    }
    for (const Notice& entry : kNotices) {
        if (entry.code == *code) {
            return notice(entry.good, entry.text);
        }
    }
    return "";
}

// Answering a form with 303 makes the browser load the page by GET, so a reload does not send the
// form again. The code "on" leads to "/notifications?m=on", an empty one to the plain page.
Response back_to_page(std::string_view code = "") {
    return Response::see_other(code.empty() ? std::string(kPagePath) : fmt::format("{}?m={}", kPagePath, code));
}

void log_store_error(const push::PushStoreError& error) { write_stderr(fmt::format("[web] {}\n", error)); }

// The push feature for a logged-in visit; null when either is missing.
const push::PushFeature* feature_for(const Site& site, const Visit& visit) {
    // A non-null result means visit.user is set as well, which is why the handlers read the user
    // id without another check.
    const auto& push = site.services().push;
    return push && visit.user ? &*push : nullptr;
}

// Only `confirm` is escaped here. `action`, `hidden`, `button_class` and `label` go into the
// markup as they are, so they must be fixed text or finished HTML.
std::string inline_form(std::string_view action, std::string_view token, std::string_view hidden,
                        std::string_view button_class, std::string_view label, std::string_view confirm = {}) {
    const std::string asks = confirm.empty() ? std::string() : fmt::format(" data-confirm=\"{}\"", esc(confirm));
    return fmt::format(
        "<form class=\"inline\" method=\"post\" action=\"{}\"{}>{}{}<button type=\"submit\" class=\"{}\">{}"
        "</button></form>",
        action, asks, csrf_field(token), hidden, button_class, label);
}

constexpr std::string_view kHowToRegister =
    "To register this device, press \u201cNotify me on this device\u201d above and allow notifications.";

std::string settings_card(bool enabled, std::string_view token) {
    const std::string status =
        enabled ? "<span class=\"status online\">On</span>" : "<span class=\"status\">Off</span>";
    // The form carries the state to switch to, not the present one: while notifications are on, it
    // sends "off".
    const std::string hidden =
        fmt::format("<input type=\"hidden\" name=\"enabled\" value=\"{}\">", enabled ? "off" : "on");
    return fmt::format(
        "<section class=\"card\"><h2>Friend started playing {}</h2>"
        "<p>Get a notification when one of your friends signs in to Valdrome City. One per session: a quick "
        "reconnect does not count.</p>{}</section>",
        status,
        inline_form("/notifications/settings", token, hidden, "secondary",
                    enabled ? "Turn off for all devices" : "Turn on"));
}

// The server cannot tell whether this very browser is registered, so both buttons start hidden and
// the status text is a placeholder. The key and token are put in data attributes for a script on
// the page, and are escaped for that place.
std::string this_device_card(std::string_view key, std::string_view token) {
    return fmt::format(
        "<section class=\"card\" id=\"push\" data-key=\"{}\" data-csrf=\"{}\"><h2>This device</h2>"
        "<p id=\"push-status\" aria-live=\"polite\">Checking this browser\u2026</p>"
        "<div class=\"actions\"><button type=\"button\" id=\"push-on\" hidden>Notify me on this device</button>"
        "<button type=\"button\" id=\"push-off\" class=\"secondary\" hidden>Stop on this device</button></div>"
        "</section>",
        esc(key), esc(token));
}

// With no device, neither a test nor removing can do anything: the card says how to register
// this one instead.
std::string all_devices_card(std::size_t devices, std::string_view token) {
    if (devices == 0) {
        return fmt::format("<section class=\"card\"><h2>All devices</h2><p>{}</p><p class=\"hint\">{}</p></section>",
                           device_count_text(0), kHowToRegister);
    }
    return fmt::format(
        "<section class=\"card\"><h2>All devices</h2><p>{}</p><div class=\"actions\">{}{}</div></section>",
        device_count_text(devices), inline_form("/notifications/test", token, "", "secondary", "Send a test"),
        inline_form("/notifications/forget", token, "", "danger", "Remove all devices",
                    "Remove every device? None of them gets notifications until it is turned on again."));
}

constexpr std::string_view kAppleCard =
    "<section class=\"card\"><h2>iPhone and iPad</h2><p>Safari sends notifications only to web apps on the Home "
    "Screen (iOS 16.4 or later). Tap <b>Share</b>, then <b>Add to Home Screen</b>, open Cindral Valdrome Online "
    "from the Home Screen, log in, and turn notifications on here.</p></section>";

}  // namespace

std::string device_count_text(std::size_t count) {
    if (count == 0) {
        return "No devices registered.";
    }
    if (count == 1) {
        return "1 device registered.";
    }
    return fmt::format("{} devices registered.", count);
}

// Without a login the visitor is sent to the login page. Without the push feature the page still
// answers 200 and says so, since the address itself is valid.
Response page(Site& site, const Visit& visit, const std::optional<std::string>& code) {
    if (!visit.user) {
        return Response::see_other("/login");
    }
    const auto& push = site.services().push;
    if (!push) {
        return site.render(visit, 200, "Notifications", Nav::Notifications,
                           "<h1>Notifications</h1><section class=\"card\"><p>This server does not send "
                           "notifications.</p></section>");
    }
    const UserId user = visit.user->id;
    const std::string token = site.csrf_token(visit);
    const std::string main = fmt::format(
        "<h1>Notifications</h1>{}{}{}{}{}", notice_for(code), settings_card(push->store->enabled(user), token),
        this_device_card(push->vapid_public_key, token),
        all_devices_card(push->store->subscriptions(user).size(), token), kAppleCard);
    return site.render(visit, 200, "Notifications", Nav::Notifications, main);
}

Response subscribe(Site& site, Visit& visit, const Form& form) {
    const push::PushFeature* push = feature_for(site, visit);
    if (push == nullptr) {
        return Response::text(404, kNoPush);
    }
    const UserId user = visit.user->id;
    const std::string_view endpoint = form.get("endpoint").value_or("");
    // Starts out as a refusal, so an endpoint the policy does not allow is never parsed and ends
    // in the same branch as a malformed subscription.
    std::expected<push::Subscription, push::SubscriptionError> subscription =
        std::unexpected(push::SubscriptionError::UnknownEndpoint);
    if (push->policy.allows(endpoint)) {
        subscription =
            push::Subscription::parse_stored(endpoint, form.get("p256dh").value_or(""), form.get("auth").value_or(""));
    }
    if (!subscription) {
        // The exact reason goes only to the log; the browser gets one general text for every
        // refusal.
        write_stderr(fmt::format("[web] push subscription refused for user {}: {}\n", user, subscription.error()));
        return Response::text(422, kNotSupported);
    }
    if (auto added = push->store->add(user, *subscription); !added) {
        log_store_error(added.error());
        return Response::text(500, kNotSaved);
    }
    // Logs the host alone, because a full push endpoint identifies one device.
    write_stderr(fmt::format("[web] user {} subscribed via {}\n", user, subscription->host()));
    return Response(204);
}

Response unsubscribe(Site& site, Visit& visit, const Form& form) {
    const push::PushFeature* push = feature_for(site, visit);
    if (push == nullptr) {
        return Response::text(404, kNoPush);
    }
    // A missing endpoint field is passed on as an empty string, so the store decides what that
    // means. Only a store error leads to 500.
    if (auto removed = push->store->remove(visit.user->id, form.get("endpoint").value_or("")); !removed) {
        log_store_error(removed.error());
        return Response::text(500, kNotSaved);
    }
    return Response(204);
}

Response settings(Site& site, Visit& visit, const Form& form) {
    const push::PushFeature* push = feature_for(site, visit);
    if (push == nullptr) {
        return back_to_page();
    }
    const auto enabled = form.get("enabled");
    // A missing field differs from both words, so it lands here like any other value and changes
    // nothing; the page comes back without a message.
    if (enabled != "on" && enabled != "off") {
        return back_to_page();
    }
    const bool on = enabled == "on";
    // Only the user's switch is set here; the devices stay registered, as the "off" message
    // promises.
    if (auto set = push->store->set_enabled(visit.user->id, on); !set) {
        log_store_error(set.error());
        return back_to_page("error");
    }
    return back_to_page(on ? "on" : "off");
}

Response test(Site& site, Visit& visit, const Form&) {
    const push::PushFeature* push = feature_for(site, visit);
    if (push == nullptr) {
        return back_to_page();
    }
    // Each outcome of the test, refusals included, becomes a code for the table above, so this
    // handler needs no error branch.
    return back_to_page(push::notice_code(push->notifier->send_test(visit.user->id)));
}

Response forget(Site& site, Visit& visit, const Form&) {
    const push::PushFeature* push = feature_for(site, visit);
    if (push == nullptr) {
        return back_to_page();
    }
    // Applies to all devices of this user, so unlike unsubscribe it needs no endpoint from the
    // form.
    if (auto removed = push->store->remove_all(visit.user->id); !removed) {
        log_store_error(removed.error());
        return back_to_page("error");
    }
    return back_to_page("forgotten");
}

}  // namespace web::notifications
