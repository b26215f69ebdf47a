#pragma once
// The command line of valdrome-check: the host to visit and how. A usage error is a text that
// main prints before the usage lines, with exit status 2.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace check {

inline constexpr std::uint16_t kDefaultRedirectorPort = 21841;
inline constexpr std::uint16_t kDefaultTunnelPort = 21841;
inline constexpr int kDefaultTimeoutSeconds = 5;
inline constexpr int kMostTimeoutSeconds = 300;

struct CheckOptions {
    std::string host;
    std::uint16_t redirector_port = kDefaultRedirectorPort;
    bool tls = false;
    std::uint16_t tls_port = kDefaultTunnelPort;
    std::optional<std::filesystem::path> ca;
    std::optional<std::string> account;  // absent: a throw-away account is signed up
    std::chrono::seconds timeout{kDefaultTimeoutSeconds};  // for each step
    bool json = false;
};

// The arguments after the program's name.
std::expected<CheckOptions, std::string> parse_check_options(std::span<const std::string_view> args);

std::string_view check_usage();

// Whether the --ca file can be used: a file that can be read and holds a PEM certificate. A
// mistyped path is a mistake on the command line, not a server that is down, so main reports a
// problem here as a usage error. Reads the file.
std::expected<void, std::string> check_ca_file(const std::filesystem::path& ca);

}  // namespace check
