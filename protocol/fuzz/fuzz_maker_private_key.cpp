// The maker's private key DER (PKCS#8 or SEC 1) through cmdmint's reader. A key that reads must
// be a valid scalar, and where OpenSSL's own decoder reads it too, the same one. (The reader
// takes the public key inside as it stands, where OpenSSL also checks that it is a point.)
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "bip32_sec/maker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vok::bip32_sec::MakerSecret secret;
    if (!vok::bip32_sec::parse_maker_private_key_der({data, size}, secret)) return 0;
    if (!vok::bip32_sec::maker_public_key(secret)) std::abort();
    const unsigned char* p = data;
    EVP_PKEY* theirs = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(size));
    if (!theirs) return 0;
    BIGNUM* priv = nullptr;
    std::array<std::uint8_t, 32> scalar{};
    if (EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 ||
        BN_bn2binpad(priv, scalar.data(), static_cast<int>(scalar.size())) != 32)
        std::abort();
    for (std::size_t i = 0; i < scalar.size(); ++i)
        if (scalar[i] != secret.data()[i]) std::abort();
    BN_clear_free(priv);
    EVP_PKEY_free(theirs);
    return 0;
}
