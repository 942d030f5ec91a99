#include "bip32_sec/maker.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <secp256k1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "bip32_sec/base58.h"
#include "common/base64.h"
#include "common/der.h"
#include "common/file.h"
#include "common/home.h"
#include "common/owned.h"
#include "common/pem.h"

namespace vok::bip32_sec {
namespace {

using PrivateKeyInfo = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using EncryptedKeyInfo = Owned<X509_SIG, X509_SIG_free>;
using Algorithm = Owned<X509_ALGOR, X509_ALGOR_free>;

constexpr int SALT_SIZE = 16;

Result<MakerKey, std::string> public_key_of(const secp256k1_context* ctx, const MakerSecret& secret) {
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(ctx, &point, secret.data()) != 1) return err("cannot derive the maker public key");
    MakerKey key{};
    std::size_t len = key.point.size();
    if (secp256k1_ec_pubkey_serialize(ctx, key.point.data(), &len, &point, SECP256K1_EC_COMPRESSED) != 1 ||
        len != key.point.size())
        return err("cannot serialise the maker public key");
    return key;
}

// The PKCS#8 PrivateKeyInfo (RFC 5958) of a secp256k1 key around its ECPrivateKey (RFC 5915),
// byte for byte as OpenSSL writes it: version 0, { id-ecPublicKey, secp256k1 }, and inside the
// OCTET STRING { 1, the scalar, [1] the uncompressed public key }. Written and read here, into
// and out of the wiping holders, because OpenSSL 3.0's encoders and decoders release their DER
// buffers without clearing them.
constexpr std::array<std::uint8_t, 33> INFO_HEAD = {0x30, 0x81, 0x84, 0x02, 0x01, 0x00, 0x30, 0x10, 0x06, 0x07, 0x2A,
                                                    0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x05, 0x2B, 0x81, 0x04,
                                                    0x00, 0x0A, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<std::uint8_t, 5> INFO_PUBLIC_KEY = {0xA1, 0x44, 0x03, 0x42, 0x00};
// OID contents: id-ecPublicKey (1.2.840.10045.2.1) and secp256k1 (1.3.132.0.10).
constexpr std::array<std::uint8_t, 7> EC_PUBLIC_KEY_OID = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 5> SECP256K1_OID = {0x2B, 0x81, 0x04, 0x00, 0x0A};

Result<SecureBytes, std::string> encode_private_key(const secp256k1_context* ctx, const MakerSecret& secret) {
    secp256k1_pubkey point;
    std::array<std::uint8_t, 65> uncompressed{};
    std::size_t len = uncompressed.size();
    if (secp256k1_ec_pubkey_create(ctx, &point, secret.data()) != 1 ||
        secp256k1_ec_pubkey_serialize(ctx, uncompressed.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED) != 1)
        return err("cannot encode the maker private key");
    SecureBytes der;
    der.reserve(INFO_HEAD.size() + secret.size() + INFO_PUBLIC_KEY.size() + uncompressed.size());
    der.insert(der.end(), INFO_HEAD.begin(), INFO_HEAD.end());
    der.insert(der.end(), secret.data(), secret.data() + secret.size());
    der.insert(der.end(), INFO_PUBLIC_KEY.begin(), INFO_PUBLIC_KEY.end());
    der.insert(der.end(), uncompressed.begin(), uncompressed.end());
    return der;
}

// The curve named by ECParameters: only the namedCurve secp256k1 is taken.
bool names_secp256k1(der::ByteSpan parameters) {
    auto oid = der::take(parameters, der::OBJECT_IDENTIFIER);
    return oid && parameters.empty() && std::ranges::equal(*oid, SECP256K1_OID);
}

// The scalar of an ECPrivateKey (RFC 5915 section 3) whose curve, when it names one, is
// secp256k1; `curve_known` when the PKCS#8 algorithm named it already.
Result<Unit, std::string> take_scalar(der::ByteSpan ec_key, bool curve_known, MakerSecret& secret) {
    auto key = der::take(ec_key, der::SEQUENCE);
    if (!key || !der::take_small_integer(*key, 1)) return err("is not an EC private key");
    auto scalar = der::take(*key, der::OCTET_STRING);
    if (!scalar || scalar->size() != secret.size()) return err("is not a 256-bit EC private key");
    if (auto parameters = der::take(*key, der::context(0))) {
        if (!names_secp256k1(*parameters)) return err("is not a secp256k1 private key");
        curve_known = true;
    }
    if (!curve_known) return err("names no curve");
    (void)der::take(*key, der::context(1));  // the public key, derived again where needed
    if (!key->empty()) return err("is not an EC private key");
    std::copy(scalar->begin(), scalar->end(), secret.data());
    if (secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data()) != 1)
        return err("holds an invalid secp256k1 private key");
    return Unit{};
}

// The private key file's text: the PrivateKeyInfo as it is, or encrypted under `passphrase`
// into an EncryptedPrivateKeyInfo (PBES2, scrypt, AES-256-CBC, random salt and IV).
Result<SecureString, std::string> private_key_text(const SecureBytes& info_der, const SecureString* passphrase) {
    if (!passphrase) return pem_encode("PRIVATE KEY", info_der);
    const unsigned char* p = info_der.data();
    PrivateKeyInfo info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(info_der.size())));
    Algorithm algorithm(
        PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, SALT_SIZE, nullptr, SCRYPT_N, SCRYPT_R, SCRYPT_P));
    if (!info || !algorithm) return err("cannot encrypt the maker private key");
    EncryptedKeyInfo sealed(
        PKCS8_set0_pbe(passphrase->data(), static_cast<int>(passphrase->size()), info.get(), algorithm.get()));
    if (!sealed) return err("cannot encrypt the maker private key");
    (void)algorithm.release();  // now held by `sealed`
    unsigned char* der = nullptr;
    const int len = i2d_X509_SIG(sealed.get(), &der);
    if (len <= 0) return err("cannot encode the encrypted maker private key");
    const Bytes der_copy(der, der + len);
    OPENSSL_free(der);
    return pem_encode(ENCRYPTED_LABEL, der_copy);
}

// Whether the PEM text's first line opens an EncryptedPrivateKeyInfo.
bool is_encrypted_pem(std::string_view pem) {
    const std::string_view first = pem.substr(0, pem.find('\n'));
    const std::string begin = "-----BEGIN " + std::string(ENCRYPTED_LABEL) + "-----";
    return first == begin || first == begin + "\r";
}

// Whether the PEM text's last line closes an EncryptedPrivateKeyInfo: a file cut short at a
// line end would otherwise pass for a whole one whenever its base64 still decodes.
bool ends_encrypted_pem(std::string_view pem) {
    const std::string end = "-----END " + std::string(ENCRYPTED_LABEL) + "-----";
    const std::size_t last = pem.find_last_not_of("\r\n");
    if (last == std::string_view::npos) return false;
    pem = pem.substr(0, last + 1);
    return pem.size() >= end.size() && pem.substr(pem.size() - end.size()) == end;
}

// OID contents of PBES2 and what it may name.
constexpr std::array<std::uint8_t, 9> PBES2_OID = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr std::array<std::uint8_t, 9> PBKDF2_OID = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr std::array<std::uint8_t, 9> SCRYPT_OID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x04, 0x0B};

struct NamedOid {
    std::array<std::uint8_t, 9> oid;  // the OIDs here are all 8 or 9 bytes; `size` says which
    std::size_t size;
    std::string_view name;
    std::size_t key_size;  // ciphers only
};
// hmacWithSHA1 .. hmacWithSHA512 (1.2.840.113549.2.7 to .11).
constexpr NamedOid PRFS[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07}, 8, "SHA1", 0},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x08}, 8, "SHA224", 0},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09}, 8, "SHA256", 0},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A}, 8, "SHA384", 0},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B}, 8, "SHA512", 0},
};
// aes128-CBC, aes192-CBC, aes256-CBC (2.16.840.1.101.3.4.1.2, .22, .42).
constexpr NamedOid CIPHERS[] = {
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}, 9, "AES-128-CBC", 16},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, 9, "AES-192-CBC", 24},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}, 9, "AES-256-CBC", 32},
};
constexpr std::size_t AES_BLOCK = 16;

template <std::size_t N>
const NamedOid* find_oid(const NamedOid (&table)[N], der::ByteSpan oid) {
    for (const auto& entry : table)
        if (std::ranges::equal(oid, der::ByteSpan(entry.oid.data(), entry.size))) return &entry;
    return nullptr;
}

// A positive INTEGER that fits 64 bits.
std::optional<std::uint64_t> take_count(der::ByteSpan& in) {
    auto value = der::take_positive_integer(in);
    if (!value || value->size() > 8) return std::nullopt;
    std::uint64_t n = 0;
    for (std::uint8_t b : *value) n = (n << 8) | b;
    return n;
}

// A strict DER NULL, when one is at the front of `in`.
void skip_null(der::ByteSpan& in) {
    if (in.size() >= 2 && in[0] == 0x05 && in[1] == 0x00) in = in.subspan(2);
}

using SealedResult = Result<SealedKey, std::string>;

SealedResult damaged(const std::string& what) { return err("is damaged: " + what); }

Result<Unit, std::string> read_scrypt(der::ByteSpan params, SealedKey& sealed) {
    auto fields = der::take(params, der::SEQUENCE);
    if (!fields || !params.empty()) return err("is damaged: the scrypt parameters are not one SEQUENCE");
    auto salt = der::take(*fields, der::OCTET_STRING);
    auto n = salt ? take_count(*fields) : std::nullopt;
    auto r = n ? take_count(*fields) : std::nullopt;
    auto p = r ? take_count(*fields) : std::nullopt;
    if (!p) return err("is damaged: the scrypt parameters are not a salt and three positive numbers");
    if (!fields->empty()) {
        auto length = take_count(*fields);
        if (!length || !fields->empty()) return err("is damaged: the scrypt parameters end in stray bytes");
        sealed.key_size = static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1024));
    }
    sealed.kdf = SealedKey::Kdf::Scrypt;
    sealed.salt = *salt;
    sealed.n = *n;
    sealed.r = *r;
    sealed.p = *p;
    if (*n < 2 || (*n & (*n - 1)) != 0) return err("is damaged: scrypt's N is not a power of two above 1");
    if (*n > MAX_SCRYPT_N)
        return err("asks for scrypt with N = " + std::to_string(*n) + "; at most 2^20 (1048576) is taken");
    // Neither product overflows: N <= 2^20, and r, p are checked against 2^30 first.
    if (*r > MAX_SCRYPT_MEMORY || *p > MAX_SCRYPT_MEMORY || 128 * *r * *n > MAX_SCRYPT_MEMORY)
        return err("asks for scrypt with " + std::to_string(*r) + " blocks of " + std::to_string(*n) +
                   "; at most 1 GiB of memory (128 * r * N bytes) is taken");
    if (*n * *r * *p > MAX_SCRYPT_WORK)
        return err("asks for scrypt with N * r * p = " + std::to_string(*n * *r * *p) +
                   "; at most 2^24 (16777216) is taken");
    return Unit{};
}

Result<Unit, std::string> read_pbkdf2(der::ByteSpan params, SealedKey& sealed) {
    auto fields = der::take(params, der::SEQUENCE);
    if (!fields || !params.empty()) return err("is damaged: the PBKDF2 parameters are not one SEQUENCE");
    auto salt = der::take(*fields, der::OCTET_STRING);
    auto iterations = salt ? take_count(*fields) : std::nullopt;
    if (!iterations) return err("is damaged: the PBKDF2 parameters are not a salt and an iteration count");
    if (!fields->empty() && (*fields)[0] == der::INTEGER) {
        auto length = take_count(*fields);
        if (!length) return err("is damaged: the PBKDF2 key length is not a positive number");
        sealed.key_size = static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1024));
    }
    sealed.prf = "SHA1";  // the default of RFC 8018
    if (!fields->empty()) {
        auto prf = der::take(*fields, der::SEQUENCE);
        if (!prf || !fields->empty()) return err("is damaged: the PBKDF2 parameters end in stray bytes");
        auto oid = der::take(*prf, der::OBJECT_IDENTIFIER);
        if (!oid) return err("is damaged: the PBKDF2 pseudo-random function is not named");
        skip_null(*prf);
        const NamedOid* known = find_oid(PRFS, *oid);
        if (!known || !prf->empty())
            return err(
                "asks for a PBKDF2 pseudo-random function that cmdmint does not take (HMAC with SHA-1 or SHA-2 only)");
        sealed.prf = known->name;
    }
    sealed.kdf = SealedKey::Kdf::Pbkdf2;
    sealed.salt = *salt;
    sealed.iterations = *iterations;
    if (*iterations > MAX_PBKDF2_ITERATIONS)
        return err("asks for PBKDF2 with " + std::to_string(*iterations) + " iterations; at most 10000000 are taken");
    return Unit{};
}

// The PrivateKeyInfo inside an EncryptedPrivateKeyInfo, decrypted with the passphrase.
Result<SecureBytes, std::string> decrypt_private_key(const std::string& path, std::span<const std::uint8_t> der,
                                                     const PassphraseSource& passphrase) {
    auto sealed = parse_sealed_key(der);
    if (!sealed) return err(path + " " + sealed.error());
    if (!passphrase) return err(path + " is encrypted and no passphrase was given");
    auto secret = passphrase();
    if (!secret) return err(std::move(secret).error());

    SecureBytes key(sealed->key_size);
    if (sealed->kdf == SealedKey::Kdf::Scrypt) {
        // The memory scrypt needs, as OpenSSL counts it; by default it allows only 32 MiB.
        const std::uint64_t maxmem = 128 * sealed->r * (sealed->n + sealed->p + 2) + 4096;
        if (EVP_PBE_scrypt(secret->data(), secret->size(), sealed->salt.data(), sealed->salt.size(), sealed->n,
                           sealed->r, sealed->p, maxmem, key.data(), key.size()) != 1)
            return err("cannot decrypt " + path + ": scrypt failed (out of memory?)");
    } else {
        const Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, std::string(sealed->prf).c_str(), nullptr));
        if (!md || PKCS5_PBKDF2_HMAC(secret->data(), static_cast<int>(secret->size()), sealed->salt.data(),
                                     static_cast<int>(sealed->salt.size()), static_cast<int>(sealed->iterations),
                                     md.get(), static_cast<int>(key.size()), key.data()) != 1)
            return err("cannot decrypt " + path + ": PBKDF2 failed");
    }
    const Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(
        EVP_CIPHER_fetch(nullptr, std::string(sealed->cipher).c_str(), nullptr));
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    SecureBytes plain(sealed->ciphertext.size() + AES_BLOCK);
    int len = 0, last = 0;
    if (!cipher || !ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), sealed->iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed->ciphertext.data(),
                          static_cast<int>(sealed->ciphertext.size())) != 1)
        return err("cannot decrypt " + path);
    // A wrong passphrase almost always fails the padding check; when it passes by chance, the
    // bytes are no PrivateKeyInfo, which the caller reports the same way.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &last) != 1) return err("wrong passphrase for " + path);
    plain.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(last));
    MakerSecret probe;
    if (!parse_maker_private_key_der(plain, probe)) return err("wrong passphrase for " + path);
    return plain;
}

// Creates `path` (it must not exist yet) with `mode` and writes `data` to it whole.
Result<Unit, std::string> write_new_file(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err("cannot create " + path + ": " + std::strerror(errno));
    auto written = write_all(fd, data);
    if (written && ::close(fd) != 0) return err("cannot write " + path + ": " + std::strerror(errno));
    if (!written) {
        ::close(fd);
        return err("cannot write " + path + ": " + written.error());
    }
    return Unit{};
}

// The DER of the private key in a PEM text, by the key files' line rules.
Result<SecureBytes, std::string> private_key_der(std::string_view pem) {
    const SecureString body = join_pem_body(pem);
    auto der = base64_decode_secret(body.view(), Base64Alphabet::Standard);
    if (!der) return err("is not a PEM private key: " + der.error());
    return std::move(der).value();
}

}  // namespace

std::string base58check_encode(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> data(payload.begin(), payload.end());
    const auto check = detail::base58check_checksum(payload);
    data.insert(data.end(), check.begin(), check.end());

    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    // Base-58 digits, least significant first, by repeated multiply-and-add.
    std::vector<std::uint8_t> digits;
    for (std::size_t i = zeros; i < data.size(); ++i) {
        unsigned carry = data[i];
        for (auto& d : digits) {
            carry += unsigned{d} << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += detail::BASE58_ALPHABET[*it];
    return text;
}

std::string maker_key_text(const MakerKey& key, std::span<const std::uint8_t, 32> chain_code) {
    std::vector<std::uint8_t> payload;
    payload.reserve(EXTENDED_KEY_SIZE);
    payload.insert(payload.end(), XPUB_VERSION.begin(), XPUB_VERSION.end());
    payload.insert(payload.end(), 1 + 4 + 4, 0);  // depth, parent fingerprint, child number
    payload.insert(payload.end(), chain_code.begin(), chain_code.end());
    payload.insert(payload.end(), key.point.begin(), key.point.end());
    return base58check_encode(payload);
}

Result<SigningContext, std::string> make_signing_context() {
    SigningContext ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    if (!ctx) return err("cannot create a secp256k1 context");
    SecureArray<32> seed;
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1 ||
        secp256k1_context_randomize(ctx.get(), seed.data()) != 1)
        return err("cannot randomise the secp256k1 context");
    return ctx;
}

Result<std::string, std::string> maker_key_text_of(const MakerSecret& secret) {
    auto key = maker_public_key(secret);
    if (!key) return err(std::move(key).error());
    static constexpr std::string_view LABEL = "vok maker key chain code";
    std::array<std::uint8_t, 32> chain_code{};
    unsigned int len = 0;
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), LABEL.data(), LABEL.size()) != 1 ||
        EVP_DigestUpdate(md.get(), secret.data(), secret.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), chain_code.data(), &len) != 1 || len != chain_code.size())
        return err("cannot derive the chain code");
    return maker_key_text(*key, chain_code);
}

Result<MakerKey, std::string> maker_public_key(const MakerSecret& secret) {
    // The static context may not compute with secret keys.
    auto ctx = make_signing_context();
    if (!ctx) return err(std::move(ctx).error());
    return public_key_of(ctx->get(), secret);
}

Result<Certificate, std::string> sign_certificate(const MakerSecret& secret, std::span<const std::uint8_t> message) {
    auto ctx = make_signing_context();
    if (!ctx) return err(std::move(ctx).error());
    return sign_certificate(ctx->get(), secret, message);
}

Result<Certificate, std::string> sign_certificate(const secp256k1_context* ctx, const MakerSecret& secret,
                                                  std::span<const std::uint8_t> message) {
    return sign_certificate_digest(ctx, secret, certificate_digest(message));
}

Result<Certificate, std::string> sign_certificate_digest(const secp256k1_context* ctx, const MakerSecret& secret,
                                                         const Scalar& digest) {
    // libsecp256k1 normalises s to s <= h, but the verifier refuses s = h too, so such a
    // signature (never seen in practice) is made again with other RFC 6979 extra data.
    std::array<std::uint8_t, 32> extra{};
    for (;;) {
        secp256k1_ecdsa_signature signature;
        Certificate out;
        if (secp256k1_ecdsa_sign(ctx, &signature, digest.data(), secret.data(), nullptr,
                                 extra[31] == 0 ? nullptr : extra.data()) != 1 ||
            secp256k1_ecdsa_signature_serialize_compact(ctx, out.data(), &signature) != 1)
            return err("secp256k1 signing failed");
        if (is_lower_half(std::span(out).subspan<32, 32>())) return out;
        if (++extra[31] == 0) return err("secp256k1 signing failed");
    }
}

Result<Unit, std::string> create_maker_key_files(const std::string& dir, const SecureString* passphrase) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return err("cannot use " + dir + ": " + std::strerror(errno));
        if (::mkdir(dir.c_str(), 0755) != 0) return err("cannot create " + dir + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        return err(dir + " is not a folder");
    }
    const std::string private_path = join_path(dir, MAKER_PRIVATE_KEY_FILE);
    const std::string public_path = join_path(dir, MAKER_KEY_FILE);
    // A maker key is never overwritten: losing it orphans every installed pub.key.
    for (const auto& path : {private_path, public_path})
        if (::lstat(path.c_str(), &st) == 0) return err(path + " already exists");

    auto ctx = make_signing_context();
    if (!ctx) return err(std::move(ctx).error());
    MakerSecret secret;
    do {
        if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
            return err("cannot draw a random private key");
    } while (secp256k1_ec_seckey_verify(ctx->get(), secret.data()) != 1);

    auto der = encode_private_key(ctx->get(), secret);
    if (!der) return err(std::move(der).error());
    auto pem = private_key_text(*der, passphrase);
    if (!pem) return err(std::move(pem).error());
    auto text = maker_key_text_of(secret);
    if (!text) return err(std::move(text).error());
    const std::string& xpub = *text;

    if (auto w = write_new_file(private_path, pem->view(), 0600); !w) {
        ::unlink(private_path.c_str());
        return w;
    }
    if (auto w = write_new_file(public_path, xpub, 0644); !w) {
        ::unlink(public_path.c_str());
        ::unlink(private_path.c_str());
        return w;
    }
    return Unit{};
}

Result<Unit, std::string> parse_maker_private_key_der(std::span<const std::uint8_t> der_bytes, MakerSecret& secret) {
    der::ByteSpan rest = der_bytes;
    auto outer = der::take(rest, der::SEQUENCE);
    if (!outer) return err("is not a private key");
    der::ByteSpan info = *outer;
    if (der::take_small_integer(info, 1) || !der::take_small_integer(info, 0))
        return take_scalar(der_bytes, false, secret);
    auto algorithm = der::take(info, der::SEQUENCE);
    if (!algorithm) return err("is not a private key");
    auto oid = der::take(*algorithm, der::OBJECT_IDENTIFIER);
    if (!oid || !std::ranges::equal(*oid, EC_PUBLIC_KEY_OID) || !names_secp256k1(*algorithm))
        return err("is not a secp256k1 private key");
    auto octets = der::take(info, der::OCTET_STRING);
    if (!octets) return err("is not a private key");
    // What RFC 5958 allows after the key: [0] attributes, then [1] the public key.
    (void)der::take(info, der::context(0));
    (void)der::take(info, 0x81);
    if (!info.empty()) return err("is not a private key");
    return take_scalar(*octets, true, secret);
}

Result<SealedKey, std::string> parse_sealed_key(std::span<const std::uint8_t> der_bytes) {
    der::ByteSpan rest = der_bytes;
    auto info = der::take(rest, der::SEQUENCE);
    if (!info || !rest.empty()) return damaged("the encrypted private key is not one strict DER SEQUENCE");
    auto algorithm = der::take(*info, der::SEQUENCE);
    auto ciphertext = algorithm ? der::take(*info, der::OCTET_STRING) : std::nullopt;
    if (!ciphertext || !info->empty()) return damaged("the encrypted private key is not an algorithm and its data");
    auto oid = der::take(*algorithm, der::OBJECT_IDENTIFIER);
    if (!oid) return damaged("the encryption algorithm is not named");
    if (!std::ranges::equal(*oid, PBES2_OID))
        return err("asks for an encryption that cmdmint does not read (PBES2 with scrypt or PBKDF2 only)");
    auto params = der::take(*algorithm, der::SEQUENCE);
    if (!params || !algorithm->empty()) return damaged("the PBES2 parameters are not one SEQUENCE");
    auto kdf = der::take(*params, der::SEQUENCE);
    auto scheme = kdf ? der::take(*params, der::SEQUENCE) : std::nullopt;
    if (!scheme || !params->empty()) return damaged("the PBES2 parameters are not a key derivation and a cipher");

    SealedKey sealed;
    auto kdf_oid = der::take(*kdf, der::OBJECT_IDENTIFIER);
    if (!kdf_oid) return damaged("the key derivation is not named");
    Result<Unit, std::string> read = Unit{};
    if (std::ranges::equal(*kdf_oid, SCRYPT_OID))
        read = read_scrypt(*kdf, sealed);
    else if (std::ranges::equal(*kdf_oid, PBKDF2_OID))
        read = read_pbkdf2(*kdf, sealed);
    else
        return err("asks for a key derivation that cmdmint does not read (scrypt or PBKDF2 only)");
    if (!read) return err(std::move(read).error());

    auto cipher_oid = der::take(*scheme, der::OBJECT_IDENTIFIER);
    if (!cipher_oid) return damaged("the cipher is not named");
    const NamedOid* cipher = find_oid(CIPHERS, *cipher_oid);
    if (!cipher) return err("asks for a cipher that cmdmint does not read (AES in CBC mode only)");
    auto iv = der::take(*scheme, der::OCTET_STRING);
    if (!iv || iv->size() != AES_BLOCK || !scheme->empty()) return damaged("the cipher's IV is not 16 bytes");
    if (sealed.key_size != 0 && sealed.key_size != cipher->key_size)
        return damaged("the key length does not match " + std::string(cipher->name));
    sealed.cipher = cipher->name;
    sealed.key_size = cipher->key_size;
    sealed.iv = *iv;
    if (ciphertext->empty()) return damaged("the encrypted data is empty");
    if (ciphertext->size() % AES_BLOCK != 0) return damaged("the encrypted data is not whole 16-byte blocks");
    sealed.ciphertext = *ciphertext;
    return sealed;
}

Result<Unit, std::string> read_maker_private_key(const std::string& path, MakerSecret& secret,
                                                 const PassphraseSource& passphrase) {
    auto raw = read_text_file(path);
    if (!raw) return err("cannot read the maker key: " + raw.error());
    auto der = private_key_der(raw->view());
    if (!der) return err(path + " " + der.error());
    if (is_encrypted_pem(raw->view())) {
        if (!ends_encrypted_pem(raw->view())) return err(path + " is damaged: the PEM text is cut short");
        auto plain = decrypt_private_key(path, *der, passphrase);
        if (!plain) return err(std::move(plain).error());
        *der = std::move(plain).value();
    }

    if (auto r = parse_maker_private_key_der(*der, secret); !r) return err(path + " " + r.error());
    return Unit{};
}

std::string_view signature_fault_text(SignatureFault fault) noexcept {
    switch (fault) {
    case SignatureFault::BadKey:
        return "the maker public key is not a point on secp256k1";
    case SignatureFault::OutOfRange:
        return "the signature's r or s is out of range";
    case SignatureFault::DoesNotVerify:
        return "the signature does not verify with the maker public key";
    case SignatureFault::HalfOrder:
        return "the signature's s is h";
    }
    return "the signature is not usable";
}

Result<Certificate, SignatureFault> certificate_from_signature(const secp256k1_context* ctx, const MakerKey& key,
                                                               const Scalar& digest,
                                                               std::span<const std::uint8_t, 64> signature) {
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(ctx, &point, key.point.data(), key.point.size()) != 1)
        return err(SignatureFault::BadKey);
    secp256k1_ecdsa_signature parsed, low;
    if (secp256k1_ecdsa_signature_parse_compact(ctx, &parsed, signature.data()) != 1)
        return err(SignatureFault::OutOfRange);
    (void)secp256k1_ecdsa_signature_normalize(ctx, &low, &parsed);
    Certificate out;
    (void)secp256k1_ecdsa_signature_serialize_compact(ctx, out.data(), &low);
    // Zero r or s parses but never verifies.
    if (secp256k1_ecdsa_verify(ctx, &low, digest.data(), &point) != 1) return err(SignatureFault::DoesNotVerify);
    if (!is_lower_half(std::span(out).subspan<32, 32>())) return err(SignatureFault::HalfOrder);
    return out;
}

Result<MakerKey, std::string> maker_key_of_point(std::span<const std::uint8_t> point) {
    if (point.size() != 65 && point.size() != 33) return err("the public key is not a SEC 1 point");
    secp256k1_pubkey parsed;
    if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, point.data(), point.size()) != 1)
        return err("the public key is not a point on secp256k1");
    MakerKey key{};
    std::size_t len = key.point.size();
    if (secp256k1_ec_pubkey_serialize(secp256k1_context_static, key.point.data(), &len, &parsed,
                                      SECP256K1_EC_COMPRESSED) != 1 ||
        len != key.point.size())
        return err("cannot compress the public key");
    return key;
}

Result<std::string, std::string> write_maker_key_file(const std::string& dir, const MakerKey& key) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return err("cannot use " + dir + ": " + std::strerror(errno));
        if (::mkdir(dir.c_str(), 0755) != 0) return err("cannot create " + dir + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        return err(dir + " is not a folder");
    }
    std::array<std::uint8_t, 32> chain_code{};
    if (RAND_bytes(chain_code.data(), static_cast<int>(chain_code.size())) != 1)
        return err("cannot draw a random chain code");
    std::string path = join_path(dir, MAKER_KEY_FILE);
    if (auto w = write_new_file(path, maker_key_text(key, chain_code), 0644); !w) return err(std::move(w).error());
    return path;
}

}  // namespace vok::bip32_sec
