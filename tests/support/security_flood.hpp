#pragma once
// A log-in flood on the built server's website, for the security lines it makes: a few
// addresses post wrong passwords to /login as fast as they can for a while (after five tries
// each is throttled, and every try after that is refused with a security line). Then, once the
// minute of the flood's last lines is over, one more try makes the server write what is due.
//
// Counted from the server's standard error: the security lines written, and the events they
// stand for (a summary line "… and {n} more …" stands for n, any other line for one). The events
// are the lines the server wrote for the same flood before repeated lines were summed up, so
// one run gives both figures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"

namespace testing_support {

struct SecurityFloodOptions {
    IpAddress server = IpAddress::v4({127, 0, 5, 70});
    std::vector<IpAddress> attackers;  // each its own /24 or not, as the caller likes
    int threads_per_attacker = 4;      // at most the website's 16 connections an address
    std::chrono::milliseconds flood{60000};
    std::function<void(std::string_view)> progress;
};

struct SecurityFloodReport {
    bool started = false;
    std::string problem;          // why the run did not happen, if it did not
    std::uint64_t attempts = 0;   // log-in posts answered during the flood
    std::uint64_t lines = 0;      // "[web] security: " lines the server wrote about the attackers
    std::uint64_t summaries = 0;  // of those, summaries
    std::uint64_t events = 0;     // the lines they stand for: one a line, n a summary
    std::chrono::milliseconds flood{0};

    double lines_per_minute() const;
    double events_per_minute() const;
};

SecurityFloodReport run_security_flood(const SecurityFloodOptions& options);

// "security lines per minute under the log-in flood: {events}/min without summing up repeats
// (one a refused attempt), {lines}/min written; ratio {lines/events}; ..."
std::string summary(const SecurityFloodReport& report);

}  // namespace testing_support
