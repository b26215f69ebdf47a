#pragma once
// The static assets built into the program.

#include <optional>
#include <string_view>

#include "web/http.hpp"

namespace web {

// The asset's response for an exact path, or nothing.
std::optional<Response> lookup(std::string_view path);

}  // namespace web
