#pragma once
// Web Push message encryption (RFC 8291) in the aes128gcm content coding (RFC 8188): one
// record, a fresh 16-byte salt and a fresh ephemeral P-256 key for every message, both wiped
// once the message is sealed, like the shared secret and every key derived from it.
//
// The body is salt (16) ‖ record size (4, big-endian, 4096) ‖ key id length (1, 65) ‖ the
// ephemeral public key (65) ‖ the sealed record (payload ‖ 0x02 ‖ 16-byte tag). A record
// size of 4096, as in RFC 8291's own example, is greater than any record this writes, as
// RFC 8188 requires; the payload is limited so that the whole body fits the 4096 bytes
// every push service must accept.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "push/p256.hpp"
#include "random.hpp"

namespace push {

inline constexpr std::uint32_t kRecordSize = 4096;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHeaderBytes = kSaltBytes + 4 + 1 + kPointBytes;  // 86
inline constexpr std::size_t kTagBytes = 16;
// 4096 - 86 - 1 - 16: the longest payload whose body still fits 4096 bytes in one record.
inline constexpr std::size_t kMaxPayloadBytes = kRecordSize - kHeaderBytes - 1 - kTagBytes;

struct EncryptionError {
    enum class Kind {
        BadKey,  // the browser's key is not a point on P-256
        Failed,  // anything else; `text` says what
    };
    Kind kind = Kind::Failed;
    std::string text;
};

// What a message is sealed with besides the browser's keys; drawn fresh for each message.
struct EphemeralInputs {
    Secret<kSaltBytes> salt;
    Scalar key;
};

// The library's private random generator (seeded from the system's random source), for the
// per-message salts and keys: unlike OsEntropy it needs no system call per message.
class LibraryEntropy final : public Entropy {
public:
    std::expected<void, IoError> fill(std::span<std::uint8_t> buffer) override;
};

// Draws the salt and a valid ephemeral scalar (up to 16 draws for the scalar).
std::expected<EphemeralInputs, std::string> draw_ephemeral(Entropy& entropy);

// Seals the payload for the browser with fresh inputs from `entropy`.
std::expected<std::vector<std::uint8_t>, EncryptionError> encrypt_message(
    std::string_view payload, const PointBytes& p256dh, std::span<const std::uint8_t, 16> auth, Entropy& entropy);

// The same with the inputs given (known-answer tests); they are wiped here either way.
std::expected<std::vector<std::uint8_t>, EncryptionError> encrypt_with(
    std::string_view payload, const PointBytes& p256dh, std::span<const std::uint8_t, 16> auth,
    EphemeralInputs inputs);

// Opens a body sealed as above with the browser's private key and auth secret: the payload,
// or an error text. For tests and the load tools (a browser does this).
std::expected<std::string, std::string> decrypt_message(std::span<const std::uint8_t> body,
                                                        const Scalar& browser_key,
                                                        std::span<const std::uint8_t, 16> auth);

}  // namespace push
