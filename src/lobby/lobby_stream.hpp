#pragma once
// The lobby protocol as a TCP service: LobbyStreamService makes one Responder per connection,
// runs the connection loop on it and reports to a LobbyLog. EventLog and PacketDump are the two
// logs; they fix the console lines of the redirector and the lobby.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "console.hpp"
#include "lobby/connection.hpp"
#include "lobby/framing.hpp"
#include "net.hpp"
#include "serving.hpp"

// What a service reports about its connections. Shared by all connections of a service, so
// implementations must be safe for concurrent calls.
class LobbyLog {
public:
    virtual ~LobbyLog() = default;
    virtual void opened(std::string_view service, std::uint64_t connection, const SocketAddress& client) = 0;
    virtual void packet(std::string_view service, std::uint64_t connection, PacketDirection direction,
                        const Packet& packet) = 0;
    virtual void closed(std::string_view service, std::uint64_t connection, const SocketAddress& client,
                        const Closed& reason) = 0;
};

// Where a log writes: one call with the whole text of one event, made while the output lock is
// held. Standard output unless a test captures it.
using LogSink = std::function<void(std::string_view)>;

// One line per event: the connection, each incoming tag (outgoing packets are not logged) and
// the close reason.
//   [lobby 3] connection from 1.2.3.4:5
//   [lobby 3] <- auth
//   [lobby 3] 1.2.3.4:5: closed by peer
class EventLog final : public LobbyLog {
public:
    explicit EventLog(OutputLock lock, LogSink sink = write_stdout)
        : lock_(std::move(lock)), sink_(std::move(sink)) {}

    void opened(std::string_view service, std::uint64_t connection, const SocketAddress& client) override;
    void packet(std::string_view service, std::uint64_t connection, PacketDirection direction,
                const Packet& packet) override;
    void closed(std::string_view service, std::uint64_t connection, const SocketAddress& client,
                const Closed& reason) override;

private:
    void write(std::string_view text);

    OutputLock lock_;
    LogSink sink_;
};

// Every packet in both directions with its tag, code and size, then its body as a hex dump.
// The bodies of "auth", "pass" and "acct" hold passwords and tokens, those of "skey" the
// session key that unscrambles the passwords and those of "pers" the relay ticket: only their
// keys are shown.
//   [lobby 3] <- auth code=\x00\x00\x00\x00 42 bytes
//     fields: NAME PASS (values not logged)
class PacketDump final : public LobbyLog {
public:
    explicit PacketDump(OutputLock lock, LogSink sink = write_stdout)
        : lock_(std::move(lock)), sink_(std::move(sink)) {}

    void opened(std::string_view service, std::uint64_t connection, const SocketAddress& client) override;
    void packet(std::string_view service, std::uint64_t connection, PacketDirection direction,
                const Packet& packet) override;
    void closed(std::string_view service, std::uint64_t connection, const SocketAddress& client,
                const Closed& reason) override;

private:
    void write(std::string_view text);

    OutputLock lock_;
    LogSink sink_;
};

// The text PacketDump writes for one packet (its header line and the body lines).
std::string packet_dump_text(std::string_view service, std::uint64_t connection, PacketDirection direction,
                             const Packet& packet);

// Makes the responder of a new connection from the client's IP address. Never returns null.
using ResponderFactory = std::function<std::unique_ptr<Responder>(const IpAddress& client)>;

// The StreamService of the redirector and the lobby. For each connection: log it opened, make
// its responder, run the connection loop, log the reason it closed, then drop the responder.
class LobbyStreamService final : public StreamService {
public:
    // `name` appears in every log line ("redirector", "lobby"). `clock` measures the windows,
    // idle time and keepalives of the loop.
    LobbyStreamService(std::string name, ConnectionTiming timing, ResponderFactory factory,
                       std::shared_ptr<LobbyLog> log, std::unique_ptr<Clock> clock = std::make_unique<SystemClock>());

    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;

    const std::string& name() const { return name_; }
    const ConnectionTiming& timing() const { return timing_; }

private:
    std::string name_;
    ConnectionTiming timing_;
    ResponderFactory factory_;
    std::shared_ptr<LobbyLog> log_;
    std::unique_ptr<Clock> clock_;
};
