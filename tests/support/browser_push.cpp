/*
 * Makes the key texts of a push subscription, spoils them on request and builds the form body that
 * carries them. new_browser_keys takes a public point from new_point and random bytes for the
 * secret and encodes both with base64url_text. off_curve goes the other way through decode_point,
 * alters the raw point until on_curve refuses it, and encodes it again. The OpenSSL calls behind
 * new keys report failure as text in std::expected, and nothing is kept between calls.
 */
#include "support/browser_push.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace testing_support {
namespace {

// One format byte and two 32-byte coordinates. These 520 bits become 87 base64url characters, the
// last one carrying four bits.
constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kAuthBytes = 16;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};

// Returns just the public half. The private key is freed on return, so nothing encrypted to this
// point can be decrypted later.
std::expected<std::array<std::uint8_t, kPointBytes>, std::string> new_point() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(context.get(), SN_X9_62_prime256v1) <= 0) {
        return std::unexpected("no P-256 key generation");
    }
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_generate(context.get(), &made) <= 0) {
        return std::unexpected("no P-256 key made");
    }
    // Owned from here on, so that each return below frees the key pair.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(made);
    std::array<std::uint8_t, kPointBytes> point{};
    std::size_t size = 0;
    // A compressed encoding would be 33 bytes beginning with 0x02 or 0x03, so both the size and
    // the first byte are checked.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &size) <= 0 ||
        size != point.size() || point[0] != 0x04) {
        return std::unexpected("the public key is not an uncompressed point");
    }
    return point;
}

bool on_curve(std::span<const std::uint8_t> point) {
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<EC_POINT, PointFree> decoded(group ? EC_POINT_new(group.get()) : nullptr);
    return decoded && EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), nullptr) == 1;
}

// Reverses base64url_text for 65 bytes. The text must use the alphabet below; 87 characters give
// 522 bits, of which the last two are padding and are dropped.
std::array<std::uint8_t, kPointBytes> decode_point(std::string_view text) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::array<std::uint8_t, kPointBytes> bytes{};
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t out = 0;
    for (char c : text) {
        bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
        held += 6;
        if (held >= 8 && out < bytes.size()) {
            held -= 8;
            bytes[out++] = static_cast<std::uint8_t>(bits >> held);
        }
    }
    return bytes;
}

}  // namespace

// Collects bits and emits six at a time. The single byte 0xFF gives '_' for its first six bits,
// then its last two, padded to 110000, give 'w'.
std::string base64url_text(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += kAlphabet[(bits >> held) & 0x3F];
        }
    }
    // Left-over bits move to the top of a final character: 16 bytes are 128 bits, so 21 characters
    // take 126 and a 22nd holds two.
    if (held > 0) {
        text += kAlphabet[(bits << (6 - held)) & 0x3F];
    }
    return text;
}

std::expected<BrowserPushKeys, std::string> new_browser_keys() {
    const auto point = new_point();
    if (!point) {
        return std::unexpected(fmt::format("OpenSSL: {}", point.error()));
    }
    std::array<std::uint8_t, kAuthBytes> auth{};
    if (RAND_bytes(auth.data(), static_cast<int>(auth.size())) != 1) {
        return std::unexpected("OpenSSL: no random bytes");
    }
    return BrowserPushKeys{base64url_text(*point), base64url_text(auth)};
}

BrowserPushKeys off_curve(const BrowserPushKeys& keys) {
    auto point = decode_point(keys.p256dh);
    // Another y for the same x lies on the curve only as the negated point, which a small change
    // of the last byte never gives; checked all the same.
    for (std::uint8_t change = 1; on_curve(point); ++change) {
        point[kPointBytes - 1] ^= change;
    }
    return {base64url_text(point), keys.auth};
}

std::string form_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                           c == '-' || c == '.' || c == '_';
        if (plain) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            // Without the cast a signed char such as 0xC3 would be formatted as a negative number
            // instead of two hex digits.
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// The key texts need no escaping, since form_value would leave base64url characters as they are.
// The csrf text is also inserted unchanged and must already suit a form.
std::string subscribe_form(std::string_view csrf, std::string_view endpoint, const BrowserPushKeys& keys) {
    return fmt::format("csrf={}&endpoint={}&p256dh={}&auth={}", csrf, form_value(endpoint), keys.p256dh, keys.auth);
}

}  // namespace testing_support
