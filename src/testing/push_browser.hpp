#pragma once
// The browser of RFC 8291's appendix A as a test subscriber: its key pair and auth secret, and
// opening what was sealed for it. Test code only.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "push/base64url.hpp"
#include "push/encryption.hpp"

namespace testing_support {

inline constexpr std::string_view kBrowserPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
inline constexpr std::string_view kBrowserPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
inline constexpr std::string_view kBrowserAuth = "BTBZMqHH6r4Tts7J_aSIgg";

inline push::Scalar browser_private_key() {
    const auto bytes = *push::base64url_decode(kBrowserPrivate);
    return push::Scalar(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

inline std::array<std::uint8_t, 16> browser_auth() {
    const auto bytes = *push::base64url_decode(kBrowserAuth);
    std::array<std::uint8_t, 16> auth{};
    std::copy_n(bytes.begin(), 16, auth.begin());
    return auth;
}

// The payload of a body sealed for this browser, or the reason in parentheses.
inline std::string open_for_browser(std::span<const std::uint8_t> body) {
    const auto plain = push::decrypt_message(body, browser_private_key(), browser_auth());
    return plain ? *plain : "(" + plain.error() + ")";
}

inline std::string open_for_browser(std::string_view body) {
    return open_for_browser(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace testing_support
