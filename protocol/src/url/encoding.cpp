#include "url/encoding.h"

#include "common/utf8.h"

namespace vok::url::detail {

std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char b = bytes[i];
        if (b == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) && is_ascii_hex_digit(bytes[i + 2])) {
            out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
            i += 2;
        } else {
            out.push_back(b);
        }
    }
    return out;
}

std::string utf8_decode_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        const Utf8Lead shape = utf8_lead(lead);
        if (shape.length == 0) {
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        const std::size_t needed = shape.length - 1;
        unsigned char lower = shape.second_min;
        unsigned char upper = shape.second_max;
        // Take continuation bytes while they fit; a byte that does not fit ends the maximal
        // subpart and is read again as the start of what follows.
        std::size_t seen = 0;
        std::size_t j = i + 1;
        while (seen < needed && j < n) {
            const auto b = static_cast<unsigned char>(bytes[j]);
            if (b < lower || b > upper) break;
            lower = 0x80;
            upper = 0xBF;
            ++seen;
            ++j;
        }
        if (seen == needed) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += REPLACEMENT_CHARACTER;
        }
        i = j;
    }
    return out;
}

}  // namespace vok::url::detail
