#pragma once
// A push endpoint URL parsed once, by libcurl's URL parser, so that the policy that judges the
// endpoint, the VAPID audience and the connection that carries the message all see the same
// scheme, host and port: no two parsers can disagree about where a message goes.
//
// Copies share the parsed handle, which nothing changes after parsing; an Endpoint may be read
// from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct Curl_URL CURLU;

namespace push {

class Endpoint {
public:
    // The endpoint when the text is 1 to 1024 visible ASCII bytes (0x21 to 0x7E) without a
    // backslash, and libcurl reads it as a URL with a scheme and a host; nullopt otherwise.
    static std::optional<Endpoint> parse(std::string_view text);

    const std::string& text() const { return text_; }
    const std::string& scheme() const { return scheme_; }  // lower case
    const std::string& host() const { return host_; }      // as libcurl decoded it
    // The port when the URL names one, even its scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // Whether the URL carries user information (a user, a password or login options), even
    // empty ones.
    bool has_user_info() const { return user_info_; }
    // Whether the text is exactly "{scheme}://{host}" followed by "/", "?", "#" or nothing: no
    // user information, no port, no percent-encoding or odd slashes in front of the path.
    bool is_plain_authority() const;
    // "{scheme}://{host}", with ":{port}" when the port is not the scheme's default.
    std::string origin() const;

    // The parsed URL, for the transport (libcurl only reads it).
    CURLU* handle() const { return handle_.get(); }

private:
    std::shared_ptr<CURLU> handle_;
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool user_info_ = false;
};

}  // namespace push
