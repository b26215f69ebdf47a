#include "push/p256.hpp"

#include "push/order_inverse.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

namespace push {

namespace {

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

// Fetched once: looking the curve and the digest up again for every message costs more than
// some of the arithmetic. Both are only read afterwards, which the library allows from any
// thread.
const EC_GROUP* curve() {
    static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

const EVP_MD* sha256_md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

Bn secret_bn(std::span<const std::uint8_t, kScalarBytes> bytes) {
    Bn bn(BN_secure_new());
    if (bn && BN_bin2bn(bytes.data(), kScalarBytes, bn.get()) == nullptr) {
        bn.reset();
    }
    if (bn) {
        BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    }
    return bn;
}

bool scalar_in_range(const BIGNUM* scalar) {
    return !BN_is_zero(scalar) && BN_cmp(scalar, EC_GROUP_get0_order(curve())) < 0;
}

Point decode_point(Bytes encoded, BN_CTX* ctx) {
    if (encoded.size() != kPointBytes || encoded[0] != 0x04 || curve() == nullptr) {
        return nullptr;
    }
    Point point(EC_POINT_new(curve()));
    if (!point || EC_POINT_oct2point(curve(), point.get(), encoded.data(), encoded.size(), ctx) != 1 ||
        EC_POINT_is_on_curve(curve(), point.get(), ctx) != 1 || EC_POINT_is_at_infinity(curve(), point.get())) {
        return nullptr;
    }
    return point;
}

// The affine x coordinate of the point, as a number.
Bn x_coordinate(const EC_POINT* point, BN_CTX* ctx) {
    Bn x(BN_new());
    if (!x || EC_POINT_get_affine_coordinates(curve(), point, x.get(), nullptr, ctx) != 1) {
        return nullptr;
    }
    return x;
}

// SHA-256 through one digest context, for HMAC's inner and outer passes.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {}
    bool begin() { return ctx_ && EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) == 1; }
    bool add(Bytes bytes) { return EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
    bool finish(std::span<std::uint8_t, 32> out) {
        unsigned int length = 0;
        return EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) == 1 && length == 32;
    }

private:
    MdCtx ctx_;
};

// RFC 6979 section 3.2 for qlen = hlen = 256: the HMAC-DRBG state and its candidate nonces.
class NonceGenerator {
public:
    NonceGenerator(const Scalar& secret, const Digest& h1) {
        Scalar reduced = bits2octets(h1);
        for (auto& b : v_.bytes()) {
            b = 0x01;
        }
        const std::uint8_t zero = 0x00;
        const std::uint8_t one = 0x01;
        k_ = hmac_sha256(k_.bytes(), {v_.bytes(), Bytes(&zero, 1), secret.bytes(), reduced.bytes()});
        v_ = hmac_sha256(k_.bytes(), {v_.bytes()});
        k_ = hmac_sha256(k_.bytes(), {v_.bytes(), Bytes(&one, 1), secret.bytes(), reduced.bytes()});
        v_ = hmac_sha256(k_.bytes(), {v_.bytes()});
    }

    // The next candidate in [1, q-1], as RFC 6979 step h draws it.
    Scalar next() {
        for (;;) {
            if (drawn_) {
                const std::uint8_t zero = 0x00;
                k_ = hmac_sha256(k_.bytes(), {v_.bytes(), Bytes(&zero, 1)});
                v_ = hmac_sha256(k_.bytes(), {v_.bytes()});
            }
            drawn_ = true;
            v_ = hmac_sha256(k_.bytes(), {v_.bytes()});
            Scalar candidate(v_.bytes());
            if (is_valid_scalar(candidate.bytes())) {
                return candidate;
            }
        }
    }

private:
    // int2octets(bits2int(h1) mod q): h1 is below 2^256 < 2q, so one subtraction at most.
    static Scalar bits2octets(const Digest& h1) {
        Scalar out;
        Bn z(BN_bin2bn(h1.data(), static_cast<int>(h1.size()), nullptr));
        if (!z) {
            return out;
        }
        if (BN_cmp(z.get(), EC_GROUP_get0_order(curve())) >= 0) {
            BN_sub(z.get(), z.get(), EC_GROUP_get0_order(curve()));
        }
        BN_bn2binpad(z.get(), out.data(), static_cast<int>(out.size()));
        return out;
    }

    Secret<32> k_;  // starts as 32 zero bytes
    Secret<32> v_;
    bool drawn_ = false;
};

// k⁻¹ mod n, computed on a blinded value: b·(k·b)⁻¹ for a fresh random b. The product k·b is
// uniform and independent of k, so the fast variable-time inversion learns nothing of the nonce;
// a constant-time exponentiation would cost about half a signature more. The result does not
// depend on b, so signatures stay deterministic.
Bn inverse_mod_order(const BIGNUM* k, BN_CTX* ctx) {
    const BIGNUM* order = EC_GROUP_get0_order(curve());
    Bn blind(BN_secure_new());
    Bn blinded(BN_secure_new());
    if (!blind || !blinded) {
        return nullptr;
    }
    do {
        if (BN_priv_rand_range(blind.get(), order) != 1) {
            return nullptr;
        }
    } while (BN_is_zero(blind.get()));
    Secret<32> product;
    if (BN_mod_mul(blinded.get(), k, blind.get(), order, ctx) != 1 ||
        BN_bn2binpad(blinded.get(), product.data(), static_cast<int>(product.size())) != 32) {
        return nullptr;
    }
    auto inverse = push::inverse_mod_order(product.bytes());
    if (!inverse) {
        return nullptr;
    }
    const bool converted = BN_bin2bn(inverse->data(), static_cast<int>(inverse->size()), blinded.get()) != nullptr;
    OPENSSL_cleanse(inverse->data(), inverse->size());
    if (!converted || BN_mod_mul(blinded.get(), blinded.get(), blind.get(), order, ctx) != 1) {
        return nullptr;
    }
    return blinded;
}

// One signature attempt with the nonce k: r‖s, or nullopt when r or s comes out zero (the caller
// then takes the next nonce).
std::optional<Signature> sign_with_nonce(const BIGNUM* d, const Scalar& nonce, const Digest& h1, BN_CTX* ctx) {
    const BIGNUM* order = EC_GROUP_get0_order(curve());
    Bn k = secret_bn(nonce.bytes());
    Point big_r(EC_POINT_new(curve()));
    if (!k || !big_r || EC_POINT_mul(curve(), big_r.get(), k.get(), nullptr, nullptr, ctx) != 1) {
        return std::nullopt;
    }
    Bn r = x_coordinate(big_r.get(), ctx);
    Bn e(BN_bin2bn(h1.data(), static_cast<int>(h1.size()), nullptr));
    Bn s(BN_secure_new());
    Bn kinv = k ? inverse_mod_order(k.get(), ctx) : nullptr;
    if (!r || !e || !s || !kinv || BN_nnmod(r.get(), r.get(), order, ctx) != 1 || BN_is_zero(r.get())) {
        return std::nullopt;
    }
    // s = k⁻¹ (e + r·d) mod n
    if (BN_mod_mul(s.get(), r.get(), d, order, ctx) != 1 || BN_mod_add(s.get(), s.get(), e.get(), order, ctx) != 1 ||
        BN_mod_mul(s.get(), s.get(), kinv.get(), order, ctx) != 1 || BN_is_zero(s.get())) {
        return std::nullopt;
    }
    Signature signature{};
    if (BN_bn2binpad(r.get(), signature.data(), 32) != 32 || BN_bn2binpad(s.get(), signature.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return signature;
}

}  // namespace

Digest sha256(Bytes message) {
    Digest digest{};
    thread_local Sha256 hash;
    if (!hash.begin() || !hash.add(message) || !hash.finish(digest)) {
        return Digest{};
    }
    return digest;
}

Secret<32> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
    constexpr std::size_t kBlock = 64;
    Secret<kBlock> pad;
    if (key.size() > kBlock) {
        const Digest hashed = sha256(key);
        std::copy(hashed.begin(), hashed.end(), pad.data());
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
    bool ok = hash.begin() && hash.add(pad.bytes());
    for (Bytes part : parts) {
        ok = ok && hash.add(part);
    }
    ok = ok && hash.finish(inner.bytes());
    for (auto& b : pad.bytes()) {
        b ^= 0x36 ^ 0x5c;
    }
    ok = ok && hash.begin() && hash.add(pad.bytes()) && hash.add(inner.bytes()) && hash.finish(out.bytes());
    if (!ok) {
        out.wipe();
    }
    return out;
}

bool is_valid_point(Bytes encoded) {
    BnCtx ctx(BN_CTX_new());
    return ctx && decode_point(encoded, ctx.get()) != nullptr;
}

bool is_valid_scalar(std::span<const std::uint8_t, kScalarBytes> scalar) {
    Bn bn = secret_bn(scalar);
    return bn && curve() && scalar_in_range(bn.get());
}

std::optional<PointBytes> public_point(const Scalar& secret) {
    BnCtx ctx(BN_CTX_secure_new());
    Bn d = secret_bn(secret.bytes());
    if (!ctx || !d || !curve() || !scalar_in_range(d.get())) {
        return std::nullopt;
    }
    Point point(EC_POINT_new(curve()));
    PointBytes encoded{};
    if (!point || EC_POINT_mul(curve(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           ctx.get()) != encoded.size()) {
        return std::nullopt;
    }
    return encoded;
}

std::optional<Secret<32>> ecdh(const Scalar& secret, Bytes peer) {
    BnCtx ctx(BN_CTX_secure_new());
    if (!ctx) {
        return std::nullopt;
    }
    Point peer_point = decode_point(peer, ctx.get());
    Bn d = secret_bn(secret.bytes());
    if (!peer_point || !d || !scalar_in_range(d.get())) {
        return std::nullopt;
    }
    Point shared(EC_POINT_new(curve()));
    if (!shared || EC_POINT_mul(curve(), shared.get(), nullptr, peer_point.get(), d.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(curve(), shared.get())) {
        return std::nullopt;
    }
    Bn x = x_coordinate(shared.get(), ctx.get());
    Secret<32> out;
    if (!x || BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != 32) {
        return std::nullopt;
    }
    BN_clear(x.get());
    return out;
}

std::optional<Scalar> rfc6979_nonce(const Scalar& secret, Bytes message) {
    if (!is_valid_scalar(secret.bytes())) {
        return std::nullopt;
    }
    NonceGenerator nonces(secret, sha256(message));
    return nonces.next();
}

std::optional<Signature> sign_deterministic(const Scalar& secret, Bytes message) {
    BnCtx ctx(BN_CTX_secure_new());
    Bn d = secret_bn(secret.bytes());
    if (!ctx || !d || !curve() || !scalar_in_range(d.get())) {
        return std::nullopt;
    }
    const Digest h1 = sha256(message);
    NonceGenerator nonces(secret, h1);
    // r or s of zero has odds of about 2^-256; RFC 6979 then takes the next candidate.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (auto signature = sign_with_nonce(d.get(), nonces.next(), h1, ctx.get())) {
            return signature;
        }
    }
    return std::nullopt;
}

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
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_length <= 0) {
        return false;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
    MdCtx verify(EVP_MD_CTX_new());
    return verify && EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(verify.get(), der, static_cast<std::size_t>(der_length), message.data(), message.size()) == 1;
}

}  // namespace push
