#pragma once
// Lobby packets: a 12-byte header (tag, code, big-endian total length) and a body, and the
// incremental decoder that the connection loop feeds without ever reading ahead.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

// Four bytes naming a message (or, in the code field, an outcome), compared byte for byte.
struct Tag {
    std::array<std::uint8_t, 4> bytes{};

    constexpr Tag() = default;
    constexpr explicit Tag(std::array<std::uint8_t, 4> b) : bytes(b) {}
    // From four characters, e.g. Tag("@dir"). Anything else is a programming error.
    consteval Tag(const char (&text)[5])
        : bytes{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])} {}
    static Tag from(std::string_view four);

    bool is_zero() const { return bytes == std::array<std::uint8_t, 4>{}; }
    // Printable bytes 0x21..0x7E as themselves, everything else as \xNN.
    std::string to_string() const;
    auto operator<=>(const Tag&) const = default;
};

inline constexpr Tag kZeroCode{};

struct Packet {
    Tag tag;
    Tag code;
    std::vector<std::uint8_t> body;

    std::string_view body_text() const {
        return {reinterpret_cast<const char*>(body.data()), body.size()};
    }
};

inline constexpr std::size_t kHeaderSize = 12;

struct FrameError {
    enum class Kind { TooShort, TooLong };
    Kind kind;
    std::uint32_t announced;
    std::size_t limit = 0;

    std::string to_string() const;
    bool operator==(const FrameError&) const = default;
};

struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};

using FrameResult = std::variant<NeedMore, FrameError, Packet>;

class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t limit) : limit_(limit) {}

    // How many bytes the reader may ask for next: 12 − held before the header, the rest of the
    // packet once the header is accepted, 0 once it is refused.
    std::size_t bytes_wanted() const;
    bool holds_partial_packet() const { return !held_.empty(); }
    void append(std::span<const std::uint8_t> bytes) { held_.insert(held_.end(), bytes.begin(), bytes.end()); }
    FrameResult next_packet();

private:
    std::expected<std::uint32_t, FrameError> announced_length() const;

    std::size_t limit_;
    std::vector<std::uint8_t> held_;
};

struct EncodeError {
    std::size_t body_size;
};

// The wire bytes; fails only when the total length does not fit in 32 bits.
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Packet& packet);

template <>
struct fmt::formatter<Tag> : fmt::formatter<std::string_view> {
    auto format(const Tag& t, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<FrameError> : fmt::formatter<std::string_view> {
    auto format(const FrameError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
