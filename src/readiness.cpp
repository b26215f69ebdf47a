#include "readiness.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include <fmt/format.h>

#include "io_error.hpp"

std::optional<std::string> notify_service_manager(std::string_view state) {
    const std::string text(state);
    const int sent = ::sd_notify(0, text.c_str());
    if (sent >= 0) {
        return std::nullopt;  // sent, or no NOTIFY_SOCKET to send to
    }
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return fmt::format("cannot tell systemd {} through NOTIFY_SOCKET {}: {}", text, socket ? socket : "",
                       errno_text(-sent));
}
