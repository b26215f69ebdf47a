// Tunnel headers: six bytes name a port exactly when the first four are the magic, the port is
// the last two big-endian, and `header_for` gives those six bytes back.

#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tunnel/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    std::array<std::uint8_t, tunnel::kHeaderSize> header{};
    const auto bytes = input.bytes(header.size());
    std::copy(bytes.begin(), bytes.end(), header.begin());

    const auto port = parse_tunnel_header(header);
    const bool magic = std::equal(tunnel::kMagic.begin(), tunnel::kMagic.end(), header.begin());
    fuzz::check(port.has_value() == magic, "a header judged against its magic");
    if (!port) {
        fuzz::check(fmt::format("{}", port.error()) == "not a tunnel header", "the error's text");
        return 0;
    }
    fuzz::check(*port == (header[4] << 8 | header[5]), "the port is not the last two bytes");
    fuzz::check(tunnel::header_for(*port) == header, "the header for the port differs");
    return 0;
}
