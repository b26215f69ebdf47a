// valdrome-check: plays a whole visit of a game client against a running valdrome-server and
// says, step by step, whether a console would get in. See check/visit.hpp for the steps.

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "check/check_options.hpp"
#include "check/report.hpp"
#include "check/visit.hpp"
#include "console.hpp"
#include "version.hpp"

namespace {

constexpr int kUsageStatus = 2;

int usage_error(std::string_view message) {
    write_stderr(fmt::format("valdrome-check: {}\n{}", message, check::check_usage()));
    return kUsageStatus;
}

// One line of standard input without its line end; nothing when there is none at all.
std::optional<std::string> read_password() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

int run(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        write_stdout(check::check_usage());
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        write_stdout(fmt::format("valdrome-check {}\n", program_version()));
        return 0;
    }
    auto options = check::parse_check_options(args);
    if (!options) {
        return usage_error(options.error());
    }
    if (options->ca) {
        if (auto usable = check::check_ca_file(*options->ca); !usable) {
            return usage_error(usable.error());
        }
    }
    std::optional<std::string> password;
    if (options->account) {
        password = read_password();
        if (!password || password->empty()) {
            return usage_error("--account needs the password on standard input");
        }
    }
    const auto report = check::run_visit(*options, std::move(password));
    write_stdout(options->json ? check::report_json(report) : check::report_text(report));
    return report.exit_status();
}

}  // namespace

int main(int argc, char** argv) {
    // A server that goes away mid-write must not end the check by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& fault) {
        write_stderr(fmt::format("valdrome-check: internal fault: {}\n", fault.what()));
    } catch (...) {
        write_stderr("valdrome-check: internal fault\n");
    }
    return 1;
}
