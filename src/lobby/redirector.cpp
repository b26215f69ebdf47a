/*
 * Points a newly connected client at the lobby. respond picks a handler by tag, and state_ moves
 * in one direction: from Fresh, through CipherAgreed if the client announces a cipher, to
 * Directed. Both handlers change state_ after their last check has passed, so a refused request
 * leaves it as it was.
 */
#include "lobby/redirector.hpp"

#include <algorithm>

#include "lobby/messages.hpp"

namespace {

// The explicit length keeps the trailing NUL in the view: ten visible characters and the
// terminator make 11. A body without the NUL does not match.
constexpr std::string_view kCipher{"RC4+MD5-V2\0", 11};

}  // namespace

Redirector::Redirector(IpAddress lobby_address, std::uint16_t lobby_port, std::unique_ptr<Entropy> entropy,
                       FieldLimits limits)
    : limits_(limits), lobby_address_(lobby_address), lobby_port_(lobby_port), entropy_(std::move(entropy)) {}

std::expected<std::vector<Packet>, Rejection> Redirector::respond(Packet request) {
    if (request.tag == Tag("@tic")) {
        return announce_cipher(request);
    }
    if (request.tag == Tag("@dir")) {
        return direct(request);
    }
    return std::unexpected(Rejection(request.tag, "unknown command"));
}

std::expected<std::vector<Packet>, Rejection> Redirector::announce_cipher(const Packet& request) {
    if (state_ != State::Fresh) {
        return std::unexpected(Rejection(request.tag, "out of order"));
    }
    if (!request.code.is_zero()) {
        return std::unexpected(Rejection::create(request.tag, MessageError::unexpected_code(request.code)));
    }
    if (request.body_text() != kCipher) {
        return std::unexpected(Rejection::create(request.tag, MessageError::invalid_value("cipher")));
    }
    state_ = State::CipherAgreed;
    return std::vector<Packet>{};
}

std::expected<std::vector<Packet>, Rejection> Redirector::direct(const Packet& request) {
    // Fresh and CipherAgreed both pass, which is what makes the announcement optional.
    if (state_ == State::Directed) {
        return std::unexpected(Rejection(request.tag, "out of order"));
    }
    if (auto parsed = DirRequest::parse(request, limits_); !parsed) {
        return std::unexpected(Rejection::create(request.tag, parsed.error()));
    }
    // One draw serves both values: four bytes for the session number, sixteen for the mask.
    std::array<std::uint8_t, 20> random{};
    if (auto filled = entropy_->fill(random); !filled) {
        return std::unexpected(Rejection::create(request.tag, filled.error()));
    }
    state_ = State::Directed;
    DirReply reply;
    reply.address = lobby_address_;
    reply.port = lobby_port_;
    // The first byte is the highest: 12 34 56 78 gives 0x12345678. Widening each byte first keeps
    // the shifts unsigned.
    reply.session = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                    (std::uint32_t{random[2]} << 8) | std::uint32_t{random[3]};
    std::copy(random.begin() + 4, random.end(), reply.mask.begin());
    return std::vector<Packet>{reply.to_packet()};
}

ResponderFactory redirector_factory(IpAddress lobby_address, std::uint16_t lobby_port) {
    return [lobby_address, lobby_port](const IpAddress&) -> std::unique_ptr<Responder> {
        return std::make_unique<Redirector>(lobby_address, lobby_port, std::make_unique<OsEntropy>());
    };
}
