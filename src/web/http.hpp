#pragma once
// The website's requests and responses (the parts the site works with).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

enum class Method { Get, Head, Post };

struct Request {
    Method method = Method::Get;
    std::string path = "/";
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool keep_alive = true;

    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    std::optional<std::string> query_code(std::string_view name) const;
};

struct Response {
    std::vector<std::pair<std::string_view, std::string>> headers;
    std::string body;
    std::uint16_t status = 200;

    static Response html(std::uint16_t status, std::string body);
    static Response text(std::uint16_t status, std::string_view body);
    static Response see_other(std::string location);

    void set_header(std::string_view name, std::string value);
    Response with_header(std::string_view name, std::string value) &&;
    std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace web
