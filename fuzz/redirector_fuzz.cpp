// The redirector's port as a client reaches it: the input is the byte stream the client sends,
// delivered in reads of a size the first byte picks, through the lobby connection loop to the
// redirector. The connection must end for a stated reason, and whatever was written back must be
// whole packets whose bodies are field lists.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "fuzz_support.hpp"
#include "lobby/connection.hpp"
#include "lobby/fields.hpp"
#include "lobby/framing.hpp"
#include "lobby/redirector.hpp"
#include "random.hpp"
#include "serving.hpp"

namespace {

// The client's bytes, then its close; everything written is kept.
class ScriptedStream final : public TimedStream {
public:
    ScriptedStream(std::span<const std::uint8_t> incoming, std::size_t read_size)
        : incoming_(incoming), read_size_(read_size) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), read_size_, incoming_.size()});
        std::copy_n(incoming_.begin(), n, buffer.begin());
        incoming_ = incoming_.subspan(n);
        return n;
    }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    std::expected<void, IoError> flush() override { return {}; }
    std::expected<void, IoError> set_timeouts(std::optional<Duration>, std::optional<Duration>) override {
        return {};
    }
    void set_deadline(std::optional<Instant>) override {}

    std::vector<std::uint8_t> written;

private:
    std::span<const std::uint8_t> incoming_;
    std::size_t read_size_;
};

void check_written(const std::vector<std::uint8_t>& written) {
    FrameDecoder decoder(std::size_t{1} << 20);
    decoder.append(written);
    while (decoder.holds_partial_packet()) {
        FrameResult next = decoder.next_packet();
        const auto* packet = std::get_if<Packet>(&next);
        fuzz::check(packet != nullptr, "the redirector wrote a partial or malformed packet");
        fuzz::check(Fields::parse(packet->body, kLobbyFieldLimits).has_value(), "a reply that is not a field list");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::size_t read_size = std::size_t{1} + input.byte() * 17u;
    ScriptedStream stream(input.rest(), read_size);
    Redirector redirector(IpAddress::v4(0x7F000001), 10901, FakeEntropy().boxed());
    const FakeClock clock;

    std::size_t requests = 0;
    const Closed closed = serve_timed(
        stream, redirector, kLobbyConnectionTiming,
        [&](PacketDirection direction, const Packet&) { requests += direction == PacketDirection::Incoming; },
        clock);
    fuzz::check(closed.kind != Closed::Kind::Io, "an i/o error from a stream that has none");
    fuzz::check(!closed.to_string().empty(), "a close without a reason");
    fuzz::check(requests <= kLobbyConnectionTiming.packets_per_window, "more requests than a window allows");
    check_written(stream.written);
    return 0;
}
