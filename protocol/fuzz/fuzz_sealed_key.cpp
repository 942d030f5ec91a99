// Any bytes as the DER of an encrypted maker key file. Properties: what parse_sealed_key takes
// OpenSSL's own decoder takes too, as the same number of bytes; its costs are within the limits
// and its ciphertext whole AES blocks, all inside the input.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "bip32_sec/maker.h"

namespace {

bool inside(std::span<const std::uint8_t> part, const std::uint8_t* data, std::size_t size) {
    return part.data() >= data && part.data() + part.size() <= data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace b = vok::bip32_sec;
    auto sealed = b::parse_sealed_key({data, size});
    if (!sealed) return 0;
    const unsigned char* p = data;
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(size));
    if (!sig || p != data + size) __builtin_trap();
    X509_SIG_free(sig);
    if (sealed->kdf == b::SealedKey::Kdf::Scrypt) {
        if (sealed->n < 2 || sealed->n > b::MAX_SCRYPT_N || (sealed->n & (sealed->n - 1)) != 0) __builtin_trap();
        if (sealed->r == 0 || sealed->p == 0 || 128 * sealed->r * sealed->n > b::MAX_SCRYPT_MEMORY ||
            sealed->n * sealed->r * sealed->p > b::MAX_SCRYPT_WORK)
            __builtin_trap();
    } else if (sealed->iterations == 0 || sealed->iterations > b::MAX_PBKDF2_ITERATIONS) {
        __builtin_trap();
    }
    if (sealed->ciphertext.empty() || sealed->ciphertext.size() % 16 != 0 || sealed->iv.size() != 16) __builtin_trap();
    if (!inside(sealed->ciphertext, data, size) || !inside(sealed->salt, data, size) || !inside(sealed->iv, data, size))
        __builtin_trap();
    return 0;
}
