/*
 * Sends HTTPS requests through libcurl and picks cookies, form tokens and recovery codes out of
 * the answers. WebClient::request points curl's callbacks at a WebAnswer of its own, on_body and
 * on_header fill it while the transfer runs, and the caller then queries it. The last functions
 * work on page text and on values taken from answers, and turn a token or a code into its BLAKE2s
 * digest.
 */
#include "support/web_client.hpp"

#include <curl/curl.h>

#include <blake2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <regex>

#include <fmt/format.h>

namespace testing_support {
namespace {

// Called once per chunk of the body; returning another number than was given makes curl abort the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* answer) {
    static_cast<WebAnswer*>(answer)->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* answer) {
    std::string_view line(data, size * count);
    const auto colon = line.find(':');
    // A status line or the closing blank line has no colon and is passed over. "Set-Cookie: a=b;
    // Path=/" becomes "set-cookie" and "a=b; Path=/"; repeated headers stay separate entries.
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::ranges::transform(name, name.begin(),
                               [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        static_cast<WebAnswer*>(answer)->headers.emplace_back(std::move(name), std::string(value));
    }
    return size * count;
}

std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::string blake2s_hex(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 32> digest{};
    blake2s(digest.data(), data, nullptr, digest.size(), size, 0);
    return hex_of(digest);
}

}  // namespace

std::optional<std::string> WebAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> WebAnswer::cookie(std::string_view name) const {
    const std::string start = std::string(name) + "=";
    for (const auto& [key, value] : headers) {
        if (key == "set-cookie" && value.starts_with(start)) {
            // For "id=abc; Path=/" and the name "id" this is substr(3, 6 - 3), "abc". Without a
            // semicolon the count is huge and substr stops at the end.
            return value.substr(start.size(), value.find(';') - start.size());
        }
    }
    return std::nullopt;
}

void WebClient::global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// The resolve entry sends the site's name to the given server without DNS, and "host!" makes curl
// read the source as an address, not an interface name.
WebClient::WebClient(IpAddress server, IpAddress from, const std::filesystem::path& ca)
    : curl_(curl_easy_init()),
      resolve_(curl_slist_append(nullptr, fmt::format("{}:443:{}", kWebHost, server).c_str())),
      from_(fmt::format("host!{}", from)),
      ca_(ca.string()) {}

WebClient::~WebClient() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolve_);
}

WebAnswer WebClient::request(std::string_view path, const std::string& cookies, const std::optional<std::string>& form) {
    WebAnswer answer;
    // Reset drops the options of the last request, such as a form that would turn a GET into a
    // POST, but keeps live connections. Redirects are not followed, so callers see a 303 itself.
    curl_easy_reset(curl_);
    const std::string url = fmt::format("https://{}{}", kWebHost, path);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_INTERFACE, from_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer);
    curl_slist* headers = nullptr;
    if (!cookies.empty()) {
        headers = curl_slist_append(headers, fmt::format("Cookie: {}", cookies).c_str());
    }
    if (form) {
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
        headers = curl_slist_append(headers, fmt::format("Origin: https://{}", kWebHost).c_str());
        // Curl does not copy the form; it is the caller's and outlives the transfer.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    const CURLcode done = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    // Any HTTP status counts as answered; on a failed transfer status stays 0, though part of the
    // body may be there.
    if (done == CURLE_OK) {
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.answered = true;
    }
    return answer;
}

std::string csrf_of(const std::string& html) {
    static const std::regex pattern(R"re(name="csrf" value="([0-9a-f]{64})")re");
    std::smatch match;
    return std::regex_search(html, match, pattern) ? match[1].str() : "";
}

std::optional<std::string> recovery_code_of(const std::string& html) {
    static const std::regex pattern(R"re(<p class="recovery-code">([0-9A-Z-]{24})</p>)re");
    std::smatch match;
    if (!std::regex_search(html, match, pattern)) {
        return std::nullopt;
    }
    return match[1].str();
}

std::string session_digest(std::string_view token_hex) {
    std::array<std::uint8_t, 32> bytes{};
    // Two digits make a byte: "0aff" starts with 10 and 255. A short token leaves zero bytes and
    // digits past the 64th are ignored.
    for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < token_hex.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(token_hex.substr(2 * i, 2)), nullptr, 16));
    }
    return blake2s_hex(bytes.data(), bytes.size());
}

std::string code_digest(std::string_view shown) {
    // The symbols are hashed as text, unlike the token, which is decoded first.
    std::string symbols;
    std::ranges::copy_if(shown, std::back_inserter(symbols), [](char c) { return c != '-'; });
    return blake2s_hex(reinterpret_cast<const std::uint8_t*>(symbols.data()), symbols.size());
}

}  // namespace testing_support
