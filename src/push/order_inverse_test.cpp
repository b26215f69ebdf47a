/*
 * Checks inverse_mod_order, the binary Euclid inversion, against OpenSSL's BN_mod_inverse, so that
 * a slip in the word arithmetic shows up as a different result. Inputs start as hex text or random
 * numbers and become a BIGNUM, which goes to the reference directly and to the code under test as
 * 32 big-endian bytes. The last test covers zero and values at or above n, where an empty optional
 * is expected.
 */
#include "push/order_inverse.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <memory>

namespace push {
namespace {

constexpr const char* kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn from_hex(const char* text) {
    // The pointer must start as null: BN_hex2bn then allocates the number, and the returned Bn
    // owns it.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, text);
    return Bn(bn);
}

OrderScalar to_scalar(const BIGNUM* bn) {
    OrderScalar bytes{};
    // Pads with leading zeros to the full 32 bytes, so 1 becomes 31 zero bytes and then 0x01.
    BN_bn2binpad(bn, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// The library's general inversion is the reference.
OrderScalar reference_inverse(const BIGNUM* a) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn order = from_hex(kOrderHex);
    Bn inverse(BN_mod_inverse(nullptr, a, order.get(), ctx.get()));
    return to_scalar(inverse.get());
}

TEST(OrderInverse, MatchesTheLibraryOnEdgesAndLongRunsOfZeroBits) {
    // 1, 2 and n−1 (its own inverse); a power of two that needs the 63-bit steps several times
    // over; a value whose low word is zero; n−2 and a value just above 2^255.
    for (const char* hex : {"1", "2", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",
                            "8000000000000000000000000000000000000000000000000000000000000000",
                            "123456789ABCDEF00000000000000000", "10000000000000000000000000000000000000000000",
                            "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F",
                            "8000000000000000000000000000000000000000000000000000000000000001"}) {
        const Bn a = from_hex(hex);
        const auto inverse = inverse_mod_order(to_scalar(a.get()));
        ASSERT_TRUE(inverse) << hex;
        EXPECT_EQ(*inverse, reference_inverse(a.get())) << hex;
    }
}

TEST(OrderInverse, MatchesTheLibraryOnRandomValues) {
    const Bn order = from_hex(kOrderHex);
    Bn a(BN_new());
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(BN_rand_range(a.get(), order.get()), 1);
        // BN_rand_range draws from 0 to n−1, and zero has no inverse to compare.
        if (BN_is_zero(a.get())) {
            continue;
        }
        const auto inverse = inverse_mod_order(to_scalar(a.get()));
        ASSERT_TRUE(inverse);
        ASSERT_EQ(*inverse, reference_inverse(a.get()));
    }
}

TEST(OrderInverse, RefusesZeroAndValuesNotBelowTheOrder) {
    // n is the smallest refused value above the valid range; n−1 is accepted in the first test.
    for (const char* hex : {"0", kOrderHex, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552",
                            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        const Bn a = from_hex(hex);
        EXPECT_FALSE(inverse_mod_order(to_scalar(a.get()))) << hex;
    }
}

}  // namespace
}  // namespace push
