#include "startup_checks.hpp"

#include <fmt/format.h>

std::string bind_failure(std::string_view service, Transport transport, const IpAddress& address, std::uint16_t port,
                         const IoError& error) {
    return fmt::format("{}: {} {}: {}", service, transport == Transport::Tcp ? "tcp" : "udp",
                       SocketAddress{address, port}, error.text);
}

std::expected<Socket, IoError> bind_service(std::string_view service, Transport transport, const IpAddress& address,
                                            std::uint16_t port) {
    auto bound = transport == Transport::Tcp ? bind_tcp_listener(address, port) : bind_udp(address, port);
    if (!bound) {
        return std::unexpected(IoError{bound.error().kind, bind_failure(service, transport, address, port, bound.error())});
    }
    return bound;
}

void NewFiles::note(const std::filesystem::path& path) {
    std::error_code error;
    // Not found is the one status that says nothing is there (an unreadable parent is not it).
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
        absent_.push_back(path);
    }
}

void NewFiles::remove_new() const {
    for (const auto& path : absent_) {
        std::error_code error;
        // remove() takes a file or an empty directory and nothing else.
        std::filesystem::remove(path, error);
    }
}
