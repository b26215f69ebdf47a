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
// With --tls the server runs with a test certificate and the load goes to its TLS side instead:
// the tunnel (limits 1024 and 16), the HTTPS website and its plain-HTTP redirect port (512 and
// 16 each) are overrun, then kept full of stalled and trickled handshakes, half request heads
// and heads trickled one byte a second, while one player plays a game through the tunnel and
// another signs up and logs in on the website (see tests/support/tls_hostile_load.hpp).
//
//   build/hostile_load --tls                    a minute of storm
//   build/hostile_load --tls --storm-s 120 --population 960
//
// With --security-lines the website is flooded with wrong passwords from four addresses of the
// attackers' network for a minute (--storm-s), and the tool prints the security lines per
// minute the server wrote, against the lines of one per event it wrote before repeats were
// summed up (tests/support/security_flood.hpp). It runs about two minutes.
//
//   build/hostile_load --security-lines
//
// The hostile clients come from the addresses 1 to 254 of the /24 network given by --attackers.
// The tool raises its own open-file limit to the hard limit before it starts the server, which
// inherits it.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "console.hpp"
#include "support/hostile_load.hpp"
#include "support/security_flood.hpp"
#include "support/tls_hostile_load.hpp"

namespace {

[[noreturn]] void usage(std::string_view problem) {
    fmt::print(stderr,
               "hostile_load: {}\n"
               "usage: hostile_load [--storm-s SECONDS] [--churn THREADS] [--no-idle-wait]\n"
               "                    [--bind ADDR] [--player ADDR] [--attackers NETWORK.0]\n"
               "       hostile_load --tls [--storm-s SECONDS] [--churn THREADS] [--population N]\n"
               "                    [--bind ADDR] [--player ADDR] [--attackers NETWORK.0]\n"
               "                    (the website player comes from the address after --player)\n"
               "       hostile_load --security-lines [--storm-s SECONDS] [--bind ADDR] [--attackers NETWORK.0]\n",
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

struct ToolOptions {
    bool tls = false;
    bool security_lines = false;
    bool wait_for_idle_timeouts = true;
    std::chrono::seconds storm{60};
    int churn_threads = 0;  // 0: each mode's own default
    std::size_t population = 0;
    IpAddress server = IpAddress::v4({127, 0, 5, 2});
    IpAddress player = IpAddress::v4({127, 0, 5, 3});
    IpAddress attackers = IpAddress::v4({127, 0, 105, 0});
};

ToolOptions parse(int argc, char** argv) {
    ToolOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--no-idle-wait") {
            options.wait_for_idle_timeouts = false;
            continue;
        }
        if (option == "--tls") {
            options.tls = true;
            continue;
        }
        if (option == "--security-lines") {
            options.security_lines = true;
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
        } else if (option == "--population") {
            options.population = static_cast<std::size_t>(number(value));
        } else if (option == "--bind") {
            options.server = address(value);
        } else if (option == "--player") {
            options.player = address(value);
        } else if (option == "--attackers") {
            options.attackers = address(value);
        } else {
            usage(fmt::format("unknown option {}", option));
        }
    }
    return options;
}

std::vector<IpAddress> attacker_network(IpAddress network) {
    std::vector<IpAddress> attackers;
    for (std::uint8_t host = 1; host < 255; ++host) {
        network.bytes[3] = host;
        attackers.push_back(network);
    }
    return attackers;
}

template <typename Report>
int finish(const Report& report) {
    write_stdout(fmt::format("{}\n", testing_support::summary(report)));
    for (const auto& failure : report.failed) {
        write_stdout(fmt::format("  failure: {}\n", failure));
    }
    return report.failures == 0 ? 0 : 1;
}

int run_tls(const ToolOptions& tool) {
    testing_support::TlsHostileLoadOptions options;
    options.server = tool.server;
    options.game_player = tool.player;
    options.web_player = tool.player;
    options.web_player.bytes[3] = static_cast<std::uint8_t>(tool.player.bytes[3] + 1);
    options.attackers = attacker_network(tool.attackers);
    options.storm = tool.storm;
    if (tool.churn_threads > 0) {
        options.churn_threads = tool.churn_threads;
    }
    if (tool.population > 0) {
        options.tunnel_population = tool.population;
    }
    options.progress = [](std::string_view line) { write_stdout(fmt::format("{}\n", line)); };
    write_stdout(fmt::format("hostile_load --tls: server on {}, storm of {} s, {} slow clients on the tunnel, game "
                             "player from {}, website player from {}, open-file limit {}\n",
                             options.server, tool.storm.count(), options.tunnel_population, options.game_player,
                             options.web_player, testing_support::raise_open_file_limit()));
    return finish(testing_support::run_tls_hostile_load(options));
}

int run_plain(const ToolOptions& tool) {
    testing_support::HostileLoadOptions options;
    options.server = tool.server;
    options.player = tool.player;
    options.storm = tool.storm;
    options.wait_for_idle_timeouts = tool.wait_for_idle_timeouts;
    if (tool.churn_threads > 0) {
        options.churn_threads = tool.churn_threads;
    }
    options.attackers = attacker_network(tool.attackers);
    options.progress = [](std::string_view line) { write_stdout(fmt::format("{}\n", line)); };
    write_stdout(fmt::format("hostile_load: server on {}, storm of {} s, player from {}, open-file limit {}\n",
                             options.server, tool.storm.count(), options.player,
                             testing_support::raise_open_file_limit()));
    return finish(testing_support::run_hostile_load(options));
}

int run_security_lines(const ToolOptions& tool) {
    testing_support::SecurityFloodOptions options;
    options.server = tool.server;
    const auto network = attacker_network(tool.attackers);
    options.attackers.assign(network.begin(), network.begin() + 4);
    options.flood = tool.storm;
    options.progress = [](std::string_view line) { write_stdout(fmt::format("{}\n", line)); };
    write_stdout(fmt::format("hostile_load --security-lines: server on {}, attackers {} to {}\n", options.server,
                             options.attackers.front(), options.attackers.back()));
    const auto report = testing_support::run_security_flood(options);
    write_stdout(fmt::format("{}\n", testing_support::summary(report)));
    return report.started && report.events > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const ToolOptions tool = parse(argc, argv);
    if (tool.security_lines) {
        return run_security_lines(tool);
    }
    return tool.tls ? run_tls(tool) : run_plain(tool);
}
