#pragma once
// One notification and the JSON payload the service worker reads from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace push {

// The text escaped for a JSON string literal: '"' and '\' get a backslash; characters below
// U+0020 and "&", "<", ">" become "\u" and four lower-case hex digits; the rest (UTF-8 too)
// is copied.
std::string json_escape(std::string_view text);

struct PushMessage {
    std::string title;
    std::string body;
    std::string url;
    std::optional<std::string> tag;
    std::chrono::seconds ttl{0};  // how long the push service may hold it

    // {"title":"…","body":"…","url":"…","tag":"…"} with every value escaped, no white space; a
    // missing tag reads "valdrome".
    std::string payload() const;

    bool operator==(const PushMessage&) const = default;
};

}  // namespace push
