#pragma once
// Tells systemd how the service is doing, through the notification socket it names in
// NOTIFY_SOCKET (libsystemd's sd_notify): READY=1 once every listener is up, STOPPING=1 when a
// stop begins. Without NOTIFY_SOCKET nothing is sent.

#include <optional>
#include <string>
#include <string_view>

// Sends the state ("READY=1", "STOPPING=1"). A warning text when NOTIFY_SOCKET is set but the
// notice could not be sent (a socket that is not there, a path that is too long): the server
// runs on without it.
std::optional<std::string> notify_service_manager(std::string_view state);
