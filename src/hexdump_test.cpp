/*
 * Compares dumps with exact text for a short line, a full line with one byte left over, and no
 * input.
 */
#include "hexdump.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Hexdump, FiveBytesMakeOnePaddedLine) {
    const std::vector<std::uint8_t> bytes{0x48, 0x65, 0x6C, 0x6C, 0x0A};
    // Three gaps finish the first half, then comes the extra blank, then eight gaps for the second
    // half.
    const std::string expected = "  000000  48 65 6c 6c 0a " + std::string(3 * 3, ' ') + " " +
                                 std::string(8 * 3, ' ') + " |Hell.|\n";
    EXPECT_EQ(hexdump(bytes), expected);
}

TEST(Hexdump, FullLinesAndOffsets) {
    // Seventeen bytes, A to Q, push Q onto a second line.
    std::vector<std::uint8_t> bytes(17);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x41 + i);
    }
    const std::string dump = hexdump(bytes);
    EXPECT_EQ(dump.substr(0, dump.find('\n') + 1),
              "  000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n");
    EXPECT_NE(dump.find("  000010  51 "), std::string::npos);
    EXPECT_TRUE(dump.ends_with("|Q|\n"));
}

TEST(Hexdump, EmptyGivesNothing) { EXPECT_EQ(hexdump({}), ""); }
