#pragma once
// What start-up does so that an operator can act on its failures: binding names the service,
// the protocol, the address and the port ("website redirect: tcp 127.0.0.1:80: Address already
// in use (os error 98)"), and the files and directories a start creates are noted beforehand so
// that a start that fails takes them away again and leaves nothing new behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "io_error.hpp"
#include "net.hpp"

enum class Transport { Tcp, Udp };

// A bound listening TCP socket or a bound UDP socket for the service; the error as above.
std::expected<Socket, IoError> bind_service(std::string_view service, Transport transport, const IpAddress& address,
                                            std::uint16_t port);
// The text of a bind failure of the service.
std::string bind_failure(std::string_view service, Transport transport, const IpAddress& address, std::uint16_t port,
                         const IoError& error);

// Paths that may come into being during start-up.
class NewFiles {
public:
    // Remembers the path when nothing is there yet.
    void note(const std::filesystem::path& path);
    // Removes each remembered path that exists now: a file, or a directory when it is empty.
    void remove_new() const;

private:
    std::vector<std::filesystem::path> absent_;
};
