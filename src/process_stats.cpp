/*
 * Takes a snapshot of the running process from Linux's /proc. The stat line is read once and cut
 * into fields, which are scaled by the system's tick rate and page size; the boot time and the
 * descriptor count come from separate reads. A stat line that is unreadable, too short or not
 * numeric gives nullopt, while an unknown boot time merely leaves the start time at 0.
 */
#include "process_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<std::string> read_whole(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // Files in /proc report a size of 0, so the text is streamed to its end instead of being sized
    // beforehand.
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/self/stat after the command name, which may hold blanks and brackets;
// fields[0] is the third field of the line (the state).
std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> fields;
    // Searching from the right finds the bracket that closes the name even if the name holds one:
    // "7 (a) b) S 1" yields S as fields[0].
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::optional<double> boot_time() {
    auto stat = read_whole("/proc/stat");
    if (!stat) {
        return std::nullopt;
    }
    std::istringstream lines(*stat);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("btime ")) {
            return std::stod(line.substr(6));
        }
    }
    return std::nullopt;
}

std::uint64_t count_descriptors() {
    std::error_code error;
    std::uint64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    // The iterator's own descriptor is among those listed.
    return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessStats> read_process_stats() {
    auto stat = read_whole("/proc/self/stat");
    if (!stat) {
        return std::nullopt;
    }
    const auto fields = stat_fields(*stat);
    // Fields 14, 15 (utime, stime), 20 (num_threads), 22 (starttime), 24 (rss) of proc(5),
    // counted from 1; fields[0] is field 3.
    constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kThreads = 20 - 3, kStart = 22 - 3, kRss = 24 - 3;
    // kRss is the highest index used, 21, so this one test covers the other lookups.
    if (fields.size() <= kRss) {
        return std::nullopt;
    }
    // std::stod and std::stoull throw on text that is not a number.
    try {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
        ProcessStats stats;
        stats.cpu_seconds = (std::stod(fields[kUtime]) + std::stod(fields[kStime])) / ticks;
        stats.threads = std::stoull(fields[kThreads]);
        stats.resident_bytes = static_cast<std::uint64_t>(std::stod(fields[kRss]) * page);
        if (auto boot = boot_time()) {
            // The field counts ticks since boot: with 100 ticks a second, 500 of them put the
            // start 5 seconds after the boot time.
            stats.start_time_seconds = *boot + std::stod(fields[kStart]) / ticks;
        }
        stats.open_descriptors = count_descriptors();
        return stats;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
