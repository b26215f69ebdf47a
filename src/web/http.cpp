#include "web/http.hpp"

#include <algorithm>

namespace web {
namespace {

bool code_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [name](const auto& item) { return item.first == name; }));
}

std::optional<std::string> Request::query_code(std::string_view name) const {
    std::string_view rest = query;
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == name) {
            const std::string_view value = item.substr(equals + 1);
            if (!value.empty() && value.size() <= 32 && std::ranges::all_of(value, code_character)) {
                return std::string(value);
            }
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(amp + 1);
    }
}

Response Response::html(std::uint16_t status, std::string body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("content-type", "text/html; charset=utf-8");
    response.body = std::move(body);
    return response;
}

Response Response::text(std::uint16_t status, std::string_view body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    response.body = std::string(body);
    return response;
}

Response Response::see_other(std::string location) {
    Response response;
    response.status = 303;
    response.headers.emplace_back("location", std::move(location));
    return response;
}

void Response::set_header(std::string_view name, std::string value) {
    if (name != "set-cookie") {
        std::erase_if(headers, [name](const auto& item) { return item.first == name; });
    }
    headers.emplace_back(name, std::move(value));
}

Response Response::with_header(std::string_view name, std::string value) && {
    set_header(name, std::move(value));
    return std::move(*this);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace web
