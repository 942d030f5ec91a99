// OpenSSL's RSAES-OAEP (SHA-256, MGF1-SHA-256) encryption, as an independent peer for the tests
// of our decryption.
#pragma once
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

/// MGF1 with SHA-256 (RFC 8017 B.2.1): `length` bytes of mask from `seed`, by OpenSSL's SHA-256.
inline std::vector<std::uint8_t> mgf1_sha256(const std::vector<std::uint8_t>& seed, std::size_t length) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t counter = 0; out.size() < length; ++counter) {
        std::vector<std::uint8_t> input = seed;
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(counter >> shift));
        unsigned char block[32];
        if (EVP_Digest(input.data(), input.size(), block, nullptr, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 failed");
        out.insert(out.end(), block, block + 32);
    }
    out.resize(length);
    return out;
}

}  // namespace vok::test
