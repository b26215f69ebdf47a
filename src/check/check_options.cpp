/*
 * Turns the arguments after the program's name into a CheckOptions, or into a sentence that says
 * what is wrong with them. The parser takes the host first, then walks the options once from left
 * to right and stops at the first mistake; the rule that ties options together is tested after the
 * walk. The CA file is examined by a separate function, so parsing itself touches no file and
 * gives the same answer on any machine.
 */
#include "check/check_options.hpp"

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace check {
namespace {

// Converts with from_chars, which takes no leading space or plus sign, and no minus sign for an
// unsigned type. "65536" fails as out of range for 16 bits, and "80x" fails because the conversion
// stops before the end. Zero does come through here; the caller refuses it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc() || at != end) {
        return std::nullopt;
    }
    return port;
}

// Has the same strictness as parse_port, plus the range. "1.5" converts to 1 but stops at the dot,
// so it is refused, and "301" converts whole but lies above kMostTimeoutSeconds.
std::optional<int> parse_seconds(std::string_view text) {
    int seconds = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || error != std::errc() || at != end || seconds < 1 || seconds > kMostTimeoutSeconds) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

std::string_view check_usage() {
    return "usage: valdrome-check HOST [--redirector-port PORT] [--tls [--tls-port PORT] [--ca FILE]]\n"
           "                      [--account NAME] [--timeout SECONDS] [--json]\n"
           "  With --account the password is read from standard input; without it a throw-away\n"
           "  account is signed up. Exit status: 0 every step passed, 1 a step failed, 2 usage.\n"
           "       valdrome-check --help | --version\n";
}

std::expected<CheckOptions, std::string> parse_check_options(std::span<const std::string_view> args) {
    if (args.empty() || args.front().starts_with("-")) {
        return std::unexpected("give the HOST to check first");
    }
    CheckOptions options;
    options.host = std::string(args.front());
    // The default tunnel port is a valid value too, so the number alone cannot show whether
    // --tls-port was written; this flag remembers it for the test after the loop.
    bool tls_port_given = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view option = args[i];
        if (option == "--tls") {
            options.tls = true;
            continue;
        }
        if (option == "--json") {
            options.json = true;
            continue;
        }
        if (option != "--redirector-port" && option != "--tls-port" && option != "--ca" && option != "--account" &&
            option != "--timeout") {
            return std::unexpected(fmt::format("unknown option '{}'", option));
        }
        // Options without a value have already been handled and unknown ones refused, so what gets
        // here takes one value. This test keeps the ++i below inside the span.
        if (i + 1 == args.size()) {
            return std::unexpected(fmt::format("{} needs a value", option));
        }
        const std::string_view value = args[++i];
        if (option == "--redirector-port" || option == "--tls-port") {
            const auto port = parse_port(value);
            if (!port || *port == 0) {
                return std::unexpected(fmt::format("bad port '{}'", value));
            }
            (option == "--tls-port" ? options.tls_port : options.redirector_port) = *port;
            tls_port_given = tls_port_given || option == "--tls-port";
        } else if (option == "--ca") {
            options.ca = std::filesystem::path(value);
        } else if (option == "--account") {
            if (value.empty()) {
                return std::unexpected("--account needs a NAME");
            }
            options.account = std::string(value);
        } else {
            const auto seconds = parse_seconds(value);
            if (!seconds) {
                return std::unexpected(
                    fmt::format("bad time-out '{}': whole seconds from 1 to {}", value, kMostTimeoutSeconds));
            }
            options.timeout = std::chrono::seconds(*seconds);
        }
    }
    // Tested after the loop so that --tls may stand before or after the options that depend on it.
    if (!options.tls && (tls_port_given || options.ca)) {
        return std::unexpected("--tls-port and --ca go with --tls");
    }
    return options;
}

std::expected<void, std::string> check_ca_file(const std::filesystem::path& ca) {
    std::error_code error;
    // On Linux fopen opens a directory for reading without complaint, and without this test the
    // user would be told about a missing certificate instead. The error_code overload does not
    // throw; a path that does not exist gives false and goes on to fopen, which supplies the
    // reason.
    if (std::filesystem::is_directory(ca, error)) {
        return std::unexpected(fmt::format("cannot read the CA file {}: it is a directory", ca.string()));
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(ca.c_str(), "r"), &std::fclose);
    if (!file) {
        return std::unexpected(fmt::format("cannot read the CA file {}: {}", ca.string(), std::strerror(errno)));
    }
    // Passes over other PEM blocks until it meets a certificate, so a file with just a private key
    // gives null. One certificate is enough; the rest of the file is not looked at. The caller
    // owns the result and has to free it.
    X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
        return std::unexpected(fmt::format("the CA file {} holds no PEM certificate", ca.string()));
    }
    X509_free(certificate);
    return {};
}

}  // namespace check
