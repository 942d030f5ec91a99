// Private key file text -> line rules, base64, strict PKCS#8 and PKCS#1 reading, the
// constant-time CRT derivation; a key that reads is then used on a ciphertext below its modulus.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rsa_sec/rsa_sec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = vok::rsa_sec::parse_user_private_key(text);
    if (!key) return 0;
    const std::size_t k = key->modulus_size();
    if (k == 0 || k > 1024) return 0;
    std::vector<std::uint8_t> ciphertext(k, 0);
    ciphertext[k - 1] = 2;  // 2 < n for any n that is not 0, 1 or 2
    (void)vok::rsa_sec::decrypt_with_key(*key, ciphertext);
    return 0;
}
