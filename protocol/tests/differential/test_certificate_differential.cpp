// The certificate check against a second verifier: OpenSSL's ECDSA on secp256k1, with the
// lower-half rule for s (s < h) and the certificate's own form rules applied on top. Random
// messages, signatures made by OpenSSL and then mutated (r or s of 0, n or above, high s, s = h,
// single bit flips, another message or key), and maker keys that are valid points, x values
// off the curve or not below p, and key fields in the encodings the reader refuses (uncompressed
// and hybrid prefixes). Our verdict and the oracle's must agree on every case.
//
// VOK_CERT_DIFFERENTIAL_COUNT sets the number of signatures (default 5000; `make differential`
// runs far more), VOK_CERT_DIFFERENTIAL_SEED the seed of the messages and mutations (the keys
// and signatures OpenSSL makes are random).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "bip32_sec/maker.h"
#include "common/owned.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vok::bip32_sec::Certificate;
using vok::bip32_sec::HALF_ORDER;
using vok::bip32_sec::MakerKey;
using vok::bip32_sec::ORDER;
using vok::bip32_sec::Scalar;

using Pkey = vok::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = vok::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Group = vok::Owned<EC_GROUP, EC_GROUP_free>;
using Point = vok::Owned<EC_POINT, EC_POINT_free>;
using Sig = vok::Owned<ECDSA_SIG, ECDSA_SIG_free>;
using Bn = vok::Owned<BIGNUM, BN_free>;

std::size_t from_environment(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<std::size_t>(std::stoull(value)) : fallback;
}

// What a check can end in. Form and key faults end the program before any verdict is printed.
enum class Verdict { Verified, NotVerified, BadForm, BadKey };
const char* name(Verdict v) {
    switch (v) {
    case Verdict::Verified:
        return "verified";
    case Verdict::NotVerified:
        return "not verified";
    case Verdict::BadForm:
        return "certificate form refused";
    case Verdict::BadKey:
        return "maker key refused";
    }
    return "?";
}

// OpenSSL's keys and signature nonces are random, so a failure prints its whole case.
template <typename Range>
std::string hex(const Range& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

int compare(const std::uint8_t* a, const Scalar& b) { return std::memcmp(a, b.data(), 32); }
bool is_zero(const std::uint8_t* a) {
    for (int i = 0; i < 32; ++i)
        if (a[i] != 0) return false;
    return true;
}

// ---- the oracle: OpenSSL ------------------------------------------------------------------

class Oracle {
public:
    Oracle() : group_(EC_GROUP_new_by_curve_name(NID_secp256k1)) {
        if (!group_) throw std::runtime_error("no secp256k1 in OpenSSL");
    }

    // The verdict for a 33-byte key field, a certificate and a message.
    Verdict verdict(const std::array<std::uint8_t, 33>& field, const Certificate& cert, const Bytes& message) const {
        const std::uint8_t* r = cert.data();
        const std::uint8_t* s = cert.data() + 32;
        if (is_zero(r) || compare(r, ORDER) >= 0 || is_zero(s) || compare(s, ORDER) >= 0) return Verdict::BadForm;
        // The key field is a compressed point: OpenSSL's decoding takes the same 33 bytes only
        // with prefix 02 or 03, and checks x < p and that the point lies on the curve.
        Point point(EC_POINT_new(group_.get()));
        if (EC_POINT_oct2point(group_.get(), point.get(), field.data(), field.size(), nullptr) != 1)
            return Verdict::BadKey;
        if (compare(s, HALF_ORDER) >= 0) return Verdict::NotVerified;

        std::array<std::uint8_t, 65> uncompressed{};
        if (EC_POINT_point2oct(group_.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(),
                               uncompressed.size(), nullptr) != uncompressed.size())
            throw std::runtime_error("point encoding failed");
        Pkey key = public_key(uncompressed);
        Sig sig(ECDSA_SIG_new());
        ECDSA_SIG_set0(sig.get(), BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
        unsigned char* der = nullptr;
        const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
        unsigned char digest[32];
        EVP_Digest(message.data(), message.size(), digest, nullptr, EVP_sha256(), nullptr);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        int ok = -1;
        if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1)
            ok = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_size), digest, sizeof digest);
        OPENSSL_free(der);
        if (ok < 0) throw std::runtime_error("OpenSSL verification could not run");
        return ok == 1 ? Verdict::Verified : Verdict::NotVerified;
    }

    // A new key pair: the compressed key field and the private key for signing.
    std::pair<std::array<std::uint8_t, 33>, Pkey> generate() const {
        Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
        if (!key) throw std::runtime_error("EC key generation failed");
        std::array<std::uint8_t, 65> uncompressed{};
        std::size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(),
                                            uncompressed.size(), &len) != 1 ||
            len != 65)
            throw std::runtime_error("no public key");
        Point point(EC_POINT_new(group_.get()));
        std::array<std::uint8_t, 33> field{};
        if (EC_POINT_oct2point(group_.get(), point.get(), uncompressed.data(), len, nullptr) != 1 ||
            EC_POINT_point2oct(group_.get(), point.get(), POINT_CONVERSION_COMPRESSED, field.data(), field.size(),
                               nullptr) != field.size())
            throw std::runtime_error("point conversion failed");
        return {field, std::move(key)};
    }

    // The uncompressed encoding of a valid key field: 04, x, y.
    std::array<std::uint8_t, 65> uncompressed(const std::array<std::uint8_t, 33>& field) const {
        Point point(EC_POINT_new(group_.get()));
        std::array<std::uint8_t, 65> out{};
        if (EC_POINT_oct2point(group_.get(), point.get(), field.data(), field.size(), nullptr) != 1 ||
            EC_POINT_point2oct(group_.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                               nullptr) != out.size())
            throw std::runtime_error("point conversion failed");
        return out;
    }

    // OpenSSL's signature over SHA-256(message): r and s as 32 bytes each, s as it came.
    Certificate sign(const Pkey& key, const Bytes& message) const {
        unsigned char digest[32];
        EVP_Digest(message.data(), message.size(), digest, nullptr, EVP_sha256(), nullptr);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        std::size_t len = 0;
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, sizeof digest) != 1)
            throw std::runtime_error("signing failed");
        Bytes der(len);
        if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest, sizeof digest) != 1)
            throw std::runtime_error("signing failed");
        const unsigned char* at = der.data();
        Sig sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(len)));
        Certificate cert{};
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), cert.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), cert.data() + 32, 32);
        return cert;
    }

private:
    Pkey public_key(const std::array<std::uint8_t, 65>& point) const {
        vok::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
        vok::Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
            throw std::runtime_error("public key import failed");
        return Pkey(key);
    }

    Group group_;
};

// ---- ours ---------------------------------------------------------------------------------

Verdict ours(const std::string& key_path, const Certificate& cert, const Bytes& message) {
    const auto result = vok::bip32_sec::verify_certificate(cert, message, key_path);
    if (result) return result->verified ? Verdict::Verified : Verdict::NotVerified;
    switch (result.error().code) {
    case vok::bip32_sec::Error::CertificateSize:
    case vok::bip32_sec::Error::CertificateR:
    case vok::bip32_sec::Error::CertificateS:
        return Verdict::BadForm;
    default:
        return Verdict::BadKey;
    }
}

// ---- the cases ------------------------------------------------------------------------------

struct Generator {
    std::mt19937_64 random;
    const Oracle& oracle;

    std::uint8_t byte() { return static_cast<std::uint8_t>(random()); }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random() % n); }

    Bytes message() {
        Bytes m(below(100));
        for (auto& b : m) b = byte();
        return m;
    }

    // A 32-byte number n + k, with k small, or near 2^256.
    void above_order(std::uint8_t* out) {
        std::memcpy(out, ORDER.data(), 32);
        if (below(4) == 0) {
            std::memset(out, 0xFF, 32);
            out[31] = static_cast<std::uint8_t>(out[31] - below(8));
            return;
        }
        unsigned carry = static_cast<unsigned>(below(1000));
        for (int i = 31; i >= 0 && carry; --i) {
            carry += out[i];
            out[i] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
    }

    // n - s, turning a lower-half s into the upper half and back.
    static void negate(std::uint8_t* s) {
        int borrow = 0;
        std::uint8_t out[32];
        for (int i = 31; i >= 0; --i) {
            int d = ORDER[static_cast<std::size_t>(i)] - s[i] - borrow;
            borrow = d < 0;
            out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
        }
        std::memcpy(s, out, 32);
    }

    // What was done to an honest signature, by name; the certificate changed in place.
    const char* mutate(Certificate& cert, Bytes& message) {
        std::uint8_t* r = cert.data();
        std::uint8_t* s = cert.data() + 32;
        switch (below(16)) {
        case 0:
            return "as signed";
        case 1:
            negate(s);
            return "s negated";
        case 2:
            std::memset(r, 0, 32);
            return "r = 0";
        case 3:
            std::memset(s, 0, 32);
            return "s = 0";
        case 4:
            std::memcpy(r, ORDER.data(), 32);
            return "r = n";
        case 5:
            std::memcpy(s, ORDER.data(), 32);
            return "s = n";
        case 6:
            above_order(r);
            return "r above n";
        case 7:
            above_order(s);
            return "s above n";
        case 8:
            std::memcpy(s, HALF_ORDER.data(), 32);
            return "s = h";
        case 9: {
            // s = h + 1 is the smallest upper-half value; h - 1 the largest lower one.
            std::memcpy(s, HALF_ORDER.data(), 32);
            if (below(2)) {
                s[31] = static_cast<std::uint8_t>(s[31] + 1);
                return "s = h + 1";
            }
            s[31] = static_cast<std::uint8_t>(s[31] - 1);
            return "s = h - 1";
        }
        case 10:
        case 11: {
            const std::size_t bit = below(512);
            cert[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            return bit < 256 ? "bit flip in r" : "bit flip in s";
        }
        case 12:
            if (message.empty()) message.push_back(0);
            message[below(message.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            return "bit flip in the message";
        case 13:
            for (auto& b : cert) b = byte();
            return "random r and s";
        default:
            return "as signed, s in the lower half";
        }
    }
};

// A maker key for a round of signatures: valid (with its private key), or a field that is not
// a key the reader takes.
struct RoundKey {
    std::array<std::uint8_t, 33> field{};
    Pkey signer;  // null for an invalid field; the signatures then come from a valid key
    const char* kind = "";
};

RoundKey round_key(Generator& g, const Oracle& oracle) {
    auto [field, signer] = oracle.generate();
    RoundKey key{field, std::move(signer), "valid point"};
    switch (g.below(8)) {
    case 0: {
        // A random x: on the curve about half the time, and then a valid key after all.
        for (std::size_t i = 1; i < 33; ++i) key.field[i] = g.byte();
        key.kind = "random x";
        break;
    }
    case 1: {
        // x = p + k (not below the field prime), or x = 2^256 - 1.
        static constexpr std::array<std::uint8_t, 32> P = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
        std::memcpy(key.field.data() + 1, P.data(), 32);
        key.field[32] = static_cast<std::uint8_t>(key.field[32] + g.below(0xD0));
        key.kind = "x not below p";
        break;
    }
    case 2: {
        // The uncompressed encoding cut to the field's 33 bytes, and the hybrid prefixes.
        const auto full = oracle.uncompressed(key.field);
        std::memcpy(key.field.data(), full.data(), 33);
        if (g.below(2)) key.field[0] = static_cast<std::uint8_t>(6 + (key.field[32] & 1));
        key.kind = "uncompressed or hybrid prefix";
        break;
    }
    case 3:
        key.field[0] = g.below(2) ? 0x00 : static_cast<std::uint8_t>(g.byte() | 0x08);
        key.kind = "other prefix";
        break;
    case 4:
        key.field[0] ^= 1;  // the other y: a valid key, but not the signer's
        key.kind = "valid point, the signer's negation";
        break;
    default:
        break;
    }
    return key;
}

TEST(CertificateDifferential, VerdictsAgreeWithOpenSsl) {
    const std::size_t count = from_environment("VOK_CERT_DIFFERENTIAL_COUNT", 5000);
    const std::uint64_t seed = from_environment("VOK_CERT_DIFFERENTIAL_SEED", 18);
    const Oracle oracle;
    Generator g{std::mt19937_64(seed), oracle};
    vok::test::TempDir dir("vok-cert-diff");
    std::array<std::uint8_t, 32> chain{};

    std::map<std::string, std::size_t> by_verdict, by_case;
    std::size_t disagreements = 0, done = 0;
    while (done < count) {
        RoundKey key = round_key(g, oracle);
        const std::string path = dir.write("pub.key", vok::bip32_sec::maker_key_text(MakerKey{key.field}, chain));
        for (int i = 0; i < 50 && done < count; ++i, ++done) {
            Bytes message = g.message();
            Certificate cert = oracle.sign(key.signer, message);
            const char* what = g.mutate(cert, message);
            if (std::string_view(what) == "as signed, s in the lower half" &&
                compare(cert.data() + 32, HALF_ORDER) >= 0)
                Generator::negate(cert.data() + 32);
            const Verdict expected = oracle.verdict(key.field, cert, message);
            const Verdict got = ours(path, cert, message);
            const std::string label = std::string(key.kind) + ", " + what;
            ++by_verdict[name(expected)];
            ++by_case[label];
            if (got != expected) {
                if (++disagreements <= 10)
                    ADD_FAILURE() << label << ": OpenSSL says " << name(expected) << ", we say " << name(got)
                                  << "; key field " << hex(key.field) << ", certificate " << hex(cert) << ", message "
                                  << hex(message);
            }
        }
    }
    std::cout << "signatures " << done << ", disagreements " << disagreements << " (seed " << seed << ")\n";
    for (const auto& [verdict, n] : by_verdict) std::cout << "  " << verdict << ": " << n << "\n";
    EXPECT_EQ(disagreements, 0u);
    // The generator reaches every verdict, so an agreement means something.
    for (Verdict v : {Verdict::Verified, Verdict::NotVerified, Verdict::BadForm, Verdict::BadKey})
        EXPECT_GT(by_verdict[name(v)], 0u) << name(v);
    EXPECT_GE(by_case.size(), 50u) << "kinds of key and mutation met";
}

}  // namespace
