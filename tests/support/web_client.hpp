#pragma once
// A scripted browser's HTTPS for whole-program tests and tools written in C++: requests to the
// website on one server address under the site's name, from a chosen source address, over TLS
// 1.3 trusting only the test certificate; cookies are the caller's, sent as given. Test code only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net.hpp"

typedef void CURL;
struct curl_slist;

namespace testing_support {

// The name the test certificate is made for and the requests carry.
inline constexpr std::string_view kWebHost = "valdrome.test";

struct WebAnswer {
    bool answered = false;  // a whole response came back
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // The value a set-cookie of this response gives the cookie ("" when it clears it).
    std::optional<std::string> cookie(std::string_view name) const;
};

class WebClient {
public:
    // Call once before threads make clients.
    static void global_init();

    WebClient(IpAddress server, IpAddress from, const std::filesystem::path& ca);
    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // A GET, or with a form a POST as the site's own pages send it (its type and Origin). The
    // connection is kept for the next request.
    WebAnswer request(std::string_view path, const std::string& cookies, const std::optional<std::string>& form);

private:
    CURL* curl_;
    curl_slist* resolve_;
    std::string from_;
    std::string ca_;
};

// The CSRF token of the page's form, "" when it has none.
std::string csrf_of(const std::string& html);
// The recovery code a code page shows ("ABCD-EFGH-..."), if any.
std::optional<std::string> recovery_code_of(const std::string& html);

// What the website's files hold, worked out here and not by the server's code: the BLAKE2s
// digest (64 lower-case hex digits) of a session cookie's 32 token bytes, and of a shown
// recovery code's 20 symbols.
std::string session_digest(std::string_view token_hex);
std::string code_digest(std::string_view shown);

}  // namespace testing_support
