#include "rsa_sec/rsa_maker.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>

#include "common/base64.h"
#include "common/der.h"
#include "common/file.h"
#include "common/pem.h"

namespace vok::rsa_sec {
namespace {

using ByteSpan = std::span<const std::uint8_t>;
using Bignum = Owned<BIGNUM, BN_free>;
using BnContext = Owned<BN_CTX, BN_CTX_free>;

constexpr std::size_t HASH_SIZE = 32;
constexpr std::size_t SEED_BATCH = 64;
// SHA-256 of the empty label (RFC 8017 7.1.1 step 2a).
constexpr std::array<std::uint8_t, HASH_SIZE> EMPTY_LABEL_HASH = {
    0xE3, 0xB0, 0xC4, 0x42, 0x98, 0xFC, 0x1C, 0x14, 0x9A, 0xFB, 0xF4, 0xC8, 0x99, 0x6F, 0xB9, 0x24,
    0x27, 0xAE, 0x41, 0xE4, 0x64, 0x9B, 0x93, 0x4C, 0xA4, 0x95, 0x99, 0x1B, 0x78, 0x52, 0xB8, 0x55};

// AlgorithmIdentifier { rsaEncryption (1.2.840.113549.1.1.1), NULL } as DER content.
constexpr std::array<std::uint8_t, 13> RSA_ENCRYPTION_ALGORITHM = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                   0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

}  // namespace

std::size_t bit_length(ByteSpan value) {
    std::size_t i = 0;
    while (i < value.size() && value[i] == 0) ++i;
    if (i == value.size()) return 0;
    return 8 * (value.size() - i) - static_cast<std::size_t>(std::countl_zero(value[i]));
}

Result<Unit, std::string> check_user_key_numbers(ByteSpan n, ByteSpan e) {
    const std::size_t bits = bit_length(n);
    if (bits < MIN_USER_KEY_BITS)
        return err("the modulus has " + std::to_string(bits) + " bits, fewer than " +
                   std::to_string(MIN_USER_KEY_BITS));
    if (bits > MAX_USER_KEY_BITS)
        return err("the modulus has " + std::to_string(bits) + " bits, more than " + std::to_string(MAX_USER_KEY_BITS));
    if ((n.back() & 1) == 0) return err("the modulus is even");
    if ((e.back() & 1) == 0 || bit_length(e) <= 1) return err("the public exponent is even or 1");
    // Both are minimal: the longer is the larger, and equal lengths compare byte for byte.
    if (e.size() > n.size() ||
        (e.size() == n.size() && !std::lexicographical_compare(e.begin(), e.end(), n.begin(), n.end())))
        return err("the public exponent is not below the modulus");
    return Unit{};
}

// Read by hand rather than with d2i_PUBKEY: OpenSSL 3.0 runs its whole decoder search for each
// call, about 200 microseconds, ten times the encryption itself, and a maker's list has one
// key per user. The numbers go to OpenSSL as they are, with the Montgomery context that the
// public operation needs, made here once per key.
Result<UserPublicKey, std::string> parse_user_public_key_der(ByteSpan spki) {
    auto fault = [](std::string_view what) { return err("not an RSA public key: " + std::string(what)); };
    auto info = der::take(spki, der::SEQUENCE);
    if (!info) return fault("the SubjectPublicKeyInfo is not a SEQUENCE");
    if (!spki.empty()) return fault("bytes follow the SubjectPublicKeyInfo");
    auto algorithm = der::take(*info, der::SEQUENCE);
    if (!algorithm || !std::ranges::equal(*algorithm, RSA_ENCRYPTION_ALGORITHM))
        return fault("the algorithm is not rsaEncryption with NULL parameters");
    auto bits = der::take(*info, der::BIT_STRING);
    if (!bits || !info->empty()) return fault("the key is not one BIT STRING after the algorithm");
    if (bits->empty() || (*bits)[0] != 0) return fault("the BIT STRING has unused bits");
    ByteSpan inner = bits->subspan(1);
    auto rsa = der::take(inner, der::SEQUENCE);
    if (!rsa || !inner.empty()) return fault("the RSAPublicKey is not one SEQUENCE");
    auto n = der::take_positive_integer(*rsa);
    if (!n) return fault("the modulus is not a positive INTEGER");
    auto e = der::take_positive_integer(*rsa);
    if (!e || !rsa->empty()) return fault("the public exponent is not a positive INTEGER at the end");
    if (auto checked = check_user_key_numbers(*n, *e); !checked) return fault(checked.error());

    UserPublicKey key;
    key.n_.reset(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
    key.e_.reset(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
    key.mont_.reset(BN_MONT_CTX_new());
    const BnContext bn(BN_CTX_new());
    if (!key.n_ || !key.e_ || !key.mont_ || !bn || BN_MONT_CTX_set(key.mont_.get(), key.n_.get(), bn.get()) != 1)
        return err("cannot hold the public key");
    key.size_ = static_cast<std::size_t>(BN_num_bytes(key.n_.get()));
    return key;
}

Result<UserPublicKey, std::string> parse_user_public_key_body(std::string_view body) {
    auto der = base64_decode(body, Base64Alphabet::Standard);
    if (!der) return err("not base64: " + der.error());
    return parse_user_public_key_der(*der);
}

Result<UserPublicKey, std::string> read_user_public_key(const std::string& body_or_file) {
    struct stat st {};
    if (::stat(body_or_file.c_str(), &st) == 0) {
        auto text = read_text_file(body_or_file);
        if (!text) return err("cannot read the user key: " + text.error());
        const SecureString body = join_pem_body(text->view());
        auto key = parse_user_public_key_body(body.view());
        if (!key) return err(body_or_file + " is " + key.error());
        return key;
    }
    auto key = parse_user_public_key_body(body_or_file);
    if (!key) return err("the user key is neither a readable file nor a public key body: " + key.error());
    return key;
}

Result<Sha256, std::string> Sha256::make() {
    Sha256 sha;
    sha.md_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    sha.ctx_.reset(EVP_MD_CTX_new());
    if (!sha.md_ || !sha.ctx_) return err("cannot set up SHA-256");
    return sha;
}

std::optional<std::array<std::uint8_t, 32>> Sha256::operator()(std::span<const std::uint8_t> a,
                                                               std::span<const std::uint8_t> b) {
    std::array<std::uint8_t, 32> out{};
    unsigned size = 0;
    if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size())
        return std::nullopt;
    return out;
}

Result<OaepEncryptor, std::string> OaepEncryptor::make() {
    auto sha256 = Sha256::make();
    if (!sha256) return err(std::move(sha256).error());
    OaepEncryptor encryptor(std::move(sha256).value());
    encryptor.bn_.reset(BN_CTX_new());
    if (!encryptor.bn_) return err("cannot set up the RSA arithmetic");
    return encryptor;
}

// target ^= MGF1-SHA-256(seed) (RFC 8017 B.2.1), as long as target.
bool OaepEncryptor::mask_with_mgf1(std::span<std::uint8_t> target, std::span<const std::uint8_t> seed) {
    for (std::size_t at = 0, counter = 0; at < target.size(); at += HASH_SIZE, ++counter) {
        const std::uint8_t count[4] = {static_cast<std::uint8_t>(counter >> 24U),
                                       static_cast<std::uint8_t>(counter >> 16U),
                                       static_cast<std::uint8_t>(counter >> 8U), static_cast<std::uint8_t>(counter)};
        auto block = sha256_(seed, count);
        if (!block) return false;
        const std::size_t n = std::min(HASH_SIZE, target.size() - at);
        for (std::size_t i = 0; i < n; ++i) target[at + i] ^= (*block)[i];
        wipe(block->data(), block->size());
    }
    return true;
}

// RSAES-OAEP-ENCRYPT by hand. OpenSSL 3 has no call for the padding alone that is not
// deprecated (RSA_padding_add_PKCS1_OAEP_mgf1), and EVP_PKEY_encrypt fetches the cipher, the
// digests and the key manager for each context: with many threads those lookups' locks cost
// more than the arithmetic. The public operation is BN_mod_exp_mont with the key's own
// Montgomery context, as RSA_public_encrypt does it.
Result<Bytes, std::string> OaepEncryptor::encrypt(const UserPublicKey& user_key, std::string_view plain) {
    const std::size_t k = user_key.size_;
    if (k < OAEP_OVERHEAD) return err("the user key is too small for OAEP with SHA-256");
    const std::size_t limit = k - OAEP_OVERHEAD;
    if (plain.size() > limit)
        return err("the command is " + std::to_string(plain.size()) + " bytes; this key takes at most " +
                   std::to_string(limit));
    if (seeds_used_ == seeds_.size()) {
        seeds_.assign(SEED_BATCH * HASH_SIZE, 0);
        if (RAND_bytes(seeds_.data(), static_cast<int>(seeds_.size())) != 1) {
            seeds_.clear();
            return err("cannot draw the OAEP seed");
        }
        seeds_used_ = 0;
    }

    // EM = 0x00 || maskedSeed || maskedDB, DB = lHash || PS || 0x01 || M (RFC 8017 7.1.1 step 2).
    SecureBytes em(k, 0);
    const std::span<std::uint8_t> seed(em.data() + 1, HASH_SIZE);
    const std::span<std::uint8_t> db(em.data() + 1 + HASH_SIZE, k - 1 - HASH_SIZE);
    std::copy_n(seeds_.data() + seeds_used_, HASH_SIZE, seed.begin());
    wipe(seeds_.data() + seeds_used_, HASH_SIZE);  // each seed serves once
    seeds_used_ += HASH_SIZE;
    std::copy(EMPTY_LABEL_HASH.begin(), EMPTY_LABEL_HASH.end(), db.begin());
    db[db.size() - plain.size() - 1] = 0x01;
    std::copy(plain.begin(), plain.end(), db.end() - static_cast<std::ptrdiff_t>(plain.size()));
    if (!mask_with_mgf1(db, seed) || !mask_with_mgf1(seed, db)) return err("RSA-OAEP encryption failed");

    const Owned<BIGNUM, BN_clear_free> m(BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr));
    const Bignum c(BN_new());
    Bytes out(k);
    if (!m || !c ||
        BN_mod_exp_mont(c.get(), m.get(), user_key.e_.get(), user_key.n_.get(), bn_.get(), user_key.mont_.get()) != 1 ||
        BN_bn2binpad(c.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
        return err("RSA-OAEP encryption failed");
    return out;
}

Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain) {
    auto encryptor = OaepEncryptor::make();
    if (!encryptor) return err(std::move(encryptor).error());
    return encryptor->encrypt(user_key, plain);
}

}  // namespace vok::rsa_sec
