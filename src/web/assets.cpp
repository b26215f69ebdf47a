#include "web/assets.hpp"

namespace web {

std::optional<Response> lookup(std::string_view path) {
    if (path == "/robots.txt") {
        return Response::text(200, "User-agent: *\nDisallow: /friends\nDisallow: /account\nDisallow: /notifications\n")
            .with_header("cache-control", "public, max-age=300");
    }
    return std::nullopt;
}

}  // namespace web
