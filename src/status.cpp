#include "status.hpp"

#include <chrono>

#include <fmt/format.h>

#include "version.hpp"

namespace {

// The version is the project's own text (digits, letters, ".", "-", "(", ")" and blanks), but a
// quote or a backslash must still not end the JSON string.
std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            continue;
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

ServerStatus::ServerStatus(Count players, Count games, std::shared_ptr<const Clock> clock, std::string version)
    : players_(std::move(players)),
      games_(std::move(games)),
      clock_(std::move(clock)),
      started_(clock_->now()),
      version_(version.empty() ? std::string(program_version()) : std::move(version)) {}

std::uint64_t ServerStatus::uptime_seconds() const {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - started_);
    return up.count() < 0 ? 0 : static_cast<std::uint64_t>(up.count());
}

std::string ServerStatus::json() const {
    return fmt::format(R"({{"players_online":{},"games_open":{},"version":{},"uptime_seconds":{}}})",
                       players_online(), games_open(), json_string(version_), uptime_seconds());
}

std::string ServerStatus::line() const {
    return fmt::format("{} players online · {} games open", players_online(), games_open());
}
