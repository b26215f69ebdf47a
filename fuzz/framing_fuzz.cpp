// The lobby's frame decoder, fed the way the connection loop feeds it: never more than the bytes
// it wants, in reads of a size the first input byte picks. Every packet it yields must encode
// back to exactly the bytes it was made of, and a refused header must stay refused.

#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "lobby/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const std::uint8_t shape = input.byte();
    // Mostly the lobby's limit; sometimes a tiny one so that refusals are common too.
    const std::size_t limit = (shape & 0x80) != 0 ? 4096 : std::size_t{12} + (shape & 0x3F);
    const std::size_t read_size = std::size_t{1} + (shape & 0x0F) * 37;
    auto stream = input.rest();

    FrameDecoder decoder(limit);
    std::vector<std::uint8_t> consumed;  // bytes given to the decoder since its last packet
    while (true) {
        const std::size_t wanted = decoder.bytes_wanted();
        fuzz::check(wanted > 0 || decoder.holds_partial_packet(), "an empty decoder wants nothing");
        if (wanted > 0 && !stream.empty()) {
            const std::size_t n = std::min({wanted, read_size, stream.size()});
            decoder.append(stream.first(n));
            consumed.insert(consumed.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
            stream = stream.subspan(n);
        }
        fuzz::check(consumed.size() <= std::max(limit, kHeaderSize), "the decoder holds more than its limit");
        FrameResult result = decoder.next_packet();
        if (auto* refused = std::get_if<FrameError>(&result)) {
            fuzz::check(decoder.bytes_wanted() == 0, "a refused header still wants bytes");
            fuzz::check(std::get<FrameError>(decoder.next_packet()) == *refused, "a refusal changed");
            fuzz::check(!refused->to_string().empty(), "a refusal without text");
            return 0;
        }
        if (auto* packet = std::get_if<Packet>(&result)) {
            auto wire = encode(*packet);
            fuzz::check(wire.has_value() && *wire == consumed, "a packet does not encode to its bytes");
            fuzz::check(!decoder.holds_partial_packet(), "bytes left after a packet");
            fuzz::check(packet->tag.to_string().size() >= 4, "a tag's text is too short");
            consumed.clear();
            continue;
        }
        if (stream.empty()) {
            fuzz::check(decoder.holds_partial_packet() == !consumed.empty(), "partial packet misreported");
            return 0;
        }
    }
}
