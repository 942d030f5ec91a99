// The encrypted maker key file as cmdmint reads it: PBES2 with scrypt or PBKDF2, costs within
// their limits (scrypt past OpenSSL's default 32 MiB included), a damaged structure told apart
// from a wrong passphrase and found before the passphrase is asked.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bip32_sec/maker.h"
#include "common/base64.h"
#include "common/pem.h"
#include "der_writer.h"
#include "test_support.h"

namespace {

using vok::test::TempDir;
using vok::test::tlv;

// A PKCS#8 secp256k1 key as OpenSSL writes it (the one of the DER reader's unit test).
std::string plain_key_der() {
    auto der = vok::base64_decode(
        "MIGEAgEAMBAGByqGSM49AgEGBSuBBAAKBG0wawIBAQQgya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyGhRANCAAQsjDH8n5kMa1Xj"
        "hloYSkzlDglIHy6us+YOwc6hOmrmRWS5Xk/baUjAOG4YmwBqKfaGdpsBFwQnXkRZgi3DMoCF",
        vok::Base64Alphabet::Standard);
    return {der->begin(), der->end()};
}

std::string integer(std::uint64_t v) {
    std::string bytes;
    for (; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    return tlv(0x02, bytes);
}

const std::string PBES2_OID = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D");
const std::string PBKDF2_OID = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0C");
const std::string SCRYPT_OID = tlv(0x06, std::string("\x2B\x06\x01\x04\x01\xDA\x47\x04\x0B", 9));
const std::string HMAC_SHA256_OID = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x02\x09");
const std::string AES256_CBC_OID = tlv(0x06, std::string("\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 9));
const std::string DES3_CBC_OID = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x03\x07");

struct Kdf {
    bool scrypt = true;
    std::uint64_t n = 1 << 14, r = 8, p = 1;  // scrypt
    std::uint64_t iterations = 2048;          // PBKDF2, HMAC-SHA-256
};

std::string kdf_params(const Kdf& kdf, const std::string& salt) {
    if (kdf.scrypt)
        return tlv(0x30, SCRYPT_OID + tlv(0x30, tlv(0x04, salt) + integer(kdf.n) + integer(kdf.r) + integer(kdf.p)));
    return tlv(0x30, PBKDF2_OID + tlv(0x30, tlv(0x04, salt) + integer(kdf.iterations) +
                                                tlv(0x30, HMAC_SHA256_OID + std::string("\x05\x00", 2))));
}

// `plain` encrypted under `passphrase` with AES-256-CBC, the key derived as `kdf` says (with
// any memory scrypt needs), as an EncryptedPrivateKeyInfo.
std::string seal(const std::string& plain, const std::string& passphrase, const Kdf& kdf) {
    const std::string salt(16, 's'), iv(16, 'i');
    unsigned char key[32];
    if (kdf.scrypt)
        EXPECT_EQ(
            EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                           salt.size(), kdf.n, kdf.r, kdf.p, std::uint64_t{1} << 31, key, sizeof key),
            1);
    else
        EXPECT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                    static_cast<int>(kdf.iterations), EVP_sha256(), sizeof key, key),
                  1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int len = 0, last = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(last));
    const std::string algorithm =
        tlv(0x30, PBES2_OID + tlv(0x30, kdf_params(kdf, salt) + tlv(0x30, AES256_CBC_OID + tlv(0x04, iv))));
    return tlv(0x30, algorithm + tlv(0x04, out));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Read {
    bool ok = false;
    std::string error;  // with the file's path as "PATH"
    int asked = 0;      // how often the passphrase was asked for
};

Read read_sealed(const TempDir& dir, const std::string& der, const std::string& passphrase = "pass") {
    const std::string path =
        dir.write("key.pem", std::string(vok::pem_encode(vok::bip32_sec::ENCRYPTED_LABEL, bytes_of(der)).view()));
    Read read;
    vok::bip32_sec::MakerSecret secret;
    auto r = vok::bip32_sec::read_maker_private_key(path, secret, [&]() -> vok::Result<vok::SecureString, std::string> {
        ++read.asked;
        return vok::SecureString(passphrase);
    });
    read.ok = r.ok();
    if (!r) {
        read.error = r.error();
        for (std::size_t at; (at = read.error.find(path)) != std::string::npos;)
            read.error.replace(at, path.size(), "PATH");
    }
    return read;
}

TEST(MakerKeyFile, ScryptUpTo2To20AndPbkdf2AreReadBeyondOpensslsDefaultMemory) {
    TempDir dir{"vok-maker-key"};
    const std::string plain = plain_key_der();
    // N = 2^15 and 2^16 need 32 and 64 MiB, over what OpenSSL allows by default.
    for (const Kdf& kdf : {Kdf{true, 1 << 14, 8, 1}, Kdf{true, 1 << 15, 8, 1}, Kdf{true, 1 << 16, 8, 1},
                           Kdf{true, 1 << 12, 8, 4}, Kdf{false, 0, 0, 0, 2048}}) {
        const Read good = read_sealed(dir, seal(plain, "pass", kdf));
        EXPECT_TRUE(good.ok) << kdf.n << ": " << good.error;
        EXPECT_EQ(good.asked, 1);
        const Read wrong = read_sealed(dir, seal(plain, "pass", kdf), "other");
        EXPECT_FALSE(wrong.ok);
        EXPECT_EQ(wrong.error, "wrong passphrase for PATH");
    }
}

TEST(MakerKeyFile, CostsBeyondTheLimitsAndDamageAreToldBeforeAnyPassphrase) {
    TempDir dir{"vok-maker-key"};
    const std::string plain = plain_key_der();
    const std::string good = seal(plain, "pass", Kdf{true, 1 << 10, 8, 1});
    // The same key with the scrypt or PBKDF2 parameters swapped for others, the ciphertext kept.
    auto with_kdf = [&](const Kdf& kdf) {
        const std::string salt(16, 's'), iv(16, 'i');
        const std::string algorithm =
            tlv(0x30, PBES2_OID + tlv(0x30, kdf_params(kdf, salt) + tlv(0x30, AES256_CBC_OID + tlv(0x04, iv))));
        return tlv(0x30, algorithm + tlv(0x04, std::string(48, 'c')));
    };
    auto with_data = [&](const std::string& data) {
        const std::string salt(16, 's'), iv(16, 'i');
        const std::string algorithm =
            tlv(0x30, PBES2_OID + tlv(0x30, kdf_params(Kdf{}, salt) + tlv(0x30, AES256_CBC_OID + tlv(0x04, iv))));
        return tlv(0x30, algorithm + tlv(0x04, data));
    };
    ASSERT_EQ(static_cast<unsigned char>(good[1]), 0x81);  // one length byte after 0x81
    std::string long_form = good;                          // two length bytes where one does
    long_form.replace(1, 2, std::string("\x82\x00", 2) + good.substr(2, 1));
    const std::string indefinite = good.substr(0, 1) + "\x80" + good.substr(3) + std::string(2, '\0');
    const struct {
        const char* what;
        std::string der;
        std::string error;
    } cases[] = {
        {"scrypt N = 2^21", with_kdf(Kdf{true, 1 << 21, 1, 1}),
         "asks for scrypt with N = 2097152; at most 2^20 (1048576) is taken"},
        {"scrypt with 2 GiB", with_kdf(Kdf{true, 1 << 20, 16, 1}),
         "asks for scrypt with 16 blocks of 1048576; at most 1 GiB of memory (128 * r * N bytes) is taken"},
        {"scrypt with r at 2^62", with_kdf(Kdf{true, 2, std::uint64_t{1} << 62, 1}),
         "asks for scrypt with 4611686018427387904 blocks of 2; at most 1 GiB of memory (128 * r * N bytes) is taken"},
        {"scrypt with p = 2^10 at N = 2^20", with_kdf(Kdf{true, 1 << 20, 1, 1 << 10}),
         "asks for scrypt with N * r * p = 1073741824; at most 2^24 (16777216) is taken"},
        {"scrypt N not a power of two", with_kdf(Kdf{true, 1000, 8, 1}),
         "is damaged: scrypt's N is not a power of two above 1"},
        {"PBKDF2 with 2^31 - 1 iterations", with_kdf(Kdf{false, 0, 0, 0, 2147483647}),
         "asks for PBKDF2 with 2147483647 iterations; at most 10000000 are taken"},
        {"PBKDF2 with 10^7 + 1 iterations", with_kdf(Kdf{false, 0, 0, 0, 10000001}),
         "asks for PBKDF2 with 10000001 iterations; at most 10000000 are taken"},
        {"empty ciphertext", with_data(""), "is damaged: the encrypted data is empty"},
        {"ciphertext of 47 bytes", with_data(std::string(47, 'c')),
         "is damaged: the encrypted data is not whole 16-byte blocks"},
        {"outer length in the long form", long_form,
         "is damaged: the encrypted private key is not one strict DER SEQUENCE"},
        {"outer length indefinite", indefinite, "is damaged: the encrypted private key is not one strict DER SEQUENCE"},
        {"a byte after it", good + std::string(1, '\0'),
         "is damaged: the encrypted private key is not one strict DER SEQUENCE"},
        {"Triple DES",
         tlv(0x30, tlv(0x30, PBES2_OID + tlv(0x30, kdf_params(Kdf{}, std::string(16, 's')) +
                                                       tlv(0x30, DES3_CBC_OID + tlv(0x04, std::string(8, 'i'))))) +
                       tlv(0x04, std::string(48, 'c'))),
         "asks for a cipher that cmdmint does not read (AES in CBC mode only)"},
    };
    for (const auto& c : cases) {
        const Read read = read_sealed(dir, c.der);
        EXPECT_FALSE(read.ok) << c.what;
        EXPECT_EQ(read.error, "PATH " + c.error) << c.what;
        EXPECT_EQ(read.asked, 0) << c.what;
    }
    // Bytes that pass the padding check but are no key are still a wrong passphrase.
    const Read garbage = read_sealed(dir, seal(std::string(40, 'g'), "pass", Kdf{true, 1 << 10, 8, 1}));
    EXPECT_FALSE(garbage.ok);
    EXPECT_EQ(garbage.error, "wrong passphrase for PATH");
    EXPECT_EQ(garbage.asked, 1);
}

}  // namespace
