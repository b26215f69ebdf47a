#pragma once
// `serve`: loads the stores, builds the shared services, binds every socket, starts every
// listener and waits on them for the life of the process.

#include <expected>

#include "args.hpp"
#include "io_error.hpp"

// Returns an error when a start-up step fails; otherwise only after every thread has ended.
std::expected<void, IoError> run_serve(ServeArgs args);
