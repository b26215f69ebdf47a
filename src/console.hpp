#pragma once
// Console output: every event is one write to standard output or standard error, so concurrent
// lines never interleave inside a line. The output lock keeps multi-line events (packet dumps)
// and the "[qos] ", "[relay] ", "[push] " loggers in one piece on standard output.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

using OutputLock = std::shared_ptr<std::mutex>;

inline OutputLock make_output_lock() { return std::make_shared<std::mutex>(); }

// Writes the text to standard output or standard error in one piece, each line dressed as the
// console style says (log_style.hpp).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Sets the console style from JOURNAL_STREAM, for each of the two streams apart, and turns
// timestamps on or off. Called on the main thread before any other thread writes.
void configure_console(bool timestamps);

// A logger is a function of one text; it prints one line.
using Logger = std::function<void(std::string_view)>;

// Takes the lock and writes "{prefix}{text}\n" to standard output.
Logger prefixed_logger(OutputLock lock, std::string prefix);

// "valdrome-server: {}\n" and "valdrome-server: warning: {}\n" on standard error.
void print_failure(std::string_view message);
void print_warning(std::string_view message);
