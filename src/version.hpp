#pragma once
// The program's version: the project version of the build, followed by the source checkout's
// description ("0.1.0 (2edf931-dirty)") when it was built from a git checkout.

#include <string_view>

std::string_view program_version();
