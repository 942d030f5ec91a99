// The strict URL-safe base64 decoder of the request texts. Whatever it accepts must be what
// the encoder writes for the decoded bytes (with or without padding), and encoding the input
// bytes themselves must decode back to them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vok::Base64Alphabet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = vok::base64_decode(text, Base64Alphabet::UrlSafe);
    if (decoded) {
        const bool padded = !text.empty() && text.back() == '=';
        if (vok::base64_encode(*decoded, Base64Alphabet::UrlSafe, padded) != text) std::abort();
    }
    const std::span<const std::uint8_t> bytes(data, size);
    for (bool pad : {false, true}) {
        auto back =
            vok::base64_decode(vok::base64_encode(bytes, Base64Alphabet::UrlSafe, pad), Base64Alphabet::UrlSafe);
        if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
    }
    return 0;
}
