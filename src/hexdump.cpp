/*
 * Builds the text one line per pass, so empty input gives an empty string.
 */
#include "hexdump.hpp"

#include <cstdint>

#include <fmt/format.h>

std::string hexdump(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        const auto line = bytes.subspan(offset, std::min<std::size_t>(16, bytes.size() - offset));
        out += fmt::format("  {:06x}  ", offset);
        for (std::size_t i = 0; i < 16; ++i) {
            // Missing bytes become three blanks to keep the bars aligned; five bytes leave eleven
            // such gaps.
            out += i < line.size() ? fmt::format("{:02x} ", line[i]) : std::string("   ");
            if (i == 7) {
                out += ' ';
            }
        }
        out += " |";
        for (std::uint8_t byte : line) {
            // A line feed, for one, becomes a dot.
            out += (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
        }
        out += "|\n";
    }
    return out;
}
