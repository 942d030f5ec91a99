// OpenSSL's RSAES-OAEP (SHA-256, MGF1-SHA-256) encryption, as an independent peer for the tests
// of our decryption.
#pragma once
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vok::test {

/// The ciphertext of `message` under `key`; throws std::runtime_error when OpenSSL refuses.
inline std::string oaep_encrypt(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(message.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, message.size()) <= 0)
        throw std::runtime_error("OAEP encryption set-up failed");
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, message.size()) <= 0)
        throw std::runtime_error("OAEP encryption failed");
    out.resize(len);
    return out;
}

}  // namespace vok::test
