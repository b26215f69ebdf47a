/*
 * Drives FrameDecoder as a connection would, by appending bytes and asking for the next packet,
 * and checks encode() both against literal bytes and through the decoder. header() supplies the
 * twelve header bytes, so a test can announce a length without sending a body.
 */
#include "lobby/framing.hpp"

#include <gtest/gtest.h>

namespace {

// The code field is left zero, and the length is written as given, even when no decoder would
// accept it.
std::vector<std::uint8_t> header(std::uint32_t length, Tag tag = Tag("test")) {
    return {tag.bytes[0], tag.bytes[1], tag.bytes[2], tag.bytes[3], 0, 0, 0, 0,
            static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(FrameDecoder, HeaderOfTwelveIsAnEmptyPacket) {
    FrameDecoder decoder(4096);
    // The announced length counts the header itself, so 12 is the smallest valid value and means
    // no body.
    decoder.append(header(12, Tag("~png")));
    auto result = decoder.next_packet();
    ASSERT_TRUE(std::holds_alternative<Packet>(result));
    EXPECT_EQ(std::get<Packet>(result).tag, Tag("~png"));
    EXPECT_TRUE(std::get<Packet>(result).body.empty());
    EXPECT_FALSE(decoder.holds_partial_packet());
}

TEST(FrameDecoder, RefusesBadLengthsBeforeAnyBodyByte) {
    struct Case {
        std::uint32_t length;
        std::size_t limit;
        std::string text;
    };
    const Case cases[] = {
        {11, 4096, "packet length 11 is shorter than its header"},
        {0, 4096, "packet length 0 is shorter than its header"},
        {4097, 4096, "packet length 4097 is over the limit of 4096"},
        // Below 12 and above a limit under 12: only TooShort is reported.
        {5, 4, "packet length 5 is shorter than its header"},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder(c.limit);
        decoder.append(header(c.length));
        auto result = decoder.next_packet();
        ASSERT_TRUE(std::holds_alternative<FrameError>(result)) << c.length;
        EXPECT_EQ(std::get<FrameError>(result).to_string(), c.text);
        // Zero tells the reader that no further byte can help, although the refused header is
        // still held.
        EXPECT_EQ(decoder.bytes_wanted(), 0u);
        // The same error on every later call.
        EXPECT_EQ(std::get<FrameError>(decoder.next_packet()).to_string(), c.text);
    }
}

TEST(FrameDecoder, AcceptsExactlyTheLimit) {
    FrameDecoder decoder(4096);
    decoder.append(header(4096));
    // The limit is inclusive and applies to the whole packet, header included, which leaves 4084
    // bytes of body to wait for.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(decoder.next_packet()));
    EXPECT_EQ(decoder.bytes_wanted(), 4096u - 12u);
}

TEST(FrameDecoder, BytesWantedFollowsTheHeaderThenTheBody) {
    FrameDecoder decoder(4096);
    EXPECT_EQ(decoder.bytes_wanted(), 12u);
    const auto bytes = header(20);
    // The header arrives in two parts. After 7 of its 12 bytes the decoder asks for the other 5
    // and not for any body, since the length is still incomplete.
    decoder.append(std::span(bytes).first(7));
    EXPECT_EQ(decoder.bytes_wanted(), 5u);
    EXPECT_TRUE(decoder.holds_partial_packet());
    decoder.append(std::span(bytes).subspan(7));
    // 20 announced less the 12 held.
    EXPECT_EQ(decoder.bytes_wanted(), 8u);
    EXPECT_TRUE(std::holds_alternative<NeedMore>(decoder.next_packet()));
    const std::vector<std::uint8_t> body{1, 2, 3, 4, 5, 6, 7, 8};
    decoder.append(body);
    auto result = decoder.next_packet();
    ASSERT_TRUE(std::holds_alternative<Packet>(result));
    EXPECT_EQ(std::get<Packet>(result).body, body);
    // Handing out the packet emptied the buffer, so the decoder is back to waiting for a full
    // header.
    EXPECT_EQ(decoder.bytes_wanted(), 12u);
}

TEST(Encode, PingWithOneByteBody) {
    const Packet packet{Tag("~png"), kZeroCode, {0x00}};
    auto wire = encode(packet);
    ASSERT_TRUE(wire);
    // The total is 12 + 1 = 13, written as 00 00 00 0D after the tag and the zero code; the last
    // zero is the body.
    const std::vector<std::uint8_t> expected{0x7E, 0x70, 0x6E, 0x67, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0};
    EXPECT_EQ(*wire, expected);
}

TEST(Encode, RoundTripsThroughTheDecoder) {
    // A nonzero code and a NUL inside the body show that the code is carried over and that the
    // body is not treated as a C string.
    const Packet packet{Tag("news"), Tag("new8"), {'a', 'b', 0}};
    auto wire = encode(packet);
    ASSERT_TRUE(wire);
    FrameDecoder decoder(4096);
    decoder.append(*wire);
    auto result = decoder.next_packet();
    ASSERT_TRUE(std::holds_alternative<Packet>(result));
    EXPECT_EQ(std::get<Packet>(result).code, Tag("new8"));
    EXPECT_EQ(std::get<Packet>(result).body, packet.body);
}

TEST(Tag, TextFormEscapesEverythingOutsidePrintable) {
    EXPECT_EQ(Tag("~png").to_string(), "~png");
    EXPECT_EQ(Tag().to_string(), "\\x00\\x00\\x00\\x00");
    // The space is escaped as well, because the range shown as plain text starts at 0x21.
    EXPECT_EQ(Tag(std::array<std::uint8_t, 4>{' ', 'a', 0x7F, 0xFF}).to_string(), "\\x20a\\x7f\\xff");
}

}  // namespace
