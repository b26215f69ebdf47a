#pragma once
// The redirector: the game's first stop. It takes an optional cipher announcement and one
// directory request, answers with the lobby's address and port and two random values, and
// refuses everything else.

#include <cstdint>
#include <memory>

#include "lobby/connection.hpp"
#include "lobby/lobby_stream.hpp"
#include "lobby/fields.hpp"
#include "net.hpp"
#include "random.hpp"

class Redirector final : public Responder {
public:
    enum class State { Fresh, CipherAgreed, Directed };

    Redirector(IpAddress lobby_address, std::uint16_t lobby_port, std::unique_ptr<Entropy> entropy,
               FieldLimits limits = kLobbyFieldLimits);

    std::expected<std::vector<Packet>, Rejection> respond(Packet request) override;
    // The redirector never offers a keepalive and has nothing to push.
    std::optional<Packet> keepalive() override { return std::nullopt; }
    std::vector<Packet> pushes() override { return {}; }

    State state() const { return state_; }

private:
    std::expected<std::vector<Packet>, Rejection> announce_cipher(const Packet& request);
    std::expected<std::vector<Packet>, Rejection> direct(const Packet& request);

    FieldLimits limits_;
    IpAddress lobby_address_;
    std::uint16_t lobby_port_;
    State state_ = State::Fresh;
    std::unique_ptr<Entropy> entropy_;
};

// The redirector's factory for its LobbyStreamService: a fresh Redirector per connection,
// whatever the client's address, each with its own system entropy.
ResponderFactory redirector_factory(IpAddress lobby_address, std::uint16_t lobby_port);
