#pragma once
// `capture`: records raw TCP and UDP traffic on chosen ports, with a hex dump on the console.

#include <expected>
#include <string>

#include "args.hpp"

// Runs until every listener has ended; the error text of the first failure otherwise.
std::expected<void, std::string> run_capture(const CaptureArgs& args);
