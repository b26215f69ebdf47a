#pragma once
// A placeholder service: logs the connection and closes it at once.

#include <string>

#include "serving.hpp"

class NotServed final : public StreamService {
public:
    explicit NotServed(std::string name) : name_(std::move(name)) {}
    // Writes "[{name} {connection}] {client}: not served yet, closed" to standard output.
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;

private:
    std::string name_;
};
