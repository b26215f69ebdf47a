/*
 * Checks the bytes of a URL text, has libcurl parse it once, and copies the scheme, host, port and
 * presence of user information out of the parsed handle. The later questions, whether the
 * authority is plain and what the origin is, are answered from these copies and the original text,
 * not from the handle.
 */
#include "push/endpoint.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace push {

namespace {

constexpr std::size_t kMaxEndpointBytes = 1024;

// libcurl allocates each part it hands out and the caller must free it; curl_free accepts null, so
// the early return in url_part needs no special case.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
    CurlText value;
    if (curl_url_get(handle, part, &value.text, flags) != CURLUE_OK || value.text == nullptr) {
        return std::nullopt;
    }
    return std::string(value.text);
}

bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    // libcurl reads a backslash as a plain character in places where browsers read a slash.
    if (text.empty() || text.size() > kMaxEndpointBytes || !visible_ascii(text) ||
        text.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.text_ = std::string(text);
    // The deleter runs even for a null pointer, which curl_url_cleanup accepts.
    endpoint.handle_ = std::shared_ptr<CURLU>(curl_url(), curl_url_cleanup);
    if (!endpoint.handle_ || curl_url_set(endpoint.handle_.get(), CURLUPART_URL, endpoint.text_.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CURLU* handle = endpoint.handle_.get();
    auto scheme = url_part(handle, CURLUPART_SCHEME);
    auto host = url_part(handle, CURLUPART_HOST);
    if (!scheme || !host || host->empty()) {
        return std::nullopt;
    }
    endpoint.scheme_ = std::move(*scheme);
    endpoint.host_ = std::move(*host);
    // Without the default-port flag libcurl reports an error for a URL that names no port, so
    // port_ stays empty.
    if (auto port = url_part(handle, CURLUPART_PORT)) {
        std::uint16_t number = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        // The whole text must be a number that fits 16 bits: 65536 is out of range.
        if (error != std::errc{} || end != port->data() + port->size()) {
            return std::nullopt;
        }
        endpoint.port_ = number;
    }
    endpoint.user_info_ = url_part(handle, CURLUPART_USER).has_value() ||
                          url_part(handle, CURLUPART_PASSWORD).has_value() ||
                          url_part(handle, CURLUPART_OPTIONS).has_value();
    return endpoint;
}

bool Endpoint::is_plain_authority() const {
    const std::string front = scheme_ + "://" + host_;
    if (user_info_ || port_ || !std::string_view(text_).starts_with(front)) {
        return false;
    }
    if (text_.size() == front.size()) {
        return true;
    }
    const char next = text_[front.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string Endpoint::origin() const {
    std::string origin = scheme_ + "://" + host_;
    // With https, 443 is left out and 8443 is appended.
    if (port_ && *port_ != default_port(scheme_)) {
        origin += ":" + std::to_string(*port_);
    }
    return origin;
}

}  // namespace push
