/*
 * Logs one line and returns, leaving the stream unread and unwritten.
 */
#include "not_served.hpp"

#include "console.hpp"

void NotServed::serve(TimedStream&, const SocketAddress& client, std::uint64_t connection) {
    write_stdout(fmt::format("[{} {}] {}: not served yet, closed\n", name_, connection, client));
}
