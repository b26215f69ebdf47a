#pragma once
// A scripted browser's side of Web Push for whole-program tests and tools: the keys a browser's
// push subscription carries, made with OpenSSL (a fresh P-256 key pair's public point and a
// random auth secret), in the text a browser's subscription gives them (base64url without
// padding), and the form the notifications page script posts. Nothing here uses the server's
// code, so that a fault in its key handling cannot hide behind a shared helper. Test code only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

struct BrowserPushKeys {
    std::string p256dh;  // 87 characters: an uncompressed point on P-256
    std::string auth;    // 22 characters: 16 bytes
    bool operator==(const BrowserPushKeys&) const = default;
};

// A fresh browser's keys, or what OpenSSL failed at.
std::expected<BrowserPushKeys, std::string> new_browser_keys();
// The keys with the point moved off the curve (still 65 bytes beginning with 0x04), which a
// server must refuse.
BrowserPushKeys off_curve(const BrowserPushKeys& keys);

// Base64url without padding (RFC 4648).
std::string base64url_text(std::span<const std::uint8_t> bytes);
// A form value as URLSearchParams writes it.
std::string form_value(std::string_view text);
// What the page script posts to /notifications/subscribe.
std::string subscribe_form(std::string_view csrf, std::string_view endpoint, const BrowserPushKeys& keys);

}  // namespace testing_support
