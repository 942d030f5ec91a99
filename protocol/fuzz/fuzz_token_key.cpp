// What a PKCS#11 token gives cmdmint: its public key (CKA_EC_POINT) and its signatures. A key
// that reads is a compressed point that libsecp256k1 reads back; a signature made into a
// certificate is in the lower half and verifies for the key it was checked against.
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bin/cmdmint/token.h"
#include "bip32_sec/bip32_sec.h"
#include "bip32_sec/maker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto key = vok::cmdmint::token_public_key(rest);
        if (!key) return 0;
        secp256k1_pubkey point;
        if ((key->point[0] != 2 && key->point[0] != 3) ||
            secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key->point.data(), key->point.size()) != 1)
            std::abort();
        return 0;
    }
    // A fixed key (the scalar 7) and digest; the signature is the input's first 64 bytes.
    if (rest.size() < 64) return 0;
    static const auto* context = [] {
        auto* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        return ctx;
    }();
    std::array<std::uint8_t, 32> secret{};
    secret[31] = 7;
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(context, &point, secret.data()) != 1) std::abort();
    vok::bip32_sec::MakerKey key{};
    std::size_t len = key.point.size();
    secp256k1_ec_pubkey_serialize(context, key.point.data(), &len, &point, SECP256K1_EC_COMPRESSED);
    vok::bip32_sec::Scalar digest{};
    for (std::size_t i = 64; i < rest.size() && i < 96; ++i) digest[i - 64] = rest[i];
    auto certificate = vok::bip32_sec::certificate_from_signature(context, key, digest,
                                                                  std::span<const std::uint8_t, 64>(rest.data(), 64));
    if (!certificate) return 0;
    secp256k1_ecdsa_signature signature;
    if (!vok::bip32_sec::is_lower_half(std::span(*certificate).subspan<32, 32>()) ||
        secp256k1_ecdsa_signature_parse_compact(context, &signature, certificate->data()) != 1 ||
        secp256k1_ecdsa_verify(context, &signature, digest.data(), &point) != 1)
        std::abort();
    return 0;
}
