/*
 * Serves one fixed table that ties each URL path to its headers and to the bytes built into the
 * program, with robots.txt written out here instead.
 */
#include "web/assets.hpp"

#include <array>

#include "web/embedded_assets.hpp"

namespace web {

namespace {

constexpr std::string_view kRobots =
    "User-agent: *\nDisallow: /friends\nDisallow: /account\nDisallow: /notifications\n";

constexpr std::string_view kShortCache = "public, max-age=300";
constexpr std::string_view kLongCache = "public, max-age=86400";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";

}  // namespace

std::span<const Asset> assets() {
    // Built on the first call and kept until the program ends, so the returned span stays valid.
    // The array size has to follow the rows: a larger number would add assets with an empty path.
    // "no-cache" lets a cache keep /sw.js but makes it ask again before each use.
    static const std::array<Asset, 11> kAssets{{
        {"/style.css", "text/css; charset=utf-8", kShortCache, embedded_file("style.css")},
        {"/app.js", kScript, kShortCache, embedded_file("app.js")},
        {"/sw.js", kScript, "no-cache", embedded_file("sw.js")},
        {"/manifest.webmanifest", "application/manifest+json", kShortCache, embedded_file("manifest.webmanifest")},
        {"/skyline.svg", "image/svg+xml", kLongCache, embedded_file("skyline.svg")},
        {"/icon.svg", "image/svg+xml", kLongCache, embedded_file("icon.svg")},
        {"/icon-192.png", "image/png", kLongCache, embedded_file("icon-192.png")},
        {"/icon-512.png", "image/png", kLongCache, embedded_file("icon-512.png")},
        {"/apple-touch-icon.png", "image/png", kLongCache, embedded_file("apple-touch-icon.png")},
        {"/favicon.ico", "image/png", kLongCache, embedded_file("icon-192.png")},
        {"/robots.txt", "text/plain; charset=utf-8", kShortCache, kRobots},
    }};
    return kAssets;
}

}  // namespace web
