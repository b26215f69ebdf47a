#include "web/assets.hpp"

#include <array>

namespace web {

std::span<const Asset> assets() {
    static const std::array<Asset, 1> kAssets{{
        {"/robots.txt", "text/plain; charset=utf-8", "public, max-age=300",
         "User-agent: *\nDisallow: /friends\nDisallow: /account\nDisallow: /notifications\n"},
    }};
    return kAssets;
}

}  // namespace web
