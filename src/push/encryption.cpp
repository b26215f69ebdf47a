/*
 * Encrypts and decrypts Web Push messages, each a single aes128gcm record behind a header.
 * encrypt_message draws a fresh salt and key and hands them to encrypt_with, whose result depends
 * only on its arguments. Both directions go through ECDH, derive_keys and AES-128-GCM; the header
 * carries the salt and the sender's public key, from which the holder of the browser key derives
 * the same secrets. A salt and key pair must serve one message only, because repeating it for the
 * same recipient repeats the GCM key and nonce.
 */
#include "push/encryption.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace push {

namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::uint8_t kLastRecord = 0x02;
// Counts the first draw too, so at most 15 redraws follow; a source that keeps giving unusable
// keys ends in an error instead of an endless loop.
constexpr int kMaxScalarDraws = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched on first use, kept until the process ends and shared by all calls; initialisation of a
// local static is thread-safe. A failed fetch stays null, which seal_record tests for.
const EVP_CIPHER* aes_128_gcm() {
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

Bytes text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

struct ContentKeys {
    Secret<kKeyBytes> key;
    Secret<kNonceBytes> nonce;
};

// RFC 8291 section 3.4 and RFC 8188 section 2.2: the content-encryption key and the nonce from
// the ECDH secret, the auth secret, both public keys and the salt. Each HKDF here needs a
// single output block, so extract and expand are one HMAC each.
std::expected<ContentKeys, CryptoError> derive_keys(const Secret<32>& shared, Bytes auth,
                                                    const PointBytes& browser_public, const PointBytes& sender_public,
                                                    Bytes salt) {
    // The lengths are given because a view built from a bare literal would stop at the zero byte,
    // which is part of the input: 13 characters and the zero make 14. The 0x01 that ends the other
    // two strings is HKDF's block counter; for this one it is appended after the public keys.
    static constexpr std::string_view kKeyInfo{"WebPush: info\0", 14};
    static constexpr std::string_view kCekInfo{"Content-Encoding: aes128gcm\0\x01", 29};
    static constexpr std::string_view kNonceInfo{"Content-Encoding: nonce\0\x01", 25};
    const std::uint8_t one = 0x01;
    const auto prk_key = hmac_sha256(auth, {shared.bytes()});
    if (!prk_key) {
        return std::unexpected(prk_key.error());
    }
    // The browser's key comes before the sender's in both directions. Swapping them on one side
    // would give different keys, and decryption would fail at the tag.
    const auto ikm =
        hmac_sha256(prk_key->bytes(), {text_bytes(kKeyInfo), browser_public, sender_public, Bytes(&one, 1)});
    if (!ikm) {
        return std::unexpected(ikm.error());
    }
    const auto prk = hmac_sha256(salt, {ikm->bytes()});
    if (!prk) {
        return std::unexpected(prk.error());
    }
    const auto cek = hmac_sha256(prk->bytes(), {text_bytes(kCekInfo)});
    const auto nonce = hmac_sha256(prk->bytes(), {text_bytes(kNonceInfo)});
    if (!cek || !nonce) {
        return std::unexpected(CryptoError::Library);
    }
    ContentKeys keys;
    // HKDF output shorter than a block is the front of that block, so the first 16 and 12 bytes
    // are taken and the rest is dropped.
    std::copy_n(cek->data(), kKeyBytes, keys.key.data());
    std::copy_n(nonce->data(), kNonceBytes, keys.nonce.data());
    return keys;
}

// The layout has to match the fixed offsets in decrypt_message, which expects the key length at
// byte 20 and the key from byte 21.
void put_header(std::vector<std::uint8_t>& body, Bytes salt, const PointBytes& key_id) {
    body.insert(body.end(), salt.begin(), salt.end());
    // Writes the record size as four bytes, most significant first; 4096, for example, would
    // become 00 00 10 00.
    for (int shift = 24; shift >= 0; shift -= 8) {
        body.push_back(static_cast<std::uint8_t>(kRecordSize >> shift));
    }
    body.push_back(static_cast<std::uint8_t>(kPointBytes));
    body.insert(body.end(), key_id.begin(), key_id.end());
}

EncryptionError failed(std::string text) { return EncryptionError{EncryptionError::Kind::Failed, std::move(text)}; }

// AES-128-GCM over payload ‖ 0x02, appended to `out` with the tag.
bool seal_record(const ContentKeys& keys, std::string_view payload, std::vector<std::uint8_t>& out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || aes_128_gcm() == nullptr ||
        EVP_EncryptInit_ex2(ctx.get(), aes_128_gcm(), keys.key.data(), keys.nonce.data(), nullptr) != 1) {
        return false;
    }
    const std::size_t start = out.size();
    // Makes room for payload, delimiter and tag. Resizing may move the storage, so the write
    // pointer is taken only afterwards. A later failure leaves the vector grown, and encrypt_with
    // then discards it.
    out.resize(start + payload.size() + 1 + kTagBytes);
    std::uint8_t* at = out.data() + start;
    int length = 0;
    const std::uint8_t delimiter = kLastRecord;
    if (EVP_EncryptUpdate(ctx.get(), at, &length, reinterpret_cast<const std::uint8_t*>(payload.data()),
                          static_cast<int>(payload.size())) != 1) {
        return false;
    }
    at += length;
    // The delimiter goes in as a second update, so the payload need not be copied to append one
    // byte; GCM yields as many bytes as it takes in.
    if (EVP_EncryptUpdate(ctx.get(), at, &length, &delimiter, 1) != 1) {
        return false;
    }
    at += length;
    // Adds no bytes in GCM, but it completes the tag, which can be fetched only after this call.
    if (EVP_EncryptFinal_ex(ctx.get(), at, &length) != 1) {
        return false;
    }
    at += length;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), at) == 1;
}

}  // namespace

std::expected<void, IoError> LibraryEntropy::fill(std::span<std::uint8_t> buffer) {
    if (RAND_priv_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        return std::unexpected(IoError{IoKind::Other, "the random generator failed"});
    }
    return {};
}

std::expected<EphemeralInputs, std::string> draw_ephemeral(Entropy& entropy) {
    // Salt and key in one draw (one trip to the random device per message); a key out of range
    // (odds about 2^-32) is drawn again on its own.
    Secret<kSaltBytes + kScalarBytes> drawn;
    if (auto filled = entropy.fill(drawn.bytes()); !filled) {
        return std::unexpected(fmt::format("no random bytes: {}", filled.error()));
    }
    EphemeralInputs inputs;
    std::copy_n(drawn.data(), kSaltBytes, inputs.salt.data());
    std::copy_n(drawn.data() + kSaltBytes, kScalarBytes, inputs.key.data());
    // Each redraw replaces the key alone; the salt from the first draw stays.
    for (int draw = 1; !is_valid_scalar(inputs.key.bytes()); ++draw) {
        if (draw == kMaxScalarDraws) {
            return std::unexpected("no valid key from the random source");
        }
        if (auto filled = entropy.fill(inputs.key.bytes()); !filled) {
            return std::unexpected(fmt::format("no random bytes: {}", filled.error()));
        }
    }
    return inputs;
}

std::expected<std::vector<std::uint8_t>, EncryptionError> encrypt_message(
    std::string_view payload, const PointBytes& p256dh, std::span<const std::uint8_t, 16> auth, Entropy& entropy) {
    // Checked here as well as in encrypt_with, so an oversized payload is refused before any
    // random bytes are drawn.
    if (payload.size() > kMaxPayloadBytes) {
        return std::unexpected(failed(fmt::format("payload longer than {} bytes", kMaxPayloadBytes)));
    }
    auto inputs = draw_ephemeral(entropy);
    if (!inputs) {
        return std::unexpected(failed(std::move(inputs.error())));
    }
    return encrypt_with(payload, p256dh, auth, std::move(*inputs));
}

std::expected<std::vector<std::uint8_t>, EncryptionError> encrypt_with(
    std::string_view payload, const PointBytes& p256dh, std::span<const std::uint8_t, 16> auth,
    EphemeralInputs inputs) {
    if (payload.size() > kMaxPayloadBytes) {
        return std::unexpected(failed(fmt::format("payload longer than {} bytes", kMaxPayloadBytes)));
    }
    const auto sender_public = public_point(inputs.key);
    if (!sender_public) {
        return std::unexpected(failed(sender_public.error() == CryptoError::InvalidScalar
                                          ? std::string("bad ephemeral key")
                                          : std::string(crypto_error_text(sender_public.error()))));
    }
    auto shared = ecdh(inputs.key, p256dh);
    // The public point and the shared secret are the last uses of the private key, so it is wiped
    // before the result is examined, on the failing path too.
    inputs.key.wipe();
    if (!shared) {
        // BadKey singles out a recipient key that is not on the curve; other failures in this
        // function are reported as Failed.
        if (shared.error() == CryptoError::InvalidPoint) {
            return std::unexpected(EncryptionError{EncryptionError::Kind::BadKey, "not a P-256 point"});
        }
        return std::unexpected(failed(std::string(crypto_error_text(shared.error()))));
    }
    const auto keys = derive_keys(*shared, auth, p256dh, *sender_public, inputs.salt.bytes());
    if (!keys) {
        return std::unexpected(failed(std::string(crypto_error_text(keys.error()))));
    }
    std::vector<std::uint8_t> body;
    // Reserving the full size up front spares seal_record a reallocation when it grows the body.
    body.reserve(kHeaderBytes + payload.size() + 1 + kTagBytes);
    put_header(body, inputs.salt.bytes(), *sender_public);
    // The salt must last until derive_keys has used it and put_header has copied it into the body.
    inputs.salt.wipe();
    if (!seal_record(*keys, payload, body)) {
        return std::unexpected(failed("cipher failure"));
    }
    return body;
}

std::expected<std::string, std::string> decrypt_message(std::span<const std::uint8_t> body,
                                                        const Scalar& browser_key,
                                                        std::span<const std::uint8_t, 16> auth) {
    // The size is tested first, which keeps the read of byte 20 and the slices below within the
    // body; at least the delimiter remains once the tag is split off.
    if (body.size() < kHeaderBytes + 1 + kTagBytes || body[20] != kPointBytes) {
        return std::unexpected("too short or not one key id of 65 bytes");
    }
    const auto browser_public = public_point(browser_key);
    PointBytes sender_public{};
    std::copy_n(body.data() + 21, kPointBytes, sender_public.begin());
    auto shared = ecdh(browser_key, sender_public);
    if (!browser_public || !shared) {
        return std::unexpected("bad key");
    }
    const auto derived = derive_keys(*shared, auth, *browser_public, sender_public, body.first(kSaltBytes));
    if (!derived) {
        return std::unexpected(std::string(crypto_error_text(derived.error())));
    }
    const ContentKeys& keys = *derived;
    const auto record = body.subspan(kHeaderBytes);
    const auto sealed = record.first(record.size() - kTagBytes);
    // Copied because the control call takes a pointer to non-const data.
    std::vector<std::uint8_t> tag(record.end() - kTagBytes, record.end());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string plain(sealed.size(), '\0');
    int length = 0;
    int final_length = 0;
    // The tag has to be set before the final call, which compares it. Until that succeeds the
    // decrypted bytes are unverified, so they are not returned on failure.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_128_gcm(), keys.key.data(), keys.nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()), &length, sealed.data(),
                          static_cast<int>(sealed.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()) + length, &final_length) != 1) {
        return std::unexpected("authentication failed");
    }
    // Padding is zeros after the delimiter; the last record's delimiter is 0x02.
    while (!plain.empty() && plain.back() == '\0') {
        plain.pop_back();
    }
    // A record of nothing but zeros has been stripped to empty by now, so that is tested before
    // back() is called.
    if (plain.empty() || plain.back() != static_cast<char>(kLastRecord)) {
        return std::unexpected("no last-record delimiter");
    }
    // Only the delimiter goes, so zeros that end the payload itself survive: 68 69 00 02 00 is
    // stripped to 68 69 00 02 and returned as 68 69 00.
    plain.pop_back();
    return plain;
}

}  // namespace push
