/*
 * Sends console text to standard output or standard error, dressing it through a per-stream style
 * first. Each public writer passes through write_styled, which picks raw or styled text, and then
 * write_fd, which drains it to the descriptor. The two styles are plain globals with no lock, so
 * configure_console has to run before other threads write.
 */
#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "log_style.hpp"

namespace {

LogStyle out_style;
LogStyle err_style;

void write_styled(int fd, LogStream stream, const LogStyle& style, std::string_view text);

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text, so the loop sends the rest: of 100 bytes with 60
        // taken, the last 40 go round again.
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // Nowhere left to report a broken console.
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_styled(STDOUT_FILENO, LogStream::Out, out_style, text); }
void write_stderr(std::string_view text) { write_styled(STDERR_FILENO, LogStream::Err, err_style, text); }

void configure_console(bool timestamps) {
    const char* journal = std::getenv("JOURNAL_STREAM");
    out_style = LogStyle{is_journal_stream(journal, STDOUT_FILENO), timestamps};
    err_style = LogStyle{is_journal_stream(journal, STDERR_FILENO), timestamps};
}

namespace {

void write_styled(int fd, LogStream stream, const LogStyle& style, std::string_view text) {
    if (style.plain()) {
        write_fd(fd, text);
        return;
    }
    write_fd(fd, styled(text, stream, style, std::chrono::system_clock::now()));
}

}  // namespace

Logger prefixed_logger(OutputLock lock, std::string prefix) {
    return [lock = std::move(lock), prefix = std::move(prefix)](std::string_view text) {
        const std::string line = fmt::format("{}{}\n", prefix, text);
        // The line is formatted before the lock is taken, so the lock is held only for the write.
        // The mutex is not recursive: a thread already holding it must not call this logger.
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
