/*
 * Console text is split at newlines, each line is given a level from its stream and wording, and
 * the text is rebuilt with the prefixes the style asks for. styled drives this: level_of picks the
 * level, which then becomes a journal priority, a level name after the time, or both.
 * is_journal_stream stands apart and compares a device and inode pair with what fstat reports.
 * Nothing is kept between calls, so a line split over two calls is dressed as two lines.
 */
#include "log_style.hpp"

#include <sys/stat.h>

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace {

// The text after one leading "[tag] ", or the whole text.
std::string_view after_tag(std::string_view line) {
    // Only one tag is dropped: "[web] security: x" gives "security: x", but "[a] [b] x" gives "[b]
    // x". Without a closing "] " the line stays whole.
    if (line.starts_with('[')) {
        const auto close = line.find("] ");
        if (close != std::string_view::npos) {
            return line.substr(close + 2);
        }
    }
    return line;
}

bool parse_number(std::string_view text, unsigned long long& value) {
    // Parsing stops at the first non-digit, so the end check rejects "34x"; a minus sign or a
    // value too large for the type sets the error instead.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

LogLevel level_of(LogStream stream, std::string_view line) {
    if (stream == LogStream::Out) {
        return LogLevel::Info;
    }
    // Every line of an operator's admin command is a security line of its own kind.
    if (after_tag(line).starts_with("security: ") || line.starts_with("[admin] ")) {
        return LogLevel::Security;
    }
    // This must precede the shorter prefix test below, which also matches warnings and would make
    // them errors.
    if (line.starts_with("valdrome-server: warning: ")) {
        return LogLevel::Warning;
    }
    if (line.starts_with("valdrome-server: ")) {
        return LogLevel::Error;
    }
    if (line.find("fault") != std::string_view::npos || line.find("failed") != std::string_view::npos) {
        return LogLevel::Error;
    }
    return LogLevel::Warning;
}

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "info";
        case LogLevel::Security: return "security";
        case LogLevel::Warning: return "warn";
        case LogLevel::Error: return "error";
    }
    return "error";
}

std::string_view journal_priority(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "<6>";
        case LogLevel::Security: return "<5>";
        case LogLevel::Warning: return "<4>";
        case LogLevel::Error: return "<3>";
    }
    return "<3>";
}

std::string rfc3339_millis(std::chrono::system_clock::time_point at) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(at);
    // Flooring keeps the remainder within 0 to 999 even before 1970: -1 ms becomes second -1 plus
    // 999 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, (millis - seconds).count());
}

std::string styled(std::string_view text, LogStream stream, LogStyle style, std::chrono::system_clock::time_point at) {
    if (style.plain()) {
        return std::string(text);
    }
    const std::string time = style.timestamps ? rfc3339_millis(at) : std::string();
    std::string out;
    // One full prefix takes at most 37 characters: 3 for the priority, 24 for the time, 8 for
    // "security" and 2 spaces. Further lines may make the string grow.
    out.reserve(text.size() + 40);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const LogLevel level = level_of(stream, line);
        if (style.journal) {
            out += journal_priority(level);
        }
        if (style.timestamps) {
            out += time;
            out += ' ';
            out += level_name(level);
            out += ' ';
        }
        out += line;
        if (end == std::string_view::npos) {
            break;
        }
        out += '\n';
        // After a final newline the text is empty and the loop ends, so "a\n" gets one prefix, not
        // two.
        text.remove_prefix(end + 1);
    }
    return out;
}

bool is_journal_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) {
        return false;
    }
    const std::string_view value(journal_stream);
    const auto colon = value.find(':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (colon == std::string_view::npos || !parse_number(value.substr(0, colon), device) ||
        !parse_number(value.substr(colon + 1), inode)) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}
