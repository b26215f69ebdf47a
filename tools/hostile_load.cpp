// Hostile-load tool: overruns the built server's connection limits on the redirector, lobby and
// QoS HTTP ports, then storms it for a minute with short-lived connections, half-sent headers,
// silent clients and TCP and UDP floods from many loopback addresses, while a well-behaved
// player goes through a whole visit (login, a game, relayed traffic, QoS). Checks that the limits
// of 1024 and 16 hold, that the player is served, that silent clients are cut off by the idle
// time-outs and that descriptors and threads come back to their count at rest; prints the
// figures (peak connections, memory, descriptors). Exits with 1 when a check failed.
//
//   build/hostile_load                          the full run, a few minutes
//   build/hostile_load --storm-s 10 --no-idle-wait
//   build/hostile_load --bind 127.0.5.2 --player 127.0.5.3 --attackers 127.0.105.0
//
// The hostile clients come from the addresses 1 to 254 of the /24 network given by --attackers.
// The tool raises its own open-file limit to the hard limit before it starts the server, which
// inherits it.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "console.hpp"
#include "support/hostile_load.hpp"

namespace {

[[noreturn]] void usage(std::string_view problem) {
    fmt::print(stderr,
               "hostile_load: {}\n"
               "usage: hostile_load [--storm-s SECONDS] [--churn THREADS] [--no-idle-wait]\n"
               "                    [--bind ADDR] [--player ADDR] [--attackers NETWORK.0]\n",
               problem);
    std::exit(2);
}

long long number(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) {
        usage(fmt::format("not a positive number: {}", text));
    }
    return value;
}

IpAddress address(std::string_view text) {
    const auto parsed = IpAddress::parse_v4(text);
    if (!parsed) {
        usage(fmt::format("not an IPv4 address: {}", text));
    }
    return *parsed;
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::HostileLoadOptions options;
    options.server = IpAddress::v4({127, 0, 5, 2});
    options.player = IpAddress::v4({127, 0, 5, 3});
    options.storm = std::chrono::seconds(60);
    options.wait_for_idle_timeouts = true;
    IpAddress attackers = IpAddress::v4({127, 0, 105, 0});
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--no-idle-wait") {
            options.wait_for_idle_timeouts = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage(fmt::format("{} needs a value", option));
        }
        const std::string_view value = argv[++i];
        if (option == "--storm-s") {
            options.storm = std::chrono::seconds(number(value));
        } else if (option == "--churn") {
            options.churn_threads = static_cast<int>(number(value));
        } else if (option == "--bind") {
            options.server = address(value);
        } else if (option == "--player") {
            options.player = address(value);
        } else if (option == "--attackers") {
            attackers = address(value);
        } else {
            usage(fmt::format("unknown option {}", option));
        }
    }
    for (std::uint8_t host = 1; host < 255; ++host) {
        auto attacker = attackers;
        attacker.bytes[3] = host;
        options.attackers.push_back(attacker);
    }
    options.progress = [](std::string_view line) { write_stdout(fmt::format("{}\n", line)); };
    write_stdout(fmt::format("hostile_load: server on {}, storm of {} s, player from {}, open-file limit {}\n",
                             options.server,
                             std::chrono::duration_cast<std::chrono::seconds>(options.storm).count(), options.player,
                             testing_support::raise_open_file_limit()));
    const auto report = testing_support::run_hostile_load(options);
    write_stdout(fmt::format("{}\n", testing_support::summary(report)));
    for (const auto& failure : report.failed) {
        write_stdout(fmt::format("  failure: {}\n", failure));
    }
    return report.failures == 0 ? 0 : 1;
}
