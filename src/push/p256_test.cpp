/*
 * Checks the P-256, HMAC and nonce functions in three ways: against published RFC vectors, against
 * the library's general modular inverse, and with chosen library calls made to fail. Small helpers
 * turn hex or text into the spans and scalars the functions take, and results go back to hex
 * before most comparisons so that a mismatch prints readably. The failure tests arm the faults,
 * call, and clear them on a fresh thread, so that the making of per-thread digest contexts is
 * counted among the calls.
 */
#include "push/p256.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "login_tokens.hpp"
#include "push/library_faults.hpp"

namespace push {
namespace {

// Reads two digits at a time, so "C9AF" gives 0xC9, 0xAF; an odd last digit is left unread.
// std::stoi throws on a pair that does not start with a number, so the text must be plain hex
// without spaces.
std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// The RFC 6979 constants are written in upper case, unlike the output of hex(). The cast to
// unsigned char is needed because std::toupper is undefined for negative values.
std::string upper_hex(std::span<const std::uint8_t> bytes) {
    std::string text = hex(bytes);
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A view, not a copy: the text must outlive the span, as the string literals used here do.
Bytes text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// RFC 6979 appendix A.2.5: ECDSA on P-256 with SHA-256.
constexpr std::string_view kPrivate = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kPublicX = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kPublicY = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

// The fixed-extent span needs exactly 32 bytes, which the 64 digits of the constant give. Scalar
// copies them, so the local vector may go away on return.
Scalar rfc_key() {
    const auto bytes = from_hex(kPrivate);
    return Scalar(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

TEST(Rfc6979, PublicKeyOfTheExampleKey) {
    const auto point = public_point(rfc_key());
    ASSERT_TRUE(point);
    EXPECT_EQ((*point)[0], 0x04);
    // Byte 0 is the form byte, so x fills bytes 1 to 32 and y bytes 33 to 64.
    EXPECT_EQ(upper_hex(std::span(*point).subspan(1, 32)), kPublicX);
    EXPECT_EQ(upper_hex(std::span(*point).subspan(33, 32)), kPublicY);
}

TEST(Rfc6979, NoncesForSampleAndTest) {
    const auto sample = rfc6979_nonce(rfc_key(), text_bytes("sample"));
    const auto test = rfc6979_nonce(rfc_key(), text_bytes("test"));
    ASSERT_TRUE(sample && test);
    EXPECT_EQ(upper_hex(sample->bytes()), "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60");
    EXPECT_EQ(upper_hex(test->bytes()), "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0");
}

TEST(Rfc6979, SignatureForSample) {
    const auto signature = sign_deterministic(rfc_key(), text_bytes("sample"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(upper_hex(std::span(*signature).first(32)),
              "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716");
    // This s lies above half the group order, so a signer that replaced s by n − s would still
    // verify but fail here.
    EXPECT_EQ(upper_hex(std::span(*signature).last(32)),
              "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
}

TEST(Rfc6979, SignaturesVerifyWithTheLibraryAndFailForOtherMessages) {
    const auto point = public_point(rfc_key());
    ASSERT_TRUE(point);
    // The empty text gives a digest without input, and the last text runs past one 64-byte block.
    for (std::string_view message : {"sample", "test", "", "a longer message of more than one block of SHA-256 input, "
                                                           "which is sixty-four bytes"}) {
        const auto signature = sign_deterministic(rfc_key(), text_bytes(message));
        ASSERT_TRUE(signature);
        EXPECT_TRUE(verify_signature(*point, text_bytes(message), *signature)) << message;
        EXPECT_FALSE(verify_signature(*point, text_bytes("other"), *signature)) << message;
        // Random nonces would give a different but equally valid signature here, which the
        // verifier alone could not tell apart.
        EXPECT_EQ(sign_deterministic(rfc_key(), text_bytes(message)), signature) << "deterministic";
    }
}

TEST(P256, ScalarRange) {
    std::array<std::uint8_t, 32> zero{};
    std::array<std::uint8_t, 32> all_ones{};
    all_ones.fill(0xff);
    // The group order n itself, and n - 1.
    const auto order = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    auto below = order;
    // The order ends in 0x51, so taking one from the last byte gives 0x50 without a borrow: the
    // largest valid scalar.
    below.back() -= 1;
    EXPECT_FALSE(is_valid_scalar(zero));
    EXPECT_FALSE(is_valid_scalar(all_ones));
    EXPECT_FALSE(is_valid_scalar(std::span<const std::uint8_t, 32>(order.data(), 32)));
    EXPECT_TRUE(is_valid_scalar(std::span<const std::uint8_t, 32>(below.data(), 32)));
}

TEST(P256, PointChecks) {
    auto point = *public_point(rfc_key());
    EXPECT_TRUE(is_valid_point(point));
    auto off_curve = point;
    // Turns the end of y from 0x99 into 0x98. For a given x only y and p − y lie on the curve, and
    // the new value is neither.
    off_curve[64] ^= 0x01;
    EXPECT_FALSE(is_valid_point(off_curve));
    // The same point in the hybrid form (0x06/0x07) that the library would accept.
    auto hybrid = point;
    // The hybrid form carries the parity of y in its lowest bit; this y is odd, so the byte
    // becomes 0x07. The coordinates stay right, so only a check of the first byte can refuse it.
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (point[64] & 1));
    EXPECT_FALSE(is_valid_point(hybrid));
    EXPECT_FALSE(is_valid_point(std::span(point).first(64)));
    // 33 bytes is the length of a compressed point, but the first byte is still 0x04.
    EXPECT_FALSE(is_valid_point(std::span(point).first(33)));
}

TEST(P256, EcdhAgreesBothWays) {
    Scalar a = rfc_key();
    std::array<std::uint8_t, 32> other{};
    // Scalars are big-endian, so setting the last byte makes the number 7.
    other[31] = 7;
    Scalar b(other);
    const auto a_public = *public_point(a);
    const auto b_public = *public_point(b);
    const auto ab = ecdh(a, b_public);
    const auto ba = ecdh(b, a_public);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hex(ab->bytes()), hex(ba->bytes()));
    auto bad = b_public;
    // Byte 10 belongs to x, so the altered pair is off the curve and must give an error instead of
    // a shared secret.
    bad[10] ^= 0x40;
    EXPECT_FALSE(ecdh(a, bad));
}

TEST(Hmac, Rfc4231Case2) {
    // The RFC's message is one string; splitting it in two shows that the parts are hashed as if
    // joined, with nothing between them.
    const auto mac = hmac_sha256(text_bytes("Jefe"), {text_bytes("what do ya want "), text_bytes("for nothing?")});
    ASSERT_TRUE(mac);
    EXPECT_EQ(hex(mac->bytes()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hmac, Rfc4231Case6KeyLongerThanABlock) {
    // HMAC first hashes a key longer than the 64-byte block; 131 bytes takes that path.
    const std::vector<std::uint8_t> key(131, 0xaa);
    const auto mac = hmac_sha256(key, {text_bytes("Test Using Larger Than Block-Size Key - Hash Key First")});
    ASSERT_TRUE(mac);
    EXPECT_EQ(hex(mac->bytes()), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// ---- the inversion modulo the group order, against the library's general inversion ----

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr const char* kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// BN_hex2bn allocates the number when it is handed a null pointer, and the returned Bn takes
// ownership of it.
Bn bn_from_hex(const char* text) {
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, text);
    return Bn(bn);
}

// Pads on the left with zeros to 32 bytes: the number 1 becomes 31 zero bytes and then 0x01.
Scalar to_scalar(const BIGNUM* bn) {
    std::array<std::uint8_t, 32> bytes{};
    BN_bn2binpad(bn, bytes.data(), static_cast<int>(bytes.size()));
    return Scalar(bytes);
}

// Passing null as the result makes BN_mod_inverse allocate one, which the Bn then owns. The
// argument must not be a multiple of the order, since such a value has no inverse.
std::string reference_inverse(const BIGNUM* a) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn order = bn_from_hex(kOrderHex);
    Bn inverse(BN_mod_inverse(nullptr, a, order.get(), ctx.get()));
    return hex(to_scalar(inverse.get()).bytes());
}

TEST(OrderInverse, MatchesTheLibraryOnEdgesAndLongRunsOfZeroBits) {
    // 1 and n − 1 are their own inverses; 2^255 is a single one bit followed by 255 zeros.
    for (const char* text : {"1", "2", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",
                             "8000000000000000000000000000000000000000000000000000000000000000",
                             "123456789ABCDEF00000000000000000", "10000000000000000000000000000000000000000000",
                             "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F",
                             "8000000000000000000000000000000000000000000000000000000000000001"}) {
        const Bn a = bn_from_hex(text);
        const auto inverse = inverse_mod_order(to_scalar(a.get()));
        ASSERT_TRUE(inverse) << text;
        EXPECT_EQ(hex(inverse->bytes()), reference_inverse(a.get())) << text;
    }
}

TEST(OrderInverse, MatchesTheLibraryOnRandomValues) {
    const Bn order = bn_from_hex(kOrderHex);
    Bn a(BN_new());
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(BN_rand_range(a.get(), order.get()), 1);
        // The range drawn from is 0 to n − 1, and zero has no inverse to compare with.
        if (BN_is_zero(a.get())) {
            continue;
        }
        const auto inverse = inverse_mod_order(to_scalar(a.get()));
        ASSERT_TRUE(inverse);
        ASSERT_EQ(hex(inverse->bytes()), reference_inverse(a.get()));
    }
}

TEST(OrderInverse, RefusesZeroAndValuesNotBelowTheOrder) {
    // Zero, then n, n + 1 and the largest 32-byte value: n itself is refused, not reduced to zero.
    for (const char* text : {"0", kOrderHex, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552",
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        const Bn a = bn_from_hex(text);
        EXPECT_EQ(inverse_mod_order(to_scalar(a.get())), std::unexpected(CryptoError::InvalidScalar)) << text;
    }
}

// ---- library failures ----

// Runs `body` on a thread of its own (fresh per-thread digest contexts, so that their making
// is among the calls that can fail) and fails instead of hanging when it does not end.
void on_fresh_thread(const std::function<void()>& body) {
    // Shared with the thread so that the promise still exists for it if the wait below gives up
    // first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    // Detached because a join would wait forever for a body that does not end.
    std::thread([body, done] {
        body();
        // Cleared before completion is signalled, since the caller may arm the next faults as soon
        // as its wait returns.
        clear_library_faults();
        done->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the signer did not return";
}

// Every library call a signature makes is failed in turn, once and then for good, each on a
// fresh thread: each failure is an error (never a signature made from a buffer the failed call
// left behind, never an endless nonce loop), and the next signature on that same thread is the
// right one again.
TEST(LibraryFailures, EveryFailedCallEndsTheSignatureWithAnErrorAndNothingLingers) {
    const auto reference = sign_deterministic(rfc_key(), text_bytes("sample"));
    ASSERT_TRUE(reference);
    std::size_t calls = 0;
    on_fresh_thread([&] {
        clear_library_faults();
        (void)sign_deterministic(rfc_key(), text_bytes("sample"));
        calls = library_calls();
    });
    // Guards the loop below: with a count of zero it would run no round and the test would pass
    // without checking anything.
    ASSERT_GT(calls, 20u);
    for (std::size_t first = 1; first <= calls; ++first) {
        // One failure, two in a row, and a run reaching past the end: with 30 calls and first = 5,
        // a count of 30 covers call 5 and all that follow.
        for (const std::size_t count : {std::size_t{1}, std::size_t{2}, calls}) {
            // A default-made expected holds a value, an all-zero signature, so a body that did not
            // assign it fails both comparisons below.
            std::expected<Signature, CryptoError> failed;
            std::expected<Signature, CryptoError> after;
            on_fresh_thread([&] {
                inject_library_faults(first, count);
                failed = sign_deterministic(rfc_key(), text_bytes("sample"));
                clear_library_faults();
                // Signed on the same thread on purpose: it meets whatever per-thread state the
                // failed attempt left.
                after = sign_deterministic(rfc_key(), text_bytes("sample"));
            });
            EXPECT_EQ(failed, std::unexpected(CryptoError::Library)) << "call " << first << ", " << count << " failing";
            EXPECT_EQ(after, reference) << "call " << first << ", " << count << " failing";
        }
    }
}

TEST(LibraryFailures, NoncesAndDigestsReportFailedCalls) {
    // Twelve positions all fall within one nonce derivation, so each must surface as an error
    // there.
    for (std::size_t first = 1; first <= 12; ++first) {
        on_fresh_thread([&] {
            inject_library_faults(first, 1);
            const auto nonce = rfc6979_nonce(rfc_key(), text_bytes("sample"));
            EXPECT_TRUE(!nonce && nonce.error() == CryptoError::Library) << first;
        });
        // A fresh thread's digest makes its context, then starts, takes the bytes and ends.
        on_fresh_thread([&] {
            inject_library_faults(first, 1);
            const auto digest = sha256(text_bytes("sample"));
            // Failing call 4 hits the end of the digest; from 5 on the fault lies beyond its last
            // call and the digest succeeds.
            if (first <= 4) {
                EXPECT_EQ(digest, std::unexpected(CryptoError::Library)) << first;
            } else {
                EXPECT_TRUE(digest) << first;
            }
        });
    }
}

}  // namespace
}  // namespace push

