// The maker key text and the certificate in both directions: read and verified (cmdgate's
// side), written and signed (the maker's side), each checked against published data or an
// independent implementation rather than against the other direction alone.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "bip32_sec/maker.h"
#include "test_support.h"
#include "testdata.h"

namespace {

namespace fs = std::filesystem;
using vok::bip32_sec::base58check_decode;
using vok::bip32_sec::base58check_encode;
using vok::bip32_sec::MakerSecret;
using vok::bip32_sec::parse_maker_key;
using vok::bip32_sec::verify_certificate;
using Bytes = std::vector<std::uint8_t>;

const std::string ORDER_HEX = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
const std::string HALF_ORDER_HEX = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0";

Bytes hex(std::string_view h) {
    const std::string s = vok::test::hex_to_bytes(h);
    return Bytes(s.begin(), s.end());
}
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Published BIP 32 test vectors: the master keys of vectors 1 to 3 and one hardened child.
struct KeyPair {
    const char* xpub;
    const char* xprv;
};
const KeyPair BIP32_VECTORS[] = {
    {"xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
     "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi"},
    {"xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw",
     "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7"},
    {"xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB",
     "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U"},
    {"xpub661MyMwAqRbcEZVB4dScxMAdx6d4nFc9nvyvH3v4gJL378CSRZiYmhRoP7mBy6gSPSCYk6SzXPTf3ND1cZAceL7SfJ1Z3GC8vBgp2epUt13",
     "xprv9s21ZrQH143K25QhxbucbDDuQ4naNntJRi4KUfWT7xo4EKsHt2QJDu7KXp1A3u7Bi1j8ph3EGsZ9Xvz9dGuVrtHHs7pXeTzjuxBrCmmhgC6"},
};

struct Secp256k1Context {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    ~Secp256k1Context() { secp256k1_context_destroy(ctx); }
};

Bytes public_key_of(std::span<const std::uint8_t> secret) {
    Secp256k1Context c;
    secp256k1_pubkey point;
    EXPECT_EQ(secp256k1_ec_pubkey_create(c.ctx, &point, secret.data()), 1);
    Bytes out(33);
    std::size_t len = out.size();
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(c.ctx, out.data(), &len, &point, SECP256K1_EC_COMPRESSED), 1);
    return out;
}

// A BIP 32 payload around `key_field`; the other fields are not supposed to matter.
Bytes payload_for(const Bytes& key_field, std::array<std::uint8_t, 4> version = {0x04, 0x88, 0xB2, 0x1E},
                  std::uint8_t depth = 0, std::uint8_t filler = 0) {
    Bytes p(version.begin(), version.end());
    p.push_back(depth);
    p.insert(p.end(), 8, filler);   // fingerprint, child number
    p.insert(p.end(), 32, filler);  // chain code
    p.insert(p.end(), key_field.begin(), key_field.end());
    return p;
}
std::string xpub_for(const Bytes& key_field) { return base58check_encode(payload_for(key_field)); }

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}

// r || s by libsecp256k1 (always lower half) with a fixed test key.
const Bytes TEST_SECRET = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
Bytes sign(std::span<const std::uint8_t> message, std::span<const std::uint8_t> secret = TEST_SECRET) {
    Secp256k1Context c;
    const Bytes digest = sha256(message);
    secp256k1_ecdsa_signature sig;
    EXPECT_EQ(secp256k1_ecdsa_sign(c.ctx, &sig, digest.data(), secret.data(), nullptr, nullptr), 1);
    Bytes out(64);
    EXPECT_EQ(secp256k1_ecdsa_signature_serialize_compact(c.ctx, out.data(), &sig), 1);
    return out;
}

// n - s of the 32 bytes at offset 32.
Bytes with_negated_s(Bytes cert) {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, ORDER_HEX.c_str());
    BIGNUM* s = BN_bin2bn(cert.data() + 32, 32, nullptr);
    BN_sub(s, n, s);
    BN_bn2binpad(s, cert.data() + 32, 32);
    BN_free(s);
    BN_free(n);
    return cert;
}

// A key and a certificate with a chosen s that verify over `message` by the plain ECDSA
// equation: with R = kG, r = x(R), the key d = r^-1 (s k - z) makes (r, s) valid for z.
struct Forged {
    Bytes certificate;
    Bytes key_field;
};
Forged forge_with_s(const std::string& s_hex, std::span<const std::uint8_t> message) {
    BN_CTX* bn = BN_CTX_new();
    BIGNUM *n = nullptr, *s = nullptr;
    BN_hex2bn(&n, ORDER_HEX.c_str());
    BN_hex2bn(&s, s_hex.c_str());
    const Bytes k_bytes = hex("1f2e3d4c5b6a79880123456789abcdeffedcba98765432100011223344556677");
    const Bytes big_r = public_key_of(k_bytes);
    BIGNUM* r = BN_bin2bn(big_r.data() + 1, 32, nullptr);
    BN_nnmod(r, r, n, bn);
    BIGNUM* k = BN_bin2bn(k_bytes.data(), 32, nullptr);
    const Bytes digest = sha256(message);
    BIGNUM* z = BN_bin2bn(digest.data(), 32, nullptr);
    BN_nnmod(z, z, n, bn);
    BIGNUM* d = BN_new();
    BN_mod_mul(d, s, k, n, bn);
    BN_mod_sub(d, d, z, n, bn);
    BIGNUM* r_inv = BN_mod_inverse(nullptr, r, n, bn);
    BN_mod_mul(d, d, r_inv, n, bn);
    Forged out{Bytes(64), {}};
    BN_bn2binpad(r, out.certificate.data(), 32);
    BN_bn2binpad(s, out.certificate.data() + 32, 32);
    Bytes d_bytes(32);
    BN_bn2binpad(d, d_bytes.data(), 32);
    out.key_field = public_key_of(d_bytes);
    for (BIGNUM* b : {n, s, r, k, z, d, r_inv}) BN_free(b);
    BN_CTX_free(bn);
    return out;
}

using vok::test::TempDir;

// What a check came to: its kind, the failure's code and text, and the digest it handed back.
struct Outcome {
    enum Kind { Success, Failed, Fatal } kind;
    vok::bip32_sec::Error code = vok::bip32_sec::Error::NotVerified;
    std::string text;
    Bytes digest;
};
Outcome check(std::span<const std::uint8_t> cert, std::span<const std::uint8_t> message, const std::string& key_path) {
    auto r = verify_certificate(cert, message, key_path);
    if (!r) return {Outcome::Fatal, r.error().code, r.error().diagnostic(), {}};
    const Bytes digest(r->command_digest.begin(), r->command_digest.end());
    if (r->verified) return {Outcome::Success, vok::bip32_sec::Error::NotVerified, "", digest};
    return {Outcome::Failed, vok::bip32_sec::Error::NotVerified,
            std::string(vok::bip32_sec::error_text(vok::bip32_sec::Error::NotVerified)), digest};
}

// ---- maker key text ------------------------------------------------------------------------

TEST(MakerKey, PublishedExtendedKeysDecodeToTheirPrivateKeysPoint) {
    auto child = parse_maker_key(BIP32_VECTORS[1].xpub);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(to_hex(child->point), "035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56");

    for (const auto& v : BIP32_VECTORS) {
        SCOPED_TRACE(v.xpub);
        auto key = parse_maker_key(v.xpub);
        ASSERT_TRUE(key) << key.error();
        auto prv = base58check_decode(v.xprv);
        ASSERT_TRUE(prv) << prv.error();
        ASSERT_EQ(prv->size(), 78u);
        ASSERT_EQ((*prv)[45], 0);
        const Bytes expected = public_key_of(std::span(*prv).subspan(46));
        EXPECT_EQ(to_hex(key->point), to_hex(expected));

        // The encoder gives back the published text, and the private text is refused.
        auto pub = base58check_decode(v.xpub);
        ASSERT_TRUE(pub);
        EXPECT_EQ(base58check_encode(*pub), v.xpub);
        EXPECT_FALSE(parse_maker_key(v.xprv));

        // The test-net form of the same key works alike.
        Bytes tpub = *pub;
        tpub[0] = 0x04, tpub[1] = 0x35, tpub[2] = 0x87, tpub[3] = 0xCF;
        const std::string tpub_text = base58check_encode(tpub);
        ASSERT_EQ(tpub_text.substr(0, 4), "tpub");
        auto tkey = parse_maker_key(tpub_text);
        ASSERT_TRUE(tkey) << tkey.error();
        EXPECT_EQ(tkey->point, key->point);
    }
}

TEST(MakerKey, RefusesEverythingButOneExactExtendedPublicKey) {
    const std::string good = BIP32_VECTORS[0].xpub;
    auto good_payload = *base58check_decode(good);
    auto with_key_byte = [&](std::uint8_t first) {
        Bytes p = good_payload;
        p[45] = first;
        return base58check_encode(p);
    };
    std::string bad_checksum = good;
    bad_checksum[50] = bad_checksum[50] == 'a' ? 'b' : 'a';
    Bytes short_payload(good_payload.begin(), good_payload.end() - 1);
    Bytes long_payload = good_payload;
    long_payload.push_back(0);
    // x = p - 1 is below p, but x^3 + 7 is not a square modulo p; x = p is not a field element.
    const Bytes off_curve = hex("02FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2E");
    const Bytes x_is_p = hex("02FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");

    using vok::bip32_sec::Error;
    const struct {
        const char* what;
        std::string text;
        Error code;
    } cases[] = {
        {"trailing line feed", good + "\n", Error::Base58Character},
        {"trailing CR LF", good + "\r\n", Error::Base58Character},
        {"trailing space", good + " ", Error::Base58Character},
        {"leading byte order mark", "\xEF\xBB\xBF" + good, Error::Base58Character},
        {"bad checksum", bad_checksum, Error::ChecksumMismatch},
        {"character outside the alphabet", good.substr(0, 20) + "0" + good.substr(21), Error::Base58Character},
        {"empty text", "", Error::Base58TooShort},
        {"too short for a checksum", "1", Error::Base58TooShort},
        {"more than 82 bytes", good + "z", Error::Base58TooLong},
        {"83 leading ones", std::string(83, '1'), Error::Base58TooLong},
        {"77-byte payload", base58check_encode(short_payload), Error::PayloadSize},
        {"79-byte payload", base58check_encode(long_payload), Error::Base58TooLong},
        {"uncompressed key field tag", with_key_byte(0x04), Error::NotCompressedPoint},
        {"compact key field tag", with_key_byte(0x05), Error::NotCompressedPoint},
        {"key field of zeros", with_key_byte(0x00), Error::NotCompressedPoint},
        {"x not on the curve", xpub_for(off_curve), Error::NotOnCurve},
        {"x not below p", xpub_for(x_is_p), Error::NotOnCurve},
        {"private key text", BIP32_VECTORS[0].xprv, Error::NotPublicPrefix},
        {"version giving a digit first", base58check_encode(payload_for(public_key_of(TEST_SECRET), {0, 0, 0, 0})),
         Error::NotPublicPrefix},
    };
    for (const auto& c : cases) {
        auto r = parse_maker_key(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.code) << c.what << ": " << r.error();
    }
    // Base58 leading ones stand for zero bytes, and round-trip.
    const Bytes zeros_first = {0, 0, 1, 2, 3};
    const std::string text = base58check_encode(zeros_first);
    EXPECT_EQ(text.substr(0, 2), "11");
    auto back = base58check_decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, zeros_first);
}

// ---- certificate check ---------------------------------------------------------------------

// Each code's fixed text; "cryptographic error" is the one the transcript prints.
TEST(MakerKey, EveryErrorHasItsText) {
    using vok::bip32_sec::Error;
    const std::pair<Error, const char*> texts[] = {
        {Error::CertificateSize, "certificate is not 64 bytes"},
        {Error::CertificateR, "certificate r is zero or not below the group order"},
        {Error::CertificateS, "certificate s is zero or not below the group order"},
        {Error::MakerKeyUnreadable, "cannot read the maker key file"},
        {Error::Base58Character, "a character is not Base58"},
        {Error::Base58TooLong, "Base58 text decodes to more than 82 bytes"},
        {Error::Base58TooShort, "Base58 text is too short for a checksum"},
        {Error::ChecksumMismatch, "Base58Check checksum does not match"},
        {Error::PayloadSize, "extended key is not 78 bytes"},
        {Error::NotPublicPrefix, "text does not begin with a letter and \"pub\""},
        {Error::NotCompressedPoint, "key field is not a compressed point"},
        {Error::NotOnCurve, "key field is not a point of secp256k1"},
        {Error::OutOfMemory, "out of memory"},
        {Error::NotVerified, "cryptographic error"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(vok::bip32_sec::error_text(code), text);
}

class Verify : public ::testing::Test {
protected:
    TempDir dir{"vok-bip32"};
    std::string key_path = dir.write("pub.key", xpub_for(public_key_of(TEST_SECRET)));
    Bytes message = bytes_of("the encrypted command bytes");
};

TEST_F(Verify, CertificateFormIsCheckedBeforeTheKeyFile) {
    Bytes r_zero = sign(message);
    std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
    Bytes s_zero = sign(message);
    std::fill(s_zero.begin() + 32, s_zero.end(), 0);
    Bytes r_is_n = sign(message);
    const Bytes n = hex(ORDER_HEX);
    std::copy(n.begin(), n.end(), r_is_n.begin());
    Bytes s_is_n = sign(message);
    std::copy(n.begin(), n.end(), s_is_n.begin() + 32);
    Bytes s_max = sign(message);
    std::fill(s_max.begin() + 32, s_max.end(), 0xFF);

    const struct {
        const char* what;
        Bytes cert;
    } cases[] = {
        {"empty", {}},
        {"63 bytes",
         [&] {
             Bytes b = sign(message);
             b.pop_back();
             return b;
         }()},
        {"65 bytes",
         [&] {
             Bytes b = sign(message);
             b.push_back(0);
             return b;
         }()},
        {"r zero", r_zero},
        {"s zero", s_zero},
        {"r equal to n", r_is_n},
        {"s equal to n", s_is_n},
        {"s all ones", s_max},
    };
    for (const auto& c : cases) {
        // With a good key file and with none at all: the same ending, before the file is read.
        for (const std::string& path : {key_path, dir.file("missing.key")}) {
            const Outcome o = check(c.cert, message, path);
            EXPECT_EQ(o.kind, Outcome::Fatal) << c.what;
            EXPECT_TRUE(o.code == vok::bip32_sec::Error::CertificateSize ||
                        o.code == vok::bip32_sec::Error::CertificateR || o.code == vok::bip32_sec::Error::CertificateS)
                << c.what << ": " << o.text;
            EXPECT_NE(o.text.find("certificate"), std::string::npos) << c.what << ": " << o.text;
        }
    }
}

TEST_F(Verify, KeyFileProblemsEndTheRun) {
    fs::create_directory(dir.file("folder.key"));
    const std::string unreadable = dir.write("unreadable.key", xpub_for(public_key_of(TEST_SECRET)));
    chmod(unreadable.c_str(), 0);
    const bool root = geteuid() == 0;
    using vok::bip32_sec::Error;
    const struct {
        const char* what;
        std::string path;
        Error code;
    } cases[] = {
        {"missing", dir.file("missing.key"), Error::MakerKeyUnreadable},
        {"a folder", dir.file("folder.key"), Error::MakerKeyUnreadable},
        {"not UTF-8", dir.write("latin1.key", "xpub\xE9"), Error::MakerKeyUnreadable},
        {"trailing line feed", dir.write("lf.key", xpub_for(public_key_of(TEST_SECRET)) + "\n"),
         Error::Base58Character},
        {"unreadable", root ? dir.file("missing.key") : unreadable, Error::MakerKeyUnreadable},
    };
    const Bytes cert = sign(message);
    for (const auto& c : cases) {
        const Outcome o = check(cert, message, c.path);
        EXPECT_EQ(o.kind, Outcome::Fatal) << c.what;
        EXPECT_EQ(o.code, c.code) << c.what << ": " << o.text;
        // The diagnostic names the file.
        EXPECT_NE(o.text.find(c.path), std::string::npos) << c.what << ": " << o.text;
    }
}

TEST_F(Verify, LowerHalfSignaturesOnlyAndOverTheExactBytes) {
    const Bytes cert = sign(message);
    const Outcome ok = check(cert, message, key_path);
    EXPECT_EQ(ok.kind, Outcome::Success);
    EXPECT_EQ(ok.digest, sha256(message));

    // The same signature with s in the upper half: Failed; negated back: Success.
    const Outcome high = check(with_negated_s(cert), message, key_path);
    EXPECT_EQ(high.kind, Outcome::Failed);
    EXPECT_EQ(high.text, "cryptographic error");
    EXPECT_EQ(high.digest, sha256(message));
    EXPECT_EQ(check(with_negated_s(with_negated_s(cert)), message, key_path).kind, Outcome::Success);

    // Signatures over other bytes, or by another key.
    Bytes flipped = message;
    flipped.back() ^= 1;
    EXPECT_EQ(check(cert, flipped, key_path).kind, Outcome::Failed);
    EXPECT_EQ(check(sign(bytes_of("vok://pacman/install?apps=x")), message, key_path).kind, Outcome::Failed);
    const Bytes other = hex("0000000000000000000000000000000000000000000000000000000000000003");
    EXPECT_EQ(check(sign(message, other), message, key_path).kind, Outcome::Failed);

    // An empty message is hashed like any other.
    EXPECT_EQ(check(sign(Bytes{}), Bytes{}, key_path).kind, Outcome::Success);
}

TEST_F(Verify, HalfOrderItselfIsRefused) {
    // Signatures that satisfy the ECDSA equation with s just below, at and just above h.
    const struct {
        const char* s;
        Outcome::Kind expected;
    } cases[] = {
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B209F", Outcome::Success},
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0", Outcome::Failed},
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A1", Outcome::Failed},
    };
    ASSERT_EQ(cases[1].s, HALF_ORDER_HEX);
    for (const auto& c : cases) {
        const Forged f = forge_with_s(c.s, message);
        const std::string path = dir.write("forged.key", xpub_for(f.key_field));
        const Outcome o = check(f.certificate, message, path);
        EXPECT_EQ(o.kind, c.expected) << c.s;
    }
}

TEST_F(Verify, OnlyTheKeyFieldOfTheExtendedKeyCounts) {
    const Bytes point = public_key_of(TEST_SECRET);
    const Bytes cert = sign(message);
    const struct {
        std::array<std::uint8_t, 4> version;
        std::uint8_t depth, filler;
    } variants[] = {
        {{0x04, 0x88, 0xB2, 0x1E}, 0, 0}, {{0x04, 0x88, 0xB2, 0x1E}, 5, 0xA7}, {{0x04, 0x35, 0x87, 0xCF}, 255, 0xFF}};
    for (const auto& v : variants) {
        const std::string text = base58check_encode(payload_for(point, v.version, v.depth, v.filler));
        const std::string path = dir.write("variant.key", text);
        EXPECT_EQ(check(cert, message, path).kind, Outcome::Success) << int(v.depth);
    }
}

// ---- the maker's side -----------------------------------------------------------------------

// TEST_SECRET in the maker's holder (which can be neither copied nor moved).
struct TestSecret {
    MakerSecret secret;
    TestSecret() { std::copy(TEST_SECRET.begin(), TEST_SECRET.end(), secret.data()); }
};

TEST(MakerSide, CurveConstantsAndTheDigest) {
    EXPECT_EQ(Bytes(vok::bip32_sec::ORDER.begin(), vok::bip32_sec::ORDER.end()), hex(ORDER_HEX));
    EXPECT_EQ(Bytes(vok::bip32_sec::HALF_ORDER.begin(), vok::bip32_sec::HALF_ORDER.end()), hex(HALF_ORDER_HEX));
    const Bytes h = hex(HALF_ORDER_HEX);
    Bytes below = h;
    below.back() -= 1;
    EXPECT_TRUE(vok::bip32_sec::is_lower_half(std::span<const std::uint8_t, 32>(below.data(), 32)));
    EXPECT_FALSE(vok::bip32_sec::is_lower_half(std::span<const std::uint8_t, 32>(h.data(), 32)));

    // FIPS 180-2 "abc", then OpenSSL's SHA-256 over lengths around the block boundaries.
    EXPECT_EQ(to_hex(vok::bip32_sec::certificate_digest(bytes_of("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 128, 1000}) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 7);
        EXPECT_EQ(to_hex(vok::bip32_sec::certificate_digest(data)), to_hex(sha256(data))) << n;
    }
}

TEST(MakerSide, KeyTextIsTheStandardXpubOfTheKey) {
    // BIP 32 test vector 1's master key: its point and chain code give back the published text.
    const auto published = *base58check_decode(BIP32_VECTORS[0].xpub);
    vok::bip32_sec::MakerKey key{};
    std::copy_n(published.begin() + 45, 33, key.point.begin());
    std::array<std::uint8_t, 32> chain{};
    std::copy_n(published.begin() + 13, 32, chain.begin());
    EXPECT_EQ(vok::bip32_sec::maker_key_text(key, chain), BIP32_VECTORS[0].xpub);

    auto made = vok::bip32_sec::maker_public_key(TestSecret().secret);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(to_hex(made->point), to_hex(public_key_of(TEST_SECRET)));
    chain.fill(0xA5);
    const std::string text = vok::bip32_sec::maker_key_text(*made, chain);
    EXPECT_EQ(text.size(), 111u);
    EXPECT_EQ(text.substr(0, 4), "xpub");
    auto back = parse_maker_key(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->point, made->point);
}

TEST(MakerSide, SignaturesAreLibsecp256k1sOwnAndVerify) {
    TempDir dir{"vok-bip32"};
    const std::string key_path = dir.write("pub.key", xpub_for(public_key_of(TEST_SECRET)));
    for (const Bytes& message : {bytes_of("the encrypted command bytes"), Bytes{}, Bytes(128, 0xEE)}) {
        auto cert = vok::bip32_sec::sign_certificate(TestSecret().secret, message);
        ASSERT_TRUE(cert) << cert.error();
        // RFC 6979 makes the signature a function of key and digest, whatever the blinding.
        EXPECT_EQ(to_hex(*cert), to_hex(sign(message)));
        const Outcome o = check(*cert, message, key_path);
        EXPECT_EQ(o.kind, Outcome::Success) << o.text;
    }
}

// A token's signature comes with s in either half: brought to the lower half, checked against
// the key, and refused when it is not the key's, out of range, or has s = h.
TEST(MakerSide, SignaturesFromElsewhereAreBroughtToTheLowerHalfAndChecked) {
    using vok::bip32_sec::SignatureFault;
    Secp256k1Context c;
    const Bytes message = bytes_of("the encrypted command bytes");
    const Bytes digest_bytes = sha256(message);
    vok::bip32_sec::Scalar digest{};
    std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
    vok::bip32_sec::MakerKey key{};
    const Bytes point = public_key_of(TEST_SECRET);
    std::copy(point.begin(), point.end(), key.point.begin());
    const Bytes low = sign(message);
    auto from = [&](const Bytes& signature, const vok::bip32_sec::MakerKey& k, const vok::bip32_sec::Scalar& d) {
        return vok::bip32_sec::certificate_from_signature(c.ctx, k, d,
                                                          std::span<const std::uint8_t, 64>(signature.data(), 64));
    };
    for (const Bytes& given : {low, with_negated_s(low)}) {
        auto certificate = from(given, key, digest);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(to_hex(*certificate), to_hex(low));
    }
    vok::bip32_sec::MakerKey other{};
    const Bytes other_point = public_key_of(hex("0000000000000000000000000000000000000000000000000000000000000007"));
    std::copy(other_point.begin(), other_point.end(), other.point.begin());
    vok::bip32_sec::Scalar other_digest = digest;
    other_digest[0] ^= 1;
    Bytes r_is_n = low;
    const Bytes n = hex(ORDER_HEX);
    std::copy(n.begin(), n.end(), r_is_n.begin());
    Bytes s_zero = low;
    std::fill(s_zero.begin() + 32, s_zero.end(), 0);
    vok::bip32_sec::MakerKey off_curve = key;
    off_curve.point[0] = 0x05;
    const Forged half = forge_with_s(HALF_ORDER_HEX, message);
    vok::bip32_sec::MakerKey half_key{};
    std::copy(half.key_field.begin(), half.key_field.end(), half_key.point.begin());
    const struct {
        const char* what;
        Bytes signature;
        vok::bip32_sec::MakerKey key;
        vok::bip32_sec::Scalar digest;
        SignatureFault fault;
    } bad[] = {
        {"another key's", low, other, digest, SignatureFault::DoesNotVerify},
        {"another digest's", low, key, other_digest, SignatureFault::DoesNotVerify},
        {"r = n", r_is_n, key, digest, SignatureFault::OutOfRange},
        {"s = 0", s_zero, key, digest, SignatureFault::DoesNotVerify},
        {"a key off the curve", low, off_curve, digest, SignatureFault::BadKey},
        {"s = h", half.certificate, half_key, digest, SignatureFault::HalfOrder},
    };
    for (const auto& b : bad) {
        auto certificate = from(b.signature, b.key, b.digest);
        ASSERT_FALSE(certificate) << b.what;
        EXPECT_EQ(certificate.error(), b.fault) << b.what;
        EXPECT_FALSE(vok::bip32_sec::signature_fault_text(b.fault).empty());
    }
}

// A token gives its public key as a SEC 1 point, usually uncompressed.
TEST(MakerSide, TokenPointsAreCompressedAndCheckedOnTheCurve) {
    const Bytes compressed = public_key_of(TEST_SECRET);
    Secp256k1Context c;
    secp256k1_pubkey parsed;
    ASSERT_EQ(secp256k1_ec_pubkey_parse(c.ctx, &parsed, compressed.data(), compressed.size()), 1);
    Bytes uncompressed(65);
    std::size_t len = uncompressed.size();
    ASSERT_EQ(secp256k1_ec_pubkey_serialize(c.ctx, uncompressed.data(), &len, &parsed, SECP256K1_EC_UNCOMPRESSED), 1);
    for (const Bytes& given : {uncompressed, compressed}) {
        auto key = vok::bip32_sec::maker_key_of_point(given);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(to_hex(key->point), to_hex(compressed));
    }
    Bytes off_curve = uncompressed;
    off_curve[64] ^= 1;
    for (const Bytes& bad : {off_curve, Bytes(uncompressed.begin(), uncompressed.end() - 1), Bytes{}})
        EXPECT_FALSE(vok::bip32_sec::maker_key_of_point(bad));
}

TEST(MakerSide, PrivateKeyFilesAsOpenSslWritesThem) {
    TempDir dir{"vok-bip32"};
    // TEST_SECRET as written by `openssl pkey` (PKCS#8) and `openssl ec` (SEC 1).
    const std::string pkcs8 =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIGEAgEAMBAGByqGSM49AgEGBSuBBAAKBG0wawIBAQQgya+p2EW6dRZrXCFXZ7HW\n"
        "k05Qw9s26JsSe4piKxIPZyGhRANCAAQsjDH8n5kMa1XjhloYSkzlDglIHy6us+YO\n"
        "wc6hOmrmRWS5Xk/baUjAOG4YmwBqKfaGdpsBFwQnXkRZgi3DMoCF\n"
        "-----END PRIVATE KEY-----\n";
    const std::string sec1 =
        "-----BEGIN EC PRIVATE KEY-----\r\n"
        "MHQCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAcGBSuBBAAK\r\n"
        "oUQDQgAELIwx/J+ZDGtV44ZaGEpM5Q4JSB8urrPmDsHOoTpq5kVkuV5P22lIwDhu\r\n"
        "GJsAain2hnabARcEJ15EWYItwzKAhQ==\r\n"
        "-----END EC PRIVATE KEY-----\r\n";
    for (const std::string& pem : {pkcs8, sec1}) {
        MakerSecret secret;
        auto r = vok::bip32_sec::read_maker_private_key(dir.write("maker.pem", pem), secret);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(to_hex(std::span(secret.data(), secret.size())), to_hex(TEST_SECRET));
    }

    // A fresh pair: the private key file reads back to the key behind pub.key.
    const std::string folder = dir.file("maker");
    auto made = vok::bip32_sec::create_maker_key_files(folder);
    ASSERT_TRUE(made) << made.error();
    MakerSecret secret;
    auto r = vok::bip32_sec::read_maker_private_key(folder + "/maker_private.pem", secret);
    ASSERT_TRUE(r) << r.error();
    auto from_secret = vok::bip32_sec::maker_public_key(secret);
    auto from_text = parse_maker_key(vok::test::read_whole_file(folder + "/pub.key"));
    ASSERT_TRUE(from_secret && from_text);
    EXPECT_EQ(from_secret->point, from_text->point);
    EXPECT_FALSE(vok::bip32_sec::create_maker_key_files(folder));
}

// ---- conformance data ----------------------------------------------------------------------

// The compressed key field of a Wycheproof public key (wx, wy in hex, maybe with a 00 sign byte).
Bytes compressed_key(const nlohmann::json& key) {
    auto coordinate = [](const std::string& h) {
        Bytes b = hex(h);
        while (b.size() > 32 && b.front() == 0) b.erase(b.begin());
        Bytes out(32 - b.size(), 0);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const Bytes x = coordinate(key.at("wx"));
    const Bytes y = coordinate(key.at("wy"));
    Bytes out{static_cast<std::uint8_t>(0x02 | (y.back() & 1))};
    out.insert(out.end(), x.begin(), x.end());
    return out;
}

bool in_range(std::span<const std::uint8_t> v, const Bytes& bound) {
    const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && std::lexicographical_compare(v.begin(), v.end(), bound.begin(), bound.end());
}

TEST(VerifyConformance, WycheproofP1363WithTheLowerHalfRule) {
    const auto data = vok::test::read_testdata_json("wycheproof/ecdsa_secp256k1_sha256_p1363_test.json");
    const Bytes n = hex(ORDER_HEX), h = hex(HALF_ORDER_HEX);
    TempDir dir{"vok-bip32"};
    int successes = 0, failures = 0, fatals = 0;
    for (const auto& group : data.at("testGroups")) {
        ASSERT_EQ(group.at("sha"), "SHA-256");
        const std::string path = dir.write("pub.key", xpub_for(compressed_key(group.at("publicKey"))));
        for (const auto& t : group.at("tests")) {
            const Bytes sig = hex(t.at("sig").get<std::string>());
            const Bytes msg = hex(t.at("msg").get<std::string>());
            Outcome::Kind expected;
            if (sig.size() != 64 || !in_range(std::span(sig).first(32), n) || !in_range(std::span(sig).subspan(32), n))
                expected = Outcome::Fatal;
            else if (t.at("result") == "valid" && in_range(std::span(sig).subspan(32), h))
                expected = Outcome::Success;
            else
                expected = Outcome::Failed;
            const Outcome o = check(sig, msg, path);
            EXPECT_EQ(o.kind, expected) << "tcId " << t.at("tcId") << ": " << t.at("comment") << " " << o.text;
            (expected == Outcome::Success ? successes : expected == Outcome::Failed ? failures : fatals)++;
        }
    }
    // Every kind of ending is exercised by the data.
    EXPECT_GT(successes, 0);
    EXPECT_GT(failures, 0);
    EXPECT_GT(fatals, 0);
}

// r and s of a DER ECDSA-Sig-Value, each left-padded to 32 bytes; empty when it is not one.
Bytes der_to_p1363(const Bytes& der) {
    std::size_t at = 0;
    auto byte = [&]() -> int { return at < der.size() ? der[at++] : -1; };
    if (byte() != 0x30 || byte() != static_cast<int>(der.size()) - 2) return {};
    Bytes out;
    for (int i = 0; i < 2; ++i) {
        if (byte() != 0x02) return {};
        const int len = byte();
        if (len <= 0 || at + static_cast<std::size_t>(len) > der.size()) return {};
        Bytes v(der.begin() + static_cast<std::ptrdiff_t>(at), der.begin() + static_cast<std::ptrdiff_t>(at) + len);
        at += static_cast<std::size_t>(len);
        while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
        if (v.size() > 32) return {};
        out.insert(out.end(), 32 - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
    }
    return at == der.size() ? out : Bytes{};
}

TEST(VerifyConformance, WycheproofBitcoinValidSignatures) {
    const auto data = vok::test::read_testdata_json("wycheproof/ecdsa_secp256k1_sha256_bitcoin_test.json");
    const Bytes h = hex(HALF_ORDER_HEX);
    TempDir dir{"vok-bip32"};
    int checked = 0;
    for (const auto& group : data.at("testGroups")) {
        const std::string path = dir.write("pub.key", xpub_for(compressed_key(group.at("publicKey"))));
        for (const auto& t : group.at("tests")) {
            if (t.at("result") != "valid") continue;
            const Bytes sig = der_to_p1363(hex(t.at("sig").get<std::string>()));
            ASSERT_EQ(sig.size(), 64u) << "tcId " << t.at("tcId");
            // These vectors allow s = h; this check refuses it with the rest of the upper half.
            const auto expected = in_range(std::span(sig).subspan(32), h) ? Outcome::Success : Outcome::Failed;
            const Outcome o = check(sig, hex(t.at("msg").get<std::string>()), path);
            EXPECT_EQ(o.kind, expected) << "tcId " << t.at("tcId") << ": " << t.at("comment") << " " << o.text;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
