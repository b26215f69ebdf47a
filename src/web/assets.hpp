#pragma once
// The website's static assets, built into the program: each a path, its content type, its
// cache-control and its bytes.

#include <span>
#include <string_view>

namespace web {

struct Asset {
    std::string_view path;
    std::string_view content_type;
    std::string_view cache_control;
    std::string_view bytes;
};

// Every asset, in a fixed order.
std::span<const Asset> assets();

}  // namespace web
