/*
 * Holds the sealing code to the example published in RFC 8291, to its own decryption and to a
 * separate Python implementation. The helpers turn base64url constants into the fixed-size types
 * the functions take. With the published salt and sender key the output is fully determined and
 * can be compared as a whole; with OsEntropy it differs each time, so those tests look at sizes,
 * header bytes and the round trip. The remaining tests cover the refusals.
 */
#include "push/encryption.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "push/base64url.hpp"
#include "testing/temp_dir.hpp"

namespace push {
namespace {

// RFC 8291 appendix A.
constexpr std::string_view kPlaintext = "When I grow up, I want to be a watermelon";
constexpr std::string_view kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kBrowserPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kBrowserPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl"
    "7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

// A bad constant is reported without stopping the test, as gtest's ASSERT macros cannot be used in
// a function that returns a value; the callers then get an empty vector.
std::vector<std::uint8_t> decoded(std::string_view text) {
    auto bytes = base64url_decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// A wrong length fails the test, but the copy takes the smaller size and so stays inside both
// buffers.
template <std::size_t N>
Secret<N> secret(std::string_view text) {
    const auto bytes = decoded(text);
    EXPECT_EQ(bytes.size(), N);
    Secret<N> out;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.data());
    return out;
}

PointBytes point(std::string_view text) {
    PointBytes out{};
    const auto bytes = decoded(text);
    std::copy_n(bytes.begin(), std::min(out.size(), bytes.size()), out.begin());
    return out;
}

std::array<std::uint8_t, 16> auth_secret(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    const auto bytes = decoded(text);
    std::copy_n(bytes.begin(), std::min(out.size(), bytes.size()), out.begin());
    return out;
}

EphemeralInputs rfc_inputs() { return EphemeralInputs{secret<16>(kSalt), secret<32>(kSenderPrivate)}; }

TEST(WebPushEncryption, Rfc8291AppendixAByteForByte) {
    const auto body = encrypt_with(kPlaintext, point(kBrowserPublic), auth_secret(kAuth), rfc_inputs());
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(base64url_encode(*body), kBody);
}

TEST(WebPushEncryption, FreshInputsComeFromTheEntropySourceSaltFirst) {
    FakeEntropy entropy;
    const auto salt = decoded(kSalt);
    const auto key = decoded(kSenderPrivate);
    // draw_ephemeral asks for 48 bytes in one call, which these 16 and 32 bytes supply together.
    // The published body comes out only if the first 16 become the salt.
    entropy.queue(salt);
    entropy.queue(key);
    const auto body = encrypt_message(kPlaintext, point(kBrowserPublic), auth_secret(kAuth), entropy);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(base64url_encode(*body), kBody);
}

TEST(WebPushEncryption, DecryptsThePublishedBody) {
    const auto body = decoded(kBody);
    const auto plain = decrypt_message(body, secret<32>(kBrowserPrivate), auth_secret(kAuth));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, kPlaintext);
    auto tampered = body;
    // The last byte belongs to the tag, so the ciphertext is intact and only the tag comparison
    // can fail.
    tampered.back() ^= 1;
    EXPECT_FALSE(decrypt_message(tampered, secret<32>(kBrowserPrivate), auth_secret(kAuth)));
    // The salt serves as a wrong auth secret of the right length: it leads to other keys, and the
    // tag no longer matches.
    EXPECT_FALSE(decrypt_message(body, secret<32>(kBrowserPrivate), auth_secret(kSalt)));
}

TEST(WebPushEncryption, EveryMessageHasItsOwnSaltAndKey) {
    OsEntropy entropy;
    const auto first = encrypt_message(kPlaintext, point(kBrowserPublic), auth_secret(kAuth), entropy);
    const auto second = encrypt_message(kPlaintext, point(kBrowserPublic), auth_secret(kAuth), entropy);
    ASSERT_TRUE(first && second);
    // Bytes 0 to 15 are the salt and 21 to 85 the ephemeral public key; the 5 bytes between are
    // the same in every message.
    EXPECT_NE(std::vector(first->begin(), first->begin() + 16), std::vector(second->begin(), second->begin() + 16));
    EXPECT_NE(std::vector(first->begin() + 21, first->begin() + 86), std::vector(second->begin() + 21, second->begin() + 86));
    for (const auto* body : {&*first, &*second}) {
        const auto plain = decrypt_message(*body, secret<32>(kBrowserPrivate), auth_secret(kAuth));
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, kPlaintext);
    }
}

TEST(WebPushEncryption, ThePayloadFitsOneRecordOfAFourKilobyteBody) {
    OsEntropy entropy;
    // 86 header + 3993 payload + 1 delimiter + 16 tag = 4096, so one more byte must be refused.
    const std::string longest(kMaxPayloadBytes, 'x');
    const auto body = encrypt_message(longest, point(kBrowserPublic), auth_secret(kAuth), entropy);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), kRecordSize);
    EXPECT_EQ(decrypt_message(*body, secret<32>(kBrowserPrivate), auth_secret(kAuth)), longest);

    const auto refused = encrypt_message(longest + "x", point(kBrowserPublic), auth_secret(kAuth), entropy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EncryptionError::Kind::Failed);
    EXPECT_EQ(refused.error().text, "payload longer than 3993 bytes");
}

TEST(WebPushEncryption, RecordSizeIs4096WhateverThePayload) {
    OsEntropy entropy;
    // The empty payload is the smallest case: its body is 86 + 0 + 1 + 16 = 103 bytes.
    for (std::string_view payload : {std::string_view{}, std::string_view{"x"}, kPlaintext}) {
        const auto body = encrypt_message(payload, point(kBrowserPublic), auth_secret(kAuth), entropy);
        ASSERT_TRUE(body);
        // The header field is a constant, not the length of the record: 4096 in big-endian, then
        // the key id length of 65.
        EXPECT_EQ(std::vector(body->begin() + 16, body->begin() + 21), (std::vector<std::uint8_t>{0, 0, 0x10, 0, 65}));
        EXPECT_EQ(body->size(), kHeaderBytes + payload.size() + 1 + kTagBytes);
    }
}

TEST(WebPushEncryption, BrowserKeyOffTheCurveIsRefused) {
    auto key = point(kBrowserPublic);
    // Byte 0 is the point's format mark, 1 to 32 are X and 33 to 64 are Y, so this changes Y
    // alone. Length and mark stay valid, which leaves the curve equation as the thing that fails.
    key[40] ^= 0x01;
    OsEntropy entropy;
    const auto body = encrypt_message(kPlaintext, key, auth_secret(kAuth), entropy);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, EncryptionError::Kind::BadKey);
}

TEST(WebPushEncryption, AFailingRandomSourceFailsTheMessage) {
    FakeEntropy entropy;
    // The first fill is the joint draw of salt and key, so the error surfaces before any
    // encryption and carries the source's own text.
    entropy.fail_next(IoError{IoKind::Other, "device gone"});
    const auto body = encrypt_message(kPlaintext, point(kBrowserPublic), auth_secret(kAuth), entropy);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "no random bytes: device gone");
}

// Python's `cryptography` package, with the standard library's HMAC, opens what this code
// sealed for a key pair it made itself.
TEST(WebPushEncryption, AnIndependentImplementationDecryptsTheMessage) {
    const std::string script = std::string(VALDROME_SOURCE_DIR) + "/tests/support/webpush_check.py";
    // The script prints three lines: the private key, handed back to it for decryption, then the
    // public key and the auth secret used for sealing. Its error output is hidden because a
    // failure here only skips the test.
    FILE* keys_pipe = ::popen(("python3 " + script + " browser-keys 2>/dev/null").c_str(), "r");
    ASSERT_NE(keys_pipe, nullptr);
    std::vector<std::string> lines;
    char line[256];
    while (std::fgets(line, sizeof line, keys_pipe)) {
        std::string text = line;
        while (text.ends_with('\n')) {
            text.pop_back();
        }
        lines.push_back(text);
    }
    // pclose stands first so that it runs in every case and the pipe is closed before a skip.
    if (::pclose(keys_pipe) != 0 || lines.size() != 3) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (Debian package python3-cryptography)";
    }
    const std::string payload = R"({"title":"Zoë is playing","body":"\u003cb\u003e","url":"/friends","tag":"online-7"})";
    OsEntropy entropy;
    const auto body = encrypt_message(payload, point(lines[1]), auth_secret(lines[2]), entropy);
    ASSERT_TRUE(body);

    testing_support::TempDir dir;
    {
        std::ofstream out(dir / "body", std::ios::binary);
        out.write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
    }
    const std::string command = fmt::format("python3 {} decrypt {} {} < {}", script, lines[0], lines[2],
                                            (dir / "body").string());
    // From here on a failure counts: the script has already shown that it runs, so a non-zero exit
    // means it could not open the message.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string plain;
    char buffer[512];
    std::size_t got = 0;
    // Reads blocks rather than lines, so the plaintext is kept exactly, with no newline expected
    // or trimmed.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        plain.append(buffer, got);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(plain, payload);
}

}  // namespace
}  // namespace push
