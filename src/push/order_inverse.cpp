#include "push/order_inverse.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace push {

namespace {

using Words = std::array<std::uint64_t, 4>;  // least significant word first
__extension__ typedef unsigned __int128 Wide;  // the product of two words

// FFFFFFFF00000000 FFFFFFFFFFFFFFFF BCE6FAADA7179E84 F3B9CAC2FC632551
constexpr Words kOrder{0xF3B9CAC2FC632551ULL, 0xBCE6FAADA7179E84ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL};

Words from_bytes(std::span<const std::uint8_t, 32> bytes) {
    Words words{};
    for (std::size_t i = 0; i < 32; ++i) {
        words[3 - i / 8] = (words[3 - i / 8] << 8) | bytes[i];
    }
    return words;
}

OrderScalar to_bytes(const Words& words) {
    OrderScalar bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        bytes[i] = static_cast<std::uint8_t>(words[3 - i / 8] >> (56 - 8 * (i % 8)));
    }
    return bytes;
}

bool is_zero(const Words& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
bool is_one(const Words& a) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }
bool is_even(const Words& a) { return (a[0] & 1) == 0; }

bool at_least(const Words& a, const Words& b) {
    for (std::size_t i = 4; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    return true;
}

// a += b; returns the carry out of the top word.
std::uint64_t add(Words& a, const Words& b) {
    Wide carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        carry += static_cast<Wide>(a[i]) + b[i];
        a[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    return static_cast<std::uint64_t>(carry);
}

// a -= b; returns whether it borrowed.
bool subtract(Words& a, const Words& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const Wide difference = static_cast<Wide>(a[i]) - b[i] - borrow;
        a[i] = static_cast<std::uint64_t>(difference);
        borrow = static_cast<std::uint64_t>(difference >> 64) & 1;
    }
    return borrow != 0;
}

// −n⁻¹ mod 2⁶⁴, by Newton's iteration (each step doubles the correct low bits).
constexpr std::uint64_t minus_inverse_of_order_word() {
    std::uint64_t inverse = kOrder[0];
    for (int i = 0; i < 6; ++i) {
        inverse *= 2 - kOrder[0] * inverse;
    }
    return 0 - inverse;
}
constexpr std::uint64_t kMinusInverse = minus_inverse_of_order_word();
static_assert(kMinusInverse * kOrder[0] == ~std::uint64_t{0});

// a >>= bits, for 0 < bits < 64.
void shift_right(Words& a, unsigned bits) {
    a[0] = (a[0] >> bits) | (a[1] << (64 - bits));
    a[1] = (a[1] >> bits) | (a[2] << (64 - bits));
    a[2] = (a[2] >> bits) | (a[3] << (64 - bits));
    a[3] >>= bits;
}

// x/2^bits mod n for x < n and 0 < bits < 64, as Montgomery reduction does it: adding m·n with
// m = −x·n⁻¹ mod 2^bits clears the low bits, and (x + m·n)/2^bits < n needs no final subtraction.
void divide_mod_order(Words& x, unsigned bits) {
    const std::uint64_t m = (x[0] * kMinusInverse) & ((std::uint64_t{1} << bits) - 1);
    std::array<std::uint64_t, 5> sum{};
    Wide carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        carry += static_cast<Wide>(m) * kOrder[i] + x[i];
        sum[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    sum[4] = static_cast<std::uint64_t>(carry);
    for (std::size_t i = 0; i < 4; ++i) {
        x[i] = (sum[i] >> bits) | (sum[i + 1] << (64 - bits));
    }
}

// Takes every factor 2 out of a (which must not be zero), dividing x by the same power mod n.
void remove_twos(Words& a, Words& x) {
    while (is_even(a)) {
        const unsigned zeros = a[0] == 0 ? 63 : std::min(63, __builtin_ctzll(a[0]));
        shift_right(a, zeros);
        divide_mod_order(x, zeros);
    }
}

// x = x − y mod n for x, y < n.
void subtract_mod_order(Words& x, const Words& y) {
    if (subtract(x, y)) {
        add(x, kOrder);
    }
}

}  // namespace

std::optional<OrderScalar> inverse_mod_order(std::span<const std::uint8_t, 32> a) {
    Words u = from_bytes(a);
    if (is_zero(u) || at_least(u, kOrder)) {
        return std::nullopt;
    }
    // Invariants: x1·a ≡ u and x2·a ≡ v (mod n). Since n is prime, gcd(u, v) stays 1 and one of
    // them reaches 1 before either reaches 0.
    Words v = kOrder;
    Words x1{1, 0, 0, 0};
    Words x2{};
    while (!is_one(u) && !is_one(v)) {
        remove_twos(u, x1);
        remove_twos(v, x2);
        if (at_least(u, v)) {
            subtract(u, v);
            subtract_mod_order(x1, x2);
        } else {
            subtract(v, u);
            subtract_mod_order(x2, x1);
        }
    }
    const OrderScalar inverse = to_bytes(is_one(u) ? x1 : x2);
    OPENSSL_cleanse(u.data(), sizeof u);
    OPENSSL_cleanse(v.data(), sizeof v);
    OPENSSL_cleanse(x1.data(), sizeof x1);
    OPENSSL_cleanse(x2.data(), sizeof x2);
    return inverse;
}

}  // namespace push
