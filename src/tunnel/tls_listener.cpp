/*
 * Puts TLS in front of a stream service. spawn_tls_listener gives the plain listener a callback
 * that runs serve_tls for a connection, and the service sees the stream only after the handshake
 * has succeeded.
 */
#include "tunnel/tls_listener.hpp"

#include <chrono>

#include "console.hpp"
#include "tunnel/tls_stream.hpp"

namespace {

// Used for the stream's timeouts and also for a fixed deadline, which does not move on when a
// client sends its handshake in small pieces.
constexpr Duration kHandshakeTime = std::chrono::seconds(10);
constexpr Duration kCloseAlertTime = std::chrono::seconds(2);

constexpr std::string_view kFailedHandshakes = "failed TLS handshakes";

void serve_tls(const std::string& name, const TlsServerConfig& config, StreamService& service, SecurityLog& log,
               Socket socket, const SocketAddress& client, std::uint64_t connection) {
    auto stream = TlsStream::accept(config, std::move(socket));
    if (!stream) {
        write_stderr(fmt::format("[{} {}] {}: {}\n", name, connection, client, stream.error()));
        return;
    }
    (void)(*stream)->set_timeouts(kHandshakeTime, kHandshakeTime);
    (*stream)->set_deadline(std::chrono::steady_clock::now() + kHandshakeTime);
    if (auto shaken = (*stream)->handshake(); !shaken) {
        // Stalled or garbled handshakes come by the thousand under attack: once a minute per network.
        log.write(SecurityKind{fmt::format("[{}] ", name), kFailedHandshakes}, client.ip, shaken.error().text,
                  fmt::format("[{} {}] {}: TLS handshake: {}\n", name, connection, client, shaken.error()));
        return;
    }
    // The stream stays owned here, so the closing alert can follow once the service returns.
    service.serve(**stream, client, connection);
    (*stream)->close_notify(kCloseAlertTime);
}

}  // namespace

std::thread spawn_tls_listener(std::string name, Socket listener, ListenerLimits limits,
                               std::shared_ptr<const TlsServerConfig> config, std::shared_ptr<StreamService> service) {
    // Copied before `limits` is moved away in the call below. It must not be null, since the
    // callback dereferences it.
    std::shared_ptr<SecurityLog> log = limits.security_log;
    // The callback shares ownership of the configuration, service and log, so they live as long as
    // it does.
    return spawn_listener(name, std::move(listener), std::move(limits),
                          [name, config = std::move(config), service = std::move(service), log = std::move(log)](
                              Socket socket, const SocketAddress& client, std::uint64_t connection) {
                              serve_tls(name, *config, *service, *log, std::move(socket), client, connection);
                          });
}
