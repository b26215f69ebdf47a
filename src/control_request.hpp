#pragma once
// The control socket's requests: one JSON object a line, {"command": "...", ...}, with the
// command's arguments as further members. Read here, before anything looks at them: a request
// that is empty, longer than the limit, not JSON, nested deeper than an argument list needs, not
// an object or of an unknown command is refused with a fixed text, and nothing else is done.
//
// Answers are one JSON object a line too: {"ok": true, ...} or {"ok": false, "error": "..."}.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The longest request line, line feed not counted.
inline constexpr std::size_t kMaxControlRequest = 16384;

// The commands the control socket knows, in the order the usage lists them.
inline constexpr std::string_view kControlCommands[] = {
    "status", "players", "kick", "ban", "unban", "bans", "reset-password", "recovery-code",
    "delete-account", "add-account",
};

struct ControlRequest {
    std::string command;
    nlohmann::json arguments;  // the whole object, "command" included

    // A member that must be text when present; "'{key}' must be text" otherwise.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    // The same, "'{key}' is missing" when absent.
    std::expected<std::string, std::string> text(std::string_view key) const;
    // A member that must be true or false when present (absent: false).
    std::expected<bool, std::string> flag(std::string_view key) const;
};

// "empty request", "request longer than 16384 bytes", "request is not JSON",
// "request is nested too deeply", "request is not a JSON object",
// "request has no \"command\"", "unknown command '{}'" (the name cut to 64 bytes).
std::expected<ControlRequest, std::string> parse_control_request(std::string_view line);

// {"ok": false, "error": text} as one line without its line feed.
std::string control_refusal(std::string_view text);
// The answer with "ok": true added, as one line without its line feed.
std::string control_answer(nlohmann::json answer);

// Overwrites every string in the value with zero bytes: requests carry passwords.
void wipe_json(nlohmann::json& value);
