#pragma once
// This process as the kernel sees it, read from /proc: resident memory, threads, open
// descriptors, CPU time and the start time.

#include <cstdint>
#include <optional>

struct ProcessStats {
    std::uint64_t resident_bytes = 0;
    std::uint64_t threads = 0;
    std::uint64_t open_descriptors = 0;
    double cpu_seconds = 0;         // user and system
    double start_time_seconds = 0;  // since 1970
};

// None when /proc cannot be read.
std::optional<ProcessStats> read_process_stats();
