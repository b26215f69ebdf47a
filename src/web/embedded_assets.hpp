#pragma once
// The website's asset files as built into the program (generated at build time).

#include <string_view>

namespace web {

// The bytes of the asset file with this name (for example "style.css"); empty when unknown.
std::string_view embedded_file(std::string_view name);

}  // namespace web
