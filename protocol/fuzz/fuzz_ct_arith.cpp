// The constant-time derivation arithmetic and the decryption against OpenSSL.
//
// First input byte even: two numbers a and m from the input; ct::mod, ct::minus_one and
// ct::inverse must give what OpenSSL's BN_mod, BN_sub_word and BN_mod_inverse give.
// First input byte odd: a key shaped by the input (two primes from a fixed pool of unequal
// sizes, the same prime twice, a composite in a prime's place, e from 1 to 2^32 + 1, d plus a
// multiple of lcm(p - 1, q - 1)) and a ciphertext (an OAEP encoding built from the input, whole
// or with a byte changed, or raw input bytes). decrypt_with_key must agree with OpenSSL's OAEP
// decryption: the same message, or a refusal exactly when OpenSSL refuses; and the exponent and
// key checks where OpenSSL has none.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/owned.h"
#include "der_writer.h"
#include "oaep_peer.h"
#include "rsa_sec/ct_arith.h"
#include "rsa_sec/rsa_sec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ct = vok::rsa_sec::ct;

using Bn = vok::Owned<BIGNUM, BN_free>;
using BnCtx = vok::Owned<BN_CTX, BN_CTX_free>;
using Pkey = vok::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = vok::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "mismatch with OpenSSL: %s\n", what);
    std::abort();
}

// Reads the input front to back; past its end every read gives zeros.
struct Reader {
    std::span<const std::uint8_t> rest;
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        const std::uint8_t b = rest.front();
        rest = rest.subspan(1);
        return b;
    }
    Bytes bytes(std::size_t n) {
        n = std::min(n, rest.size());
        Bytes out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        rest = rest.subspan(n);
        return out;
    }
};

Bn bn_of(std::span<const std::uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
Bytes bytes_of(const BIGNUM* bn, std::size_t length) {
    Bytes out(length);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(length)) < 0) mismatch("a result does not fit its length");
    return out;
}
bool same(const vok::SecureBytes& ours, const Bytes& theirs) {
    return ours.size() == theirs.size() && std::equal(ours.begin(), ours.end(), theirs.begin());
}

// ---- the arithmetic -------------------------------------------------------------------------

void check_arithmetic(Reader in, BN_CTX* ctx) {
    const std::size_t a_size = in.byte() % 300, m_size = 1 + in.byte() % 280;
    Bytes a = in.bytes(a_size);
    Bytes m = in.bytes(m_size);
    if (m.empty()) m.push_back(1);
    m[0] = std::max<std::uint8_t>(m[0], 1);  // a modulus's top byte is not zero, as the key reader gives it
    const Bn a_bn = bn_of(a), m_bn = bn_of(m);

    Bn r(BN_new());
    BN_mod(r.get(), a_bn.get(), m_bn.get(), ctx);
    if (!same(ct::mod(a, m), bytes_of(r.get(), m.size()))) mismatch("mod");

    if (!a.empty()) {
        // a - 1 over a.size() bytes: 0 wraps round to all ones.
        Bn expected(BN_dup(a_bn.get()));
        if (BN_is_zero(expected.get())) {
            BN_set_bit(expected.get(), static_cast<int>(8 * a.size()));
        }
        BN_sub_word(expected.get(), 1);
        if (!same(ct::minus_one(a), bytes_of(expected.get(), a.size()))) mismatch("minus_one");
    }

    if (BN_is_odd(m_bn.get())) {
        const ct::Inverse ours = ct::inverse(a, m);
        Bn gcd(BN_new());
        BN_gcd(gcd.get(), a_bn.get(), m_bn.get(), ctx);
        const bool invertible = BN_is_one(gcd.get());
        if ((ours.ok != 0) != invertible) mismatch("inverse: whether a is invertible");
        if (invertible && !BN_is_one(m_bn.get())) {
            Bn inverse(BN_mod_inverse(nullptr, a_bn.get(), m_bn.get(), ctx));
            if (!inverse || !same(ours.value, bytes_of(inverse.get(), m.size()))) mismatch("inverse");
        }
    }
}

// ---- keys and decryption ---------------------------------------------------------------------

// Primes of unequal sizes, found once from fixed starting points so that every run is the same.
struct PrimePool {
    std::vector<Bn> primes;
    PrimePool() {
        BnCtx ctx(BN_CTX_new());
        for (int bits : {264, 268, 300, 384, 511, 512, 520, 768, 1024}) {
            Bn p(BN_new());
            BN_set_bit(p.get(), bits - 1);
            BN_set_bit(p.get(), bits - 2);
            BN_add_word(p.get(), static_cast<BN_ULONG>(bits) * 2654435761u | 1u);
            while (BN_check_prime(p.get(), ctx.get(), nullptr) != 1) BN_add_word(p.get(), 2);
            primes.push_back(std::move(p));
        }
    }
};
const PrimePool& pool() {
    static const PrimePool POOL;
    return POOL;
}

std::string der_integer_of(const BIGNUM* bn) { return vok::test::integer(bn); }

// PKCS#8 around PKCS#1, with the CRT members our reader leaves unread set to zero.
Bytes pkcs8(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q) {
    using vok::test::tlv;
    Bn zero(BN_new());
    const std::string rsa =
        tlv(0x30, der_integer_of(zero.get()) + der_integer_of(n) + der_integer_of(e) + der_integer_of(d) +
                      der_integer_of(p) + der_integer_of(q) + der_integer_of(zero.get()) + der_integer_of(zero.get()) +
                      der_integer_of(zero.get()));
    const std::string algorithm = tlv(0x30, std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 13));
    const std::string info = tlv(0x30, der_integer_of(zero.get()) + algorithm + tlv(0x04, rsa));
    return Bytes(info.begin(), info.end());
}

Pkey openssl_key(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx) {
    Bn p1(BN_dup(p)), q1(BN_dup(q)), dp(BN_new()), dq(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dp.get(), d, p1.get(), ctx);
    BN_mod(dq.get(), d, q1.get(), ctx);
    Bn qinv(BN_mod_inverse(nullptr, q, p, ctx));
    vok::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    vok::Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        mismatch("OpenSSL could not import a consistent key");
    return Pkey(key);
}

// OpenSSL's RSAES-OAEP decryption with SHA-256 and MGF1-SHA-256; nothing on refusal.
std::optional<Bytes> openssl_decrypt(EVP_PKEY* key, const Bytes& c) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
        mismatch("OpenSSL decryption could not be set up");
    std::size_t len = c.size();
    Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c.data(), c.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

// EM = 00 || maskedSeed || maskedDB for `message` and a 32-byte `seed` (RFC 8017 7.1.1 step 2).
Bytes oaep_encode(const Bytes& message, const Bytes& seed, std::size_t k) {
    Bytes db(k - 33, 0);
    EVP_Digest(nullptr, 0, db.data(), nullptr, EVP_sha256(), nullptr);  // lHash of the empty label
    db[db.size() - message.size() - 1] = 0x01;
    std::copy(message.begin(), message.end(), db.end() - static_cast<std::ptrdiff_t>(message.size()));
    const Bytes db_mask = vok::test::mgf1_sha256(seed, db.size());
    for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= db_mask[i];
    const Bytes seed_mask = vok::test::mgf1_sha256(db, 32);
    Bytes em(1, 0);
    for (std::size_t i = 0; i < 32; ++i) em.push_back(seed[i] ^ seed_mask[i]);
    em.insert(em.end(), db.begin(), db.end());
    return em;
}

void check_decryption(Reader in, BN_CTX* ctx) {
    const auto& primes = pool().primes;
    const std::uint8_t shape = in.byte();
    const BIGNUM* p = primes[in.byte() % primes.size()].get();
    const BIGNUM* q = primes[in.byte() % primes.size()].get();
    Bn composite;
    if ((shape & 0x07) == 1) {
        // A composite in q's place: a prime times three, or the input's own odd number.
        composite.reset(BN_dup(q));
        BN_mul_word(composite.get(), 3);
        q = composite.get();
    }
    static constexpr std::uint64_t EXPONENTS[] = {
        3,           17,          65537, (1u << 30) + 1, (1u << 30) - 1, 1, 2, 0,
        4294967295u, 4294967297u, 65539, 1u << 30,       (1u << 30) + 3, 5};
    const std::uint64_t e_value = EXPONENTS[in.byte() % std::size(EXPONENTS)];
    Bn n(BN_new()), e(BN_new()), lambda(BN_new()), d(BN_new()), p1(BN_dup(p)), q1(BN_dup(q)), g(BN_new());
    BN_mul(n.get(), p, q, ctx);
    BN_set_word(e.get(), static_cast<BN_ULONG>(e_value));
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_gcd(g.get(), p1.get(), q1.get(), ctx);
    BN_mul(lambda.get(), p1.get(), q1.get(), ctx);
    BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx);
    Bn inverse(BN_mod_inverse(nullptr, e.get(), lambda.get(), ctx));
    const bool consistent = inverse && BN_cmp(p, q) != 0 && !composite && e_value >= 2;
    if (inverse) {
        BN_copy(d.get(), inverse.get());
        // d + j * lambda decrypts the same, and makes the reductions work on a longer d.
        Bn j(BN_new()), extra(BN_new());
        BN_set_word(j.get(), in.byte() % 4);
        BN_mul(extra.get(), j.get(), lambda.get(), ctx);
        BN_add(d.get(), d.get(), extra.get());
    } else {
        const Bytes raw = in.bytes(32);
        BN_bin2bn(raw.data(), static_cast<int>(raw.size()), d.get());
    }
    const std::size_t k = static_cast<std::size_t>(BN_num_bytes(n.get()));
    if (k < 2 * 32 + 2) return;

    const Bytes der = pkcs8(n.get(), e.get(), d.get(), p, q);
    auto key = vok::rsa_sec::parse_private_key_der(der);
    if (!key) mismatch("our reader refused a well-formed key");

    // The ciphertext: an OAEP encoding of input bytes, possibly with one byte changed, or raw.
    Bytes c;
    const std::size_t room = k - 2 * 32 - 2;
    if ((shape & 0x30) != 0x30) {
        const Bytes message = in.bytes(std::min<std::size_t>(in.byte(), room));
        Bytes seed = in.bytes(32);
        seed.resize(32, 0x5A);
        Bytes em = oaep_encode(message, seed, k);
        if ((shape & 0x30) == 0x10) em[in.byte() % k] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
        Bn m = bn_of(em), cbn(BN_new());
        if (BN_cmp(m.get(), n.get()) >= 0) return;  // a changed top byte can push EM above n
        BN_mod_exp(cbn.get(), m.get(), e.get(), n.get(), ctx);
        c = bytes_of(cbn.get(), k);
    } else {
        c = in.bytes(k);
        c.resize(k, 0);
    }

    const auto ours = vok::rsa_sec::decrypt_with_key(*key, c);
    using vok::rsa_sec::Error;
    const std::optional<Error> refusal = ours ? std::nullopt : std::optional<Error>(ours.error());
    // The checks the format makes before any arithmetic, which OpenSSL does not make.
    if (e_value < 2) {
        if (refusal != Error::ExponentTooSmall) mismatch("e below 2 is not refused as too small");
        return;
    }
    if (e_value > (1u << 30)) {
        if (refusal != Error::ExponentTooLarge) mismatch("e above 2^30 is not refused as too large");
        return;
    }
    Bn cbn = bn_of(c);
    if (BN_cmp(cbn.get(), n.get()) >= 0) {
        if (refusal != Error::Decryption) mismatch("c >= n is not refused");
        return;
    }
    if (!consistent) {
        // p = q, a composite or no d: the CRT values or the m^e = c check must fail, or the
        // decryption still hold (a composite q with d fitting its factors).
        if (ours) return;
        if (refusal != Error::KeyDamaged && refusal != Error::Decryption) mismatch("an unusable key");
        return;
    }
    Pkey theirs_key = openssl_key(n.get(), e.get(), d.get(), p, q, ctx);
    const auto theirs = openssl_decrypt(theirs_key.get(), c);
    if (theirs.has_value() != static_cast<bool>(ours)) mismatch("decrypt: whether the ciphertext is refused");
    if (ours && !same(*ours, *theirs)) mismatch("decrypt: the message");
    if (!ours && refusal != Error::Decryption) mismatch("decrypt: the refusal's code");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)pool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    BnCtx ctx(BN_CTX_new());
    Reader in{std::span<const std::uint8_t>(data + 1, size - 1)};
    if (data[0] & 1)
        check_decryption(in, ctx.get());
    else
        check_arithmetic(in, ctx.get());
    return 0;
}
