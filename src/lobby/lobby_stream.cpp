#include "lobby/lobby_stream.hpp"

#include <mutex>
#include <stdexcept>

#include "hexdump.hpp"
#include "lobby/fields.hpp"

namespace {

const char* arrow(PacketDirection direction) { return direction == PacketDirection::Outgoing ? "->" : "<-"; }

// The packets whose values are passwords, tokens, account secrets, the session key that
// unscrambles the passwords ("skey" replies carry it) or the relay ticket ("pers" replies).
bool hides_values(const Tag& tag) {
    // Tags match byte for byte: "AUTH" is not in this set, so its body is dumped in hex.
    return tag == Tag("auth") || tag == Tag("pass") || tag == Tag("acct") || tag == Tag("skey") ||
           tag == Tag("pers");
}

// The keys of a field list in order, or why it does not parse; never a value.
std::string field_keys(const Packet& packet) {
    // A list with no fields parses and gives an empty string, while a body that does not parse
    // gives the parser's error in parentheses.
    auto fields = Fields::parse(packet.body, kLobbyFieldLimits);
    if (!fields) {
        return fmt::format("(unparsed: {})", fields.error());
    }
    std::string keys;
    for (const auto& item : fields->items()) {
        if (!keys.empty()) {
            keys += ' ';
        }
        keys += item.key;
    }
    return keys;
}

}  // namespace

void EventLog::write(std::string_view text) {
    // The lock is held by pointer, so logs built with the same one take turns on the output.
    std::lock_guard guard(*lock_);
    sink_(text);
}

void EventLog::opened(std::string_view service, std::uint64_t connection, const SocketAddress& client) {
    write(fmt::format("[{} {}] connection from {}\n", service, connection, client));
}

void EventLog::packet(std::string_view service, std::uint64_t connection, PacketDirection direction,
                      const Packet& packet) {
    if (direction != PacketDirection::Incoming) {
        return;
    }
    write(fmt::format("[{} {}] <- {}\n", service, connection, packet.tag));
}

void EventLog::closed(std::string_view service, std::uint64_t connection, const SocketAddress& client,
                      const Closed& reason) {
    write(fmt::format("[{} {}] {}: {}\n", service, connection, client, reason));
}

std::string packet_dump_text(std::string_view service, std::uint64_t connection, PacketDirection direction,
                             const Packet& packet) {
    std::string text = fmt::format("[{} {}] {} {} code={} {} bytes\n", service, connection, arrow(direction),
                                   packet.tag, packet.code, packet.body.size());
    // This test has to come before the hex dump, which would print the values both as hex and as
    // text.
    if (hides_values(packet.tag)) {
        text += fmt::format("  fields: {} (values not logged)\n", field_keys(packet));
        return text;
    }
    text += hexdump(packet.body);
    return text;
}

void PacketDump::write(std::string_view text) {
    std::lock_guard guard(*lock_);
    sink_(text);
}

void PacketDump::opened(std::string_view service, std::uint64_t connection, const SocketAddress& client) {
    write(fmt::format("[{} {}] connection from {}\n", service, connection, client));
}

void PacketDump::packet(std::string_view service, std::uint64_t connection, PacketDirection direction,
                        const Packet& packet) {
    write(packet_dump_text(service, connection, direction, packet));
}

// The address is left out here, unlike in EventLog; the connection number leads back to the opened
// line that has it.
void PacketDump::closed(std::string_view service, std::uint64_t connection, const SocketAddress&,
                        const Closed& reason) {
    write(fmt::format("[{} {}] {}\n", service, connection, reason));
}

LobbyStreamService::LobbyStreamService(std::string name, ConnectionTiming timing, ResponderFactory factory,
                                       std::shared_ptr<LobbyLog> log, std::unique_ptr<Clock> clock)
    : name_(std::move(name)),
      timing_(timing),
      factory_(std::move(factory)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

void LobbyStreamService::serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) {
    log_->opened(name_, connection, client);
    std::unique_ptr<Responder> responder = factory_(client.ip);
    if (!responder) {
        throw std::logic_error(fmt::format("the {} service made no responder", name_));
    }
    responder->attach_hang_up([&stream] { stream.hang_up(); });
    const PacketCallback on_packet = [this, connection](PacketDirection direction, const Packet& packet) {
        log_->packet(name_, connection, direction, packet);
    };
    const Closed reason = serve_timed(stream, *responder, timing_, on_packet, *clock_);
    log_->closed(name_, connection, client, reason);
    responder.reset();
}
