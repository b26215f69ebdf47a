/*
 * Writes finished lines straight to the two descriptors, without a stream buffer; prefixed loggers
 * share a mutex, while failures and warnings do not take it.
 */
#include "console.hpp"

#include <unistd.h>

#include <cerrno>

namespace {

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0) {
            // An interrupted call wrote nothing, so the same text is tried again.
            if (errno == EINTR) {
                continue;
            }
            return;  // Nowhere left to report a broken console.
        }
        // write may accept only part of the text; the loop sends the rest.
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

Logger prefixed_logger(OutputLock lock, std::string prefix) {
    return [lock = std::move(lock), prefix = std::move(prefix)](std::string_view text) {
        // Formatting happens before locking, which keeps the lock short.
        const std::string line = fmt::format("{}{}\n", prefix, text);
        std::lock_guard guard(*lock);
        write_stdout(line);
    };
}

void print_failure(std::string_view message) {
    write_stderr(fmt::format("valdrome-server: {}\n", message));
}

void print_warning(std::string_view message) {
    write_stderr(fmt::format("valdrome-server: warning: {}\n", message));
}
