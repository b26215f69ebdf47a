#pragma once
// The command line: reads the command and its options into an argument record, checks it, runs
// the command and turns the outcome into messages and the exit status.
//
// Options are read in pairs, name then value, whatever the value looks like (a value may begin
// with "--"). A name without a value is refused before the name is looked at; the first error
// ends the reading. Every error is returned as the message that follows the failure prefix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "args.hpp"
#include "lobby/password.hpp"

// The usage text, without the failure prefix and without a final line break.
std::string_view usage_text();

// A port: decimal digits with an optional leading "+", 0 to 65535, nothing else.
// Refused with "bad port '{}'" naming the value as given.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

// What the options of `serve` said, before the checks decide which of the TLS and website
// records exist. `args` carries every other field; its `tls` and `web` stay absent here.
struct ServeOptions {
    ServeArgs args;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::uint16_t tls_port = kDefaultTunnelPort;
    std::optional<std::string> web_origin;
    WebArgs web;  // every website option but the origin
};

// Reads the options after the word `serve`.
std::expected<ServeOptions, std::string> read_serve_options(std::span<const std::string> options);
// The checks of `serve`, in their fixed order; the first failure is returned.
std::expected<ServeArgs, std::string> check_serve_args(ServeOptions options);
// Both of the above.
std::expected<ServeArgs, std::string> parse_serve_args(std::span<const std::string> options);

// Reads the options after the word `capture` and requires at least one port.
std::expected<CaptureArgs, std::string> parse_capture_args(std::span<const std::string> options);

// Reads the arguments after the word `add-account`: the name first, then the options.
std::expected<AddAccountArgs, std::string> parse_add_account_args(std::span<const std::string> arguments);

// The line without every trailing carriage return and line feed; nothing else is trimmed.
std::string_view strip_line_end(std::string_view line);

// Reads one line from the descriptor (end of input ends it too) and builds the lobby password
// from it. The line is wiped in place once the password is built or refused. Errors read
// "reading the password: {}" or "password not usable in the game: {}".
std::expected<Password, std::string> read_account_password(int fd);

// Returns 0 when the command ran to its end, 1 after any message on standard error.
int run_main(int argc, char** argv);
