/*
 * Signs, agrees on keys and hashes over P-256 with OpenSSL. Incoming bytes are range-checked or
 * decoded, become numbers and points owned by smart pointers, and leave as fixed-size big-endian
 * arrays. Signing runs from the message digest through NonceGenerator to sign_with_nonce, and
 * draws another nonce when r or s is zero. The curve, digest and inversion constants are shared
 * between threads, while each thread keeps its own hash contexts. Failures travel as CryptoError
 * values, except in the public functions that return bool.
 */
#include "push/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "push/library_faults.hpp"

namespace push {

namespace {

// Wipes the number before freeing it, since these BIGNUMs also hold private scalars, nonces and
// shared x coordinates.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// std::unexpected converts to any std::expected with this error type, so one constant serves
// functions with different result types.
const auto kLibraryFailed = std::unexpected(CryptoError::Library);

// A library call's "1 for success", unless a test made it fail.
bool ok(int result) { return !library_fault() && result == 1; }
// A call that reports how many bytes it wrote.
template <typename Count>
bool wrote(Count result, std::size_t expected) {
    // BN_bn2binpad reports failure as −1 and EC_POINT_point2oct as 0. The sign is tested before
    // the cast, because −1 as an unsigned size would be a huge count.
    return !library_fault() && result >= 0 && static_cast<std::size_t>(result) == expected;
}

// The group order n of P-256, big-endian.
constexpr std::array<std::uint8_t, kScalarBytes> kOrder{
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Non-zero and below n, from the bytes alone (no library call that could fail).
bool in_order_range(std::span<const std::uint8_t, kScalarBytes> bytes) {
    const bool zero = std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
    // Both arrays are big-endian and equally long, so comparing bytes in order compares the
    // numbers: n−1 ends in 0x50 against 0x51 and passes, while n itself compares equal and is
    // refused.
    return !zero && std::lexicographical_compare(bytes.begin(), bytes.end(), kOrder.begin(), kOrder.end());
}

// Fetched once: looking the curve and the digest up again for every message costs more than
// some of the arithmetic. Both are only read afterwards, which the library allows from any
// thread.
const EC_GROUP* curve() {
    // A function-local static is initialised once even when threads race here. A failed lookup is
    // kept too: curve() then stays null for the rest of the process, which is why private_bn and
    // decode_point test for it.
    static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

const EVP_MD* sha256_md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// What inverting modulo n by Fermat's little theorem needs, made once: n − 2 and the
// Montgomery context of n (only read afterwards).
struct OrderInversion {
    // Plain pointers without a destructor: order_inversion frees them by hand when the setup fails
    // and otherwise keeps them until the process ends.
    BN_MONT_CTX* mont = nullptr;
    BIGNUM* exponent = nullptr;
};

const OrderInversion* order_inversion() {
    static const std::optional<OrderInversion> made = []() -> std::optional<OrderInversion> {
        BnCtx ctx(BN_CTX_new());
        const BIGNUM* order = curve() ? EC_GROUP_get0_order(curve()) : nullptr;
        // BN_dup makes a separate copy, because the order belongs to the group and BN_sub_word
        // changes its operand in place.
        OrderInversion inversion{BN_MONT_CTX_new(), BN_dup(order)};
        if (!ctx || !order || !inversion.mont || !inversion.exponent ||
            BN_MONT_CTX_set(inversion.mont, order, ctx.get()) != 1 || BN_sub_word(inversion.exponent, 2) != 1) {
            // Either pointer may still be null here, which both free functions accept. The empty
            // result is remembered like a good one, so the setup is not tried again.
            BN_MONT_CTX_free(inversion.mont);
            BN_free(inversion.exponent);
            return std::nullopt;
        }
        return inversion;
    }();
    return made ? &*made : nullptr;
}

// Loads big-endian bytes into a number from OpenSSL's secure heap, if the process has set one up,
// and marks it so that library routines that look at BN_FLG_CONSTTIME take their constant-time
// path. Returns null when allocating or loading fails, so callers must test the result.
Bn secret_bn(std::span<const std::uint8_t, kScalarBytes> bytes) {
    Bn bn(library_fault() ? nullptr : BN_secure_new());
    if (bn && (library_fault() || BN_bin2bn(bytes.data(), kScalarBytes, bn.get()) == nullptr)) {
        bn.reset();
    }
    if (bn) {
        BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    }
    return bn;
}

// The private scalar as a number: InvalidScalar unless it is in [1, n−1].
std::expected<Bn, CryptoError> private_bn(const Scalar& secret) {
    if (!in_order_range(secret.bytes())) {
        return std::unexpected(CryptoError::InvalidScalar);
    }
    Bn bn = secret_bn(secret.bytes());
    // Testing the curve here lets callers that received a number use curve() without a test of
    // their own.
    if (!bn || curve() == nullptr) {
        return kLibraryFailed;
    }
    return bn;
}

// Accepts only the uncompressed form, 0x04 followed by x and y. The length is compared first, so
// empty input ends there and encoded[0] is not read. Compressed points, which begin with 0x02 or
// 0x03, are refused.
std::expected<Point, CryptoError> decode_point(Bytes encoded, BN_CTX* ctx) {
    if (encoded.size() != kPointBytes || encoded[0] != 0x04) {
        return std::unexpected(CryptoError::InvalidPoint);
    }
    Point point(curve() == nullptr || library_fault() ? nullptr : EC_POINT_new(curve()));
    if (!point) {
        return kLibraryFailed;
    }
    // P-256 has prime order, so a point that is on the curve and not at infinity generates the
    // whole group and needs no separate subgroup test. A failing library call in this condition is
    // reported as InvalidPoint, not as Library.
    if (EC_POINT_oct2point(curve(), point.get(), encoded.data(), encoded.size(), ctx) != 1 ||
        EC_POINT_is_on_curve(curve(), point.get(), ctx) != 1 || EC_POINT_is_at_infinity(curve(), point.get())) {
        return std::unexpected(CryptoError::InvalidPoint);
    }
    return point;
}

// The affine x coordinate of the point, as a number; null when the library fails.
Bn x_coordinate(const EC_POINT* point, BN_CTX* ctx) {
    Bn x(library_fault() ? nullptr : BN_new());
    if (!x || !ok(EC_POINT_get_affine_coordinates(curve(), point, x.get(), nullptr, ctx))) {
        return nullptr;
    }
    return x;
}

// SHA-256 through one digest context, for HMAC's inner and outer passes. A context that could
// not be made is made again on the next begin, so one failure never outlives its message.
class Sha256 {
public:
    // Must succeed before add or finish, which use ctx_ without testing it. Initialising again
    // drops whatever an unfinished message left in the context, so the object can be reused after
    // a failure.
    bool begin() {
        if (!ctx_) {
            ctx_.reset(library_fault() ? nullptr : EVP_MD_CTX_new());
        }
        return ctx_ && sha256_md() != nullptr && ok(EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr));
    }
    bool add(Bytes bytes) { return ok(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size())); }
    bool finish(std::span<std::uint8_t, 32> out) {
        unsigned int length = 0;
        return ok(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length)) && length == 32;
    }

private:
    MdCtx ctx_;
};

// out = HMAC(key, parts); false when the library failed (out is then as it was).
bool mac_into(Secret<32>& out, Bytes key, std::initializer_list<Bytes> parts) {
    // The result goes through a local, so out may also be the key or one of the parts: its old
    // bytes are read to the end before they are overwritten. NonceGenerator depends on this when
    // it updates K under K itself.
    auto mac = hmac_sha256(key, parts);
    if (!mac) {
        return false;
    }
    out = *mac;
    return true;
}

// int2octets(bits2int(h1) mod q): h1 is below 2^256 < 2q, so one subtraction at most.
std::expected<Scalar, CryptoError> bits2octets(const Digest& h1) {
    const BIGNUM* order = EC_GROUP_get0_order(curve());
    Bn z(library_fault() ? nullptr : BN_bin2bn(h1.data(), static_cast<int>(h1.size()), nullptr));
    if (!z) {
        return kLibraryFailed;
    }
    // A digest equal to n+5 becomes 5, n becomes 0, and n−1 stays as it is. Zero is a valid
    // outcome here, unlike for a private scalar.
    if (BN_cmp(z.get(), order) >= 0 && !ok(BN_sub(z.get(), z.get(), order))) {
        return kLibraryFailed;
    }
    Scalar out;
    // Leading zeros are kept, since these bytes feed an HMAC and a shorter encoding would change
    // the nonce.
    if (!wrote(BN_bn2binpad(z.get(), out.data(), static_cast<int>(out.size())), out.size())) {
        return kLibraryFailed;
    }
    return out;
}

// RFC 6979 section 3.2 for qlen = hlen = 256: the HMAC-DRBG state and its candidate nonces.
class NonceGenerator {
public:
    // Seeds K and V from the private scalar and the reduced digest, so equal inputs give an equal
    // sequence of candidates. The two rounds differ in their separator byte, 0x00 and then 0x01,
    // and V is recomputed under the new K after each. The chain stops at the first failed HMAC,
    // and a half-seeded generator is not returned.
    static std::expected<NonceGenerator, CryptoError> start(const Scalar& secret, const Digest& h1) {
        auto reduced = bits2octets(h1);
        if (!reduced) {
            return std::unexpected(reduced.error());
        }
        NonceGenerator nonces;
        std::ranges::fill(nonces.v_.bytes(), 0x01);
        const std::uint8_t zero = 0x00;
        const std::uint8_t one = 0x01;
        Secret<32>& k = nonces.k_;
        Secret<32>& v = nonces.v_;
        if (!mac_into(k, k.bytes(), {v.bytes(), Bytes(&zero, 1), secret.bytes(), reduced->bytes()}) ||
            !mac_into(v, k.bytes(), {v.bytes()}) ||
            !mac_into(k, k.bytes(), {v.bytes(), Bytes(&one, 1), secret.bytes(), reduced->bytes()}) ||
            !mac_into(v, k.bytes(), {v.bytes()})) {
            return kLibraryFailed;
        }
        return nonces;
    }

    // The next candidate in [1, q-1], as RFC 6979 step h draws it, within kMaxNonceDraws draws.
    std::expected<Scalar, CryptoError> next() {
        const std::uint8_t zero = 0x00;
        // The limit applies to a single call; a caller that asks again gets a fresh count but
        // continues the same sequence of K and V.
        for (int draw = 0; draw < kMaxNonceDraws; ++draw) {
            // This update is due only after an earlier candidate, whether that was out of range or
            // the caller came back for another. On the first draw K and V are used as start left
            // them; updating them then would give nonces that differ from RFC 6979.
            if (drawn_ && (!mac_into(k_, k_.bytes(), {v_.bytes(), Bytes(&zero, 1)}) ||
                           !mac_into(v_, k_.bytes(), {v_.bytes()}))) {
                return kLibraryFailed;
            }
            drawn_ = true;
            if (!mac_into(v_, k_.bytes(), {v_.bytes()})) {
                return kLibraryFailed;
            }
            if (in_order_range(v_.bytes())) {
                return Scalar(v_.bytes());
            }
        }
        return std::unexpected(CryptoError::NoNonce);
    }

private:
    NonceGenerator() = default;

    Secret<32> k_;  // starts as 32 zero bytes
    Secret<32> v_;
    bool drawn_ = false;
};

// k⁻¹ mod n = k^(n−2) mod n, in constant time; null when the library fails.
Bn inverse_bn(const BIGNUM* k, BN_CTX* ctx) {
    const OrderInversion* inversion = order_inversion();
    Bn inverse(library_fault() ? nullptr : BN_secure_new());
    // Works because n is prime and k is not a multiple of it. With n = 7 and k = 3 the exponent is
    // 5, 3^5 = 243 leaves 5, and 3·5 = 15 leaves 1. The exponent is public; the base k is what the
    // constant-time routine has to protect.
    if (!inversion || !inverse ||
        !ok(BN_mod_exp_mont_consttime(inverse.get(), k, inversion->exponent, EC_GROUP_get0_order(curve()), ctx,
                                      inversion->mont))) {
        return nullptr;
    }
    return inverse;
}

// One signature attempt with the nonce k: r‖s, or none when r or s comes out zero (the caller
// then takes the next nonce).
std::expected<std::optional<Signature>, CryptoError> sign_with_nonce(const BIGNUM* d, const Scalar& nonce,
                                                                     const Digest& h1, BN_CTX* ctx) {
    const BIGNUM* order = EC_GROUP_get0_order(curve());
    Bn k = secret_bn(nonce.bytes());
    Point big_r(library_fault() ? nullptr : EC_POINT_new(curve()));
    // Computes R = k·G: the scalar in the third argument multiplies the generator, and the two
    // nulls add no other point. k must be in [1, n−1], as next() ensures, so that R is not at
    // infinity and has an x coordinate.
    if (!k || !big_r || !ok(EC_POINT_mul(curve(), big_r.get(), k.get(), nullptr, nullptr, ctx))) {
        return kLibraryFailed;
    }
    Bn r = x_coordinate(big_r.get(), ctx);
    // e is left unreduced even when the digest is at or above n; BN_mod_add reduces the sum later.
    Bn e(library_fault() ? nullptr : BN_bin2bn(h1.data(), static_cast<int>(h1.size()), nullptr));
    Bn s(library_fault() ? nullptr : BN_secure_new());
    Bn kinv = inverse_bn(k.get(), ctx);
    // x is a value modulo the field prime, which is larger than n, so it may need reducing to give
    // r.
    if (!r || !e || !s || !kinv || !ok(BN_nnmod(r.get(), r.get(), order, ctx))) {
        return kLibraryFailed;
    }
    // With r = 0 the private scalar would drop out of s, so the nonce is given up before s is
    // computed.
    if (BN_is_zero(r.get())) {
        return std::nullopt;
    }
    // s = k⁻¹ (e + r·d) mod n
    if (!ok(BN_mod_mul(s.get(), r.get(), d, order, ctx)) || !ok(BN_mod_add(s.get(), s.get(), e.get(), order, ctx)) ||
        !ok(BN_mod_mul(s.get(), s.get(), kinv.get(), order, ctx))) {
        return kLibraryFailed;
    }
    // Traced with n = 7, k = 3, r = 2, d = 3 and e = 4: r·d = 6, adding e gives 10, which leaves
    // 3, and times k⁻¹ = 5 that is 15, so s = 1. Zero results when e + r·d is a multiple of n, and
    // is unusable because verification needs s⁻¹.
    if (BN_is_zero(s.get())) {
        return std::nullopt;
    }
    Signature signature{};
    // Both halves are padded, so r fills bytes 0 to 31 and s bytes 32 to 63 whatever their leading
    // zeros; verify_signature splits at the same place.
    if (!wrote(BN_bn2binpad(r.get(), signature.data(), 32), 32) ||
        !wrote(BN_bn2binpad(s.get(), signature.data() + 32, 32), 32)) {
        return kLibraryFailed;
    }
    return signature;
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator without a text; the last
// return covers a value outside the enumeration.
std::string_view crypto_error_text(CryptoError error) {
    switch (error) {
        case CryptoError::Library: return "a cryptography library call failed";
        case CryptoError::InvalidScalar: return "not a P-256 private key";
        case CryptoError::InvalidPoint: return "not a P-256 point";
        case CryptoError::NoNonce: return "no nonce below the group order";
    }
    return "a cryptography library call failed";
}

std::expected<Digest, CryptoError> sha256(Bytes message) {
    Digest digest{};
    // A different object from the context in hmac_sha256, so hashing a long key there does not
    // disturb an HMAC pass.
    thread_local Sha256 hash;
    if (!hash.begin() || !hash.add(message) || !hash.finish(digest)) {
        return kLibraryFailed;
    }
    return digest;
}

std::expected<Secret<32>, CryptoError> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
    constexpr std::size_t kBlock = 64;
    Secret<kBlock> pad;
    // A key of exactly 64 bytes is used as it is, while one of 65 bytes is replaced by its 32-byte
    // digest. The rest of the block stays at the zeros a Secret starts with, which is the padding
    // HMAC calls for.
    if (key.size() > kBlock) {
        const auto hashed = sha256(key);
        if (!hashed) {
            return std::unexpected(hashed.error());
        }
        std::copy(hashed->begin(), hashed->end(), pad.data());
    } else {
        std::copy(key.begin(), key.end(), pad.data());
    }
    Secret<32> inner;
    Secret<32> out;
    // One digest context per thread: allocating one for each pass costs more than the pass.
    thread_local Sha256 hash;
    for (auto& b : pad.bytes()) {
        b ^= 0x36;
    }
    // The outcome is carried along in passed, and && skips the remaining hash calls after the
    // first failure.
    bool passed = hash.begin() && hash.add(pad.bytes());
    for (Bytes part : parts) {
        passed = passed && hash.add(part);
    }
    passed = passed && hash.finish(inner.bytes());
    // Turns the inner pad into the outer one without going back to the key: a key byte 0x0B became
    // 0x3D, and 0x3D ^ 0x6A is 0x57, the same as 0x0B ^ 0x5C.
    for (auto& b : pad.bytes()) {
        b ^= 0x36 ^ 0x5c;
    }
    passed = passed && hash.begin() && hash.add(pad.bytes()) && hash.add(inner.bytes()) && hash.finish(out.bytes());
    if (!passed) {
        return kLibraryFailed;
    }
    return out;
}

bool is_valid_point(Bytes encoded) {
    BnCtx ctx(library_fault() ? nullptr : BN_CTX_new());
    // A failed library call also gives false, so the answer does not tell it apart from a bad
    // point.
    return ctx && decode_point(encoded, ctx.get()).has_value();
}

bool is_valid_scalar(std::span<const std::uint8_t, kScalarBytes> scalar) { return in_order_range(scalar); }

std::expected<PointBytes, CryptoError> public_point(const Scalar& secret) {
    auto d = private_bn(secret);
    if (!d) {
        return std::unexpected(d.error());
    }
    BnCtx ctx(library_fault() ? nullptr : BN_CTX_secure_new());
    Point point(library_fault() ? nullptr : EC_POINT_new(curve()));
    PointBytes encoded{};
    if (!ctx || !point || !ok(EC_POINT_mul(curve(), point.get(), d->get(), nullptr, nullptr, ctx.get())) ||
        !wrote(EC_POINT_point2oct(curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                                  ctx.get()),
               encoded.size())) {
        return kLibraryFailed;
    }
    return encoded;
}

std::expected<Secret<32>, CryptoError> ecdh(const Scalar& secret, Bytes peer) {
    auto d = private_bn(secret);
    if (!d) {
        return std::unexpected(d.error());
    }
    BnCtx ctx(library_fault() ? nullptr : BN_CTX_secure_new());
    if (!ctx) {
        return kLibraryFailed;
    }
    auto peer_point = decode_point(peer, ctx.get());
    if (!peer_point) {
        return std::unexpected(peer_point.error());
    }
    Point shared(library_fault() ? nullptr : EC_POINT_new(curve()));
    // The generator's scalar is null here and the peer's point is multiplied instead, the reverse
    // of public_point.
    if (!shared || !ok(EC_POINT_mul(curve(), shared.get(), nullptr, peer_point->get(), d->get(), ctx.get()))) {
        return kLibraryFailed;
    }
    // A scalar in [1, n−1] times a point of prime order n cannot reach infinity, so this only
    // backs up the checks made on both inputs.
    if (EC_POINT_is_at_infinity(curve(), shared.get())) {
        return std::unexpected(CryptoError::InvalidPoint);
    }
    Bn x = x_coordinate(shared.get(), ctx.get());
    Secret<32> out;
    // The result is the bare x coordinate, padded to full width; no key derivation is applied to
    // it here.
    if (!x || !wrote(BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())), out.size())) {
        return kLibraryFailed;
    }
    BN_clear(x.get());
    return out;
}

std::expected<Scalar, CryptoError> rfc6979_nonce(const Scalar& secret, Bytes message) {
    if (!in_order_range(secret.bytes())) {
        return std::unexpected(CryptoError::InvalidScalar);
    }
    const auto h1 = sha256(message);
    if (!h1) {
        return std::unexpected(h1.error());
    }
    auto nonces = NonceGenerator::start(secret, *h1);
    if (!nonces) {
        return std::unexpected(nonces.error());
    }
    // Returns only the first accepted candidate. sign_deterministic uses the same one unless r or
    // s comes out zero, when it moves on to a later one.
    return nonces->next();
}

// Raises k to a fixed power, unlike the overload on raw bytes, whose Euclid steps depend on the
// value. private_bn refuses zero, for which the power would be 0 and no inverse.
std::expected<Scalar, CryptoError> inverse_mod_order(const Scalar& k) {
    auto value = private_bn(k);
    if (!value) {
        return std::unexpected(value.error());
    }
    BnCtx ctx(library_fault() ? nullptr : BN_CTX_secure_new());
    if (!ctx) {
        return kLibraryFailed;
    }
    Bn inverse = inverse_bn(value->get(), ctx.get());
    Scalar out;
    if (!inverse || !wrote(BN_bn2binpad(inverse.get(), out.data(), static_cast<int>(out.size())), out.size())) {
        return kLibraryFailed;
    }
    return out;
}

// The same digest serves the nonce derivation and e, and no random source is used, so one key and
// message give the same signature each time.
std::expected<Signature, CryptoError> sign_deterministic(const Scalar& secret, Bytes message) {
    auto d = private_bn(secret);
    if (!d) {
        return std::unexpected(d.error());
    }
    BnCtx ctx(library_fault() ? nullptr : BN_CTX_secure_new());
    if (!ctx) {
        return kLibraryFailed;
    }
    const auto h1 = sha256(message);
    if (!h1) {
        return std::unexpected(h1.error());
    }
    auto nonces = NonceGenerator::start(secret, *h1);
    if (!nonces) {
        return std::unexpected(nonces.error());
    }
    // r or s of zero has odds of about 2^-256; RFC 6979 then takes the next candidate.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The generator must outlive the attempt: one started afresh would offer the rejected
        // nonce again.
        const auto nonce = nonces->next();
        if (!nonce) {
            return std::unexpected(nonce.error());
        }
        auto signature = sign_with_nonce(d->get(), *nonce, *h1, ctx.get());
        if (!signature) {
            return std::unexpected(signature.error());
        }
        if (*signature) {
            return **signature;
        }
    }
    return std::unexpected(CryptoError::NoNonce);
}

// Takes the whole message, which EVP_DigestVerify hashes itself. False covers a malformed key and
// a failed library call as well as a signature that does not match.
bool verify_signature(Bytes public_key, Bytes message, const Signature& signature) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size()) != 1) {
        return false;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);

    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are freed by hand on the
    // failing path and belong to sig afterwards.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The null pointer makes i2d_ECDSA_SIG allocate the buffer. EVP_DigestVerify expects DER for
    // an EC key, and its length varies: an r with its top bit set gets a leading zero byte and
    // takes 33 bytes instead of 32.
    unsigned char* der = nullptr;
    const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_length <= 0) {
        return false;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
    MdCtx verify(EVP_MD_CTX_new());
    // A mismatch can give 0 and other errors a negative number, so the result is compared with 1
    // and not used as a truth value.
    return verify && EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(verify.get(), der, static_cast<std::size_t>(der_length), message.data(), message.size()) == 1;
}

}  // namespace push
