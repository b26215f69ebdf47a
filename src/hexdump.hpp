#pragma once
// The hex dump of the lobby packet dump and the capture tool: 16 bytes a line, offset, hex
// columns with an extra blank after the eighth, and the printable bytes between bars.

#include <span>
#include <string>

std::string hexdump(std::span<const std::uint8_t> bytes);
