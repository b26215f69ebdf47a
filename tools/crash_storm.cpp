// Crash-safety tool: storms the built server with changes to its state (sign-ups, logins that
// issue tokens, friend requests and blocks) from several client threads, kills it with SIGKILL at
// a random moment, starts it again on the same files and checks them with a reader of its own
// (not the server's loaders): that no temporary file is taken for state and that every change
// whose reply a client had received is there, every confirmed login token that the store must
// still hold and every companion's link included. Prints the trials run and the failures found;
// exits with 1 when there was a failure.
//
//   build/crash_storm                        1000 trials of the lobby storm
//   build/crash_storm --storm add-account    the add-account command killed part-way instead
//   build/crash_storm --storm web            web sessions, recovery codes and push subscriptions
//                                            changed over HTTPS
//   build/crash_storm --storm admin          admin ban and delete-account among players made
//                                            on the website and in the lobby
//   build/crash_storm --trials 50 --threads 6 --seed 7 --storm-ms 50-300
//   build/crash_storm --bind 127.0.5.1 --clients 127.0.105.0
//
// The server binds its fixed ports on --bind; the clients connect from the addresses 1 to 254 of
// the /24 network given by --clients.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "console.hpp"
#include "support/crash_storm.hpp"

namespace {

using testing_support::CrashStormOptions;

[[noreturn]] void usage(std::string_view problem) {
    fmt::print(stderr,
               "crash_storm: {}\n"
               "usage: crash_storm [--storm lobby|add-account|web|admin] [--trials N] [--threads N] [--users N] [--seed N]\n"
               "                   [--storm-ms MIN-MAX] [--bind ADDR] [--clients NETWORK.0]\n",
               problem);
    std::exit(2);
}

long long number(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        usage(fmt::format("not a number: {}", text));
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
    CrashStormOptions options;
    options.trials = 1000;
    options.server = IpAddress::v4({127, 0, 5, 1});
    IpAddress clients = IpAddress::v4({127, 0, 105, 0});
    std::string storm = "lobby";
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            usage(fmt::format("{} needs a value", option));
        }
        const std::string_view value = argv[++i];
        if (option == "--storm") {
            storm = value;
        } else if (option == "--trials") {
            options.trials = static_cast<int>(number(value));
        } else if (option == "--threads") {
            options.threads = static_cast<int>(number(value));
        } else if (option == "--users") {
            options.users_per_thread = static_cast<int>(number(value));
        } else if (option == "--seed") {
            options.seed = static_cast<std::uint64_t>(number(value));
        } else if (option == "--storm-ms") {
            const auto dash = value.find('-');
            if (dash == std::string_view::npos) {
                usage("--storm-ms takes MIN-MAX");
            }
            options.storm_min = std::chrono::milliseconds(number(value.substr(0, dash)));
            options.storm_max = std::chrono::milliseconds(number(value.substr(dash + 1)));
        } else if (option == "--bind") {
            options.server = address(value);
        } else if (option == "--clients") {
            clients = address(value);
        } else {
            usage(fmt::format("unknown option {}", option));
        }
    }
    if (storm != "lobby" && storm != "add-account" && storm != "web" && storm != "admin") {
        usage(fmt::format("unknown storm {}", storm));
    }
    for (std::uint8_t host = 1; host < 255; ++host) {
        auto client = clients;
        client.bytes[3] = host;
        options.clients.push_back(client);
    }
    options.progress = [](std::string_view line) { write_stdout(fmt::format("{}\n", line)); };

    write_stdout(fmt::format("crash_storm: {} storm, {} trials, seed {}, server on {}\n", storm, options.trials,
                             options.seed, options.server));
    const auto report = storm == "lobby"         ? testing_support::run_lobby_crash_storm(options)
                        : storm == "add-account" ? testing_support::run_add_account_crash_storm(options)
                        : storm == "admin"       ? testing_support::run_admin_crash_storm(options)
                                                 : testing_support::run_web_crash_storm(options);
    write_stdout(fmt::format("{}\n", storm == "web"     ? testing_support::web_summary(report)
                                     : storm == "admin" ? testing_support::admin_summary(report)
                                                        : testing_support::summary(report)));
    for (const auto& failure : report.failed) {
        write_stdout(fmt::format("  failure: {}\n", failure));
    }
    return report.failures == 0 && report.trials == options.trials ? 0 : 1;
}
