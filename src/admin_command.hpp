#pragma once
// `valdrome-server admin COMMAND ...`: the operator's side of the control socket. Reads the
// command line, sends one request to the running server, and prints the answer for a person
// (or, with --json, as the server gave it). Exit status 0 done, 1 refused or failed, 2 usage.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

inline constexpr int kAdminDone = 0;
inline constexpr int kAdminFailed = 1;
inline constexpr int kAdminUsage = 2;

// The usage of the admin commands, without the failure prefix and without a final line break.
std::string_view admin_usage_text();

struct AdminArgs {
    std::string command;
    std::optional<std::string> name;
    std::optional<std::string> duration;  // ban --for
    std::optional<std::string> reason;    // kick, ban --reason
    bool json = false;
    bool yes = false;        // delete-account
    bool from_stdin = false;  // reset-password --stdin
    std::optional<std::filesystem::path> socket;
    std::optional<std::filesystem::path> accounts;

    // --socket, else control.sock beside --accounts (default "accounts.txt").
    std::filesystem::path socket_path() const;
};

// The words after `admin`; errors are usage errors, worded as the serve options' are.
std::expected<AdminArgs, std::string> parse_admin_args(std::span<const std::string> arguments);

// The request line for the arguments; a password for reset-password --stdin or add-account is
// passed in (and wiped by the caller).
std::string admin_request(const AdminArgs& args, const std::optional<std::string>& password);

// The answer for a person, as the lines to print (each with its line feed).
std::string describe_admin_answer(const AdminArgs& args, const nlohmann::json& answer);

// Runs the whole command and returns the exit status.
int run_admin(std::span<const std::string> arguments);
