#pragma once
// The TLS listener: the listener loop of serving (both connection limits, one thread per
// connection) with a TLS session made over each accepted socket before the service sees it.

#include <memory>
#include <string>
#include <thread>

#include "net.hpp"
#include "serving.hpp"
#include "tunnel/certificate.hpp"

// Each connection thread makes a TLS session from `config`, runs the handshake within 10
// seconds (10-second read and write time-outs, a deadline 10 seconds after the start), calls
// the service with the TLS stream, which still carries those times, and then sends the close
// alert under a 2-second deadline. A failed handshake is logged as
// "[{name} {connection}] {client}: TLS handshake: {error}" through the limits' security log
// (once a minute per network, then "[{name}] … and {n} more failed TLS handshakes from …").
std::thread spawn_tls_listener(std::string name, Socket listener, ListenerLimits limits,
                               std::shared_ptr<const TlsServerConfig> config, std::shared_ptr<StreamService> service);
