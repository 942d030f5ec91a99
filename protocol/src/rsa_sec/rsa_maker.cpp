#include "rsa_sec/rsa_maker.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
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
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;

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
// key per user. The numbers go to OpenSSL as they are (EVP_PKEY_fromdata).
Result<UserPublicKey, std::string> parse_user_public_key_der(ByteSpan spki) {
    auto fault = [](std::string_view what) { return err("not an RSA public key: " + std::string(what)); };
    auto info = der::take(spki, der::SEQUENCE);
    if (!info) return fault("the SubjectPublicKeyInfo is not a SEQUENCE");
    if (!spki.empty()) return fault("bytes follow the SubjectPublicKeyInfo");
    auto algorithm = der::take(*info, der::SEQUENCE);
    if (!algorithm || !der::equal(*algorithm, RSA_ENCRYPTION_ALGORITHM))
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

    const Bignum n_bn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
    const Bignum e_bn(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!n_bn || !e_bn || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n_bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e_bn.get()) != 1)
        return err("cannot hold the public key");
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return fault("OpenSSL refuses its numbers");
    return UserPublicKey(made);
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
        const SecureString body = join_pem_body(*text);
        auto key = parse_user_public_key_body(body);
        if (!key) return err(body_or_file + " is " + key.error());
        return key;
    }
    auto key = parse_user_public_key_body(body_or_file);
    if (!key) return err("the user key is neither a readable file nor a public key body: " + key.error());
    return key;
}

Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain) {
    const int size = EVP_PKEY_get_size(user_key.get());
    if (size <= 0 || static_cast<std::size_t>(size) < OAEP_OVERHEAD)
        return err("the user key is too small for OAEP with SHA-256");
    const std::size_t limit = static_cast<std::size_t>(size) - OAEP_OVERHEAD;
    if (plain.size() > limit)
        return err("the command is " + std::to_string(plain.size()) + " bytes; this key takes at most " +
                   std::to_string(limit));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, user_key.get(), nullptr));
    Bytes out(static_cast<std::size_t>(size));
    std::size_t out_len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, reinterpret_cast<const unsigned char*>(plain.data()),
                         plain.size()) != 1 ||
        out_len != out.size())
        return err("RSA-OAEP encryption failed");
    return out;
}

}  // namespace vok::rsa_sec
