// The maker key file's text through the parser. A text that decodes must be the one
// canonical Base58Check text of its payload, a parsed key must be a compressed point, and the
// maker's key text for that point must read back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bip32_sec/bip32_sec.h"
#include "bip32_sec/maker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payload = vok::bip32_sec::base58check_decode(text);
    if (payload) {
        if (payload->size() > 78) std::abort();
        if (vok::bip32_sec::base58check_encode(*payload) != text) std::abort();
    }
    auto key = vok::bip32_sec::parse_maker_key(text);
    if (key) {
        if (!payload || payload->size() != 78) std::abort();
        if (key->point[0] != 0x02 && key->point[0] != 0x03) std::abort();
        const std::span<const std::uint8_t, 32> chain_code(payload->data() + 13, 32);
        auto again = vok::bip32_sec::parse_maker_key(vok::bip32_sec::maker_key_text(*key, chain_code));
        if (!again || again->point != key->point) std::abort();
    }
    return 0;
}
