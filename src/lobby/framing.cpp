/*
 * Turns packets into wire bytes and collects wire bytes back into packets. The decoder holds the
 * bytes of one packet at a time: a reader asks bytes_wanted(), appends no more than that, and
 * calls next_packet(), which empties the buffer when it hands a packet out. Both questions rely on
 * the same check of the announced length, so they agree on when a header is refused.
 */
#include "lobby/framing.hpp"

#include <algorithm>
#include <span>

// Characters after the fourth are ignored and missing ones stay zero: "ab" gives 61 62 00 00.
Tag Tag::from(std::string_view four) {
    Tag tag;
    for (std::size_t i = 0; i < 4 && i < four.size(); ++i) {
        tag.bytes[i] = static_cast<std::uint8_t>(four[i]);
    }
    return tag;
}

std::string Tag::to_string() const {
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (byte >= 0x21 && byte <= 0x7E) {
            text.push_back(static_cast<char>(byte));
        } else {
            text += fmt::format("\\x{:02x}", byte);
        }
    }
    return text;
}

std::string FrameError::to_string() const {
    if (kind == Kind::TooShort) {
        return fmt::format("packet length {} is shorter than its header", announced);
    }
    return fmt::format("packet length {} is over the limit of {}", announced, limit);
}

std::expected<std::uint32_t, FrameError> FrameDecoder::announced_length() const {
    // Needs a full header in `held_`, which both callers check first. The bytes are widened before
    // the shift because a byte of 0x80 or more shifted by 24 would overflow a signed int. 00 00 10
    // 00 reads as 4096.
    const std::uint32_t length = (std::uint32_t{held_[8]} << 24) | (std::uint32_t{held_[9]} << 16) |
                                 (std::uint32_t{held_[10]} << 8) | std::uint32_t{held_[11]};
    if (length < kHeaderSize) {
        return std::unexpected(FrameError{FrameError::Kind::TooShort, length});
    }
    if (length > limit_) {
        return std::unexpected(FrameError{FrameError::Kind::TooLong, length, limit_});
    }
    return length;
}

std::size_t FrameDecoder::bytes_wanted() const {
    if (held_.size() < kHeaderSize) {
        return kHeaderSize - held_.size();
    }
    // The announced length includes the header, so a length of 20 with 12 bytes held leaves 8 to
    // read.
    auto length = announced_length();
    if (!length) {
        return 0;
    }
    return *length > held_.size() ? *length - held_.size() : 0;
}

FrameResult FrameDecoder::next_packet() {
    if (held_.size() < kHeaderSize) {
        return NeedMore{};
    }
    auto length = announced_length();
    // A refused header stays in `held_`, so later calls report the same error.
    if (!length) {
        return length.error();
    }
    if (held_.size() < *length) {
        return NeedMore{};
    }
    Packet packet;
    std::copy_n(held_.begin(), 4, packet.tag.bytes.begin());
    std::copy_n(held_.begin() + 4, 4, packet.code.bytes.begin());
    // The body takes everything held after the header, not just the announced length. This is why
    // the reader must not append more than bytes_wanted().
    packet.body.assign(held_.begin() + kHeaderSize, held_.end());
    held_.clear();
    return packet;
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Packet& packet) {
    // Subtracting from the constant avoids an overflow that adding to the body size could cause.
    // The largest accepted body is 4294967283 bytes.
    if (packet.body.size() > std::size_t{0xFFFFFFFF} - kHeaderSize) {
        return std::unexpected(EncodeError{packet.body.size()});
    }
    const auto total = static_cast<std::uint32_t>(packet.body.size() + kHeaderSize);
    std::vector<std::uint8_t> wire;
    wire.reserve(total);
    wire.insert(wire.end(), packet.tag.bytes.begin(), packet.tag.bytes.end());
    wire.insert(wire.end(), packet.code.bytes.begin(), packet.code.bytes.end());
    wire.push_back(static_cast<std::uint8_t>(total >> 24));
    wire.push_back(static_cast<std::uint8_t>(total >> 16));
    wire.push_back(static_cast<std::uint8_t>(total >> 8));
    wire.push_back(static_cast<std::uint8_t>(total));
    wire.insert(wire.end(), packet.body.begin(), packet.body.end());
    return wire;
}
