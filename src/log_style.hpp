#pragma once
// How console lines are dressed. Elsewhere than under the journal they stay exactly as the
// services write them. Under systemd's journal (JOURNAL_STREAM names the device and inode of
// the descriptor) each line starts with the syslog priority that journald reads and strips:
// "<6>" events, "<5>" security lines, "<4>" warnings, "<3>" errors. With --log-timestamps each
// line starts with its RFC 3339 UTC time to the millisecond and its level ("info", "security",
// "warn", "error"): "2025-01-02T03:04:05.678Z info ".
//
// The level of a line: everything on standard output is an event; on standard error, a line
// whose text (after one leading "[tag] ") begins with "security: " is a security line, one that
// begins with "valdrome-server: warning: " a warning, any other "valdrome-server: " line (a
// failure that ends the program) an error, and the rest an error when it tells of a fault or a
// failure ("fault", "failed"), otherwise a warning (refused connections, failed handshakes,
// game notices).

#include <chrono>
#include <string>
#include <string_view>

enum class LogLevel { Info, Security, Warning, Error };
enum class LogStream { Out, Err };

struct LogStyle {
    bool journal = false;     // the priority prefix
    bool timestamps = false;  // the time and the level
    bool plain() const { return !journal && !timestamps; }
};

LogLevel level_of(LogStream stream, std::string_view line);
// "info", "security", "warn", "error".
std::string_view level_name(LogLevel level);
// "<6>", "<5>", "<4>", "<3>".
std::string_view journal_priority(LogLevel level);
// "2025-01-02T03:04:05.678Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point at);

// The text with each of its lines dressed; a final line without a line end counts as a line.
std::string styled(std::string_view text, LogStream stream, LogStyle style, std::chrono::system_clock::time_point at);

// Whether JOURNAL_STREAM's "{device}:{inode}" is the descriptor's own. False without a value.
bool is_journal_stream(const char* journal_stream, int fd);
