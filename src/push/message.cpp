/*
 * Builds the notification's JSON by hand from a fixed template, passing each value through the
 * escaper first.
 */
#include "push/message.hpp"

#include <fmt/format.h>

namespace push {

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || c == '&' || c == '<' || c == '>') {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string PushMessage::payload() const {
    return fmt::format(R"({{"title":"{}","body":"{}","url":"{}","tag":"{}"}})", json_escape(title), json_escape(body),
                       json_escape(url), json_escape(tag.value_or("valdrome")));
}

}  // namespace push
