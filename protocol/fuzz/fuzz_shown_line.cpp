// Any bytes through the filter of shown lines, checked against ICU's own Unicode properties: the
// output is valid UTF-8 without a code point that ICU calls a control, format, separator or
// unassigned code point, a default ignorable or a bidi control; each input code point is kept or
// became one space, in order, and an invalid byte became U+FFFD. The first input also runs every
// code point through the filter.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bin/cmdgate-notify/notification.h"
#include "common/utf8.h"

namespace {

using vok::notify::MAX_SHOWN_CHARACTERS;
using vok::notify::shown_line;

bool icu_hides(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    const auto category = static_cast<UCharCategory>(u_charType(cp));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR || category == U_UNASSIGNED || category == U_SURROGATE ||
           u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(cp, UCHAR_BIDI_CONTROL);
}

char32_t decode(std::string_view s, std::size_t len) {
    char32_t c = static_cast<unsigned char>(s[0]) & (len == 1 ? 0x7F : len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
}

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    if (c < 0x800) return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    if (c < 0x10000)
        return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
    return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

void every_code_point() {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string text = utf8(c);
        if (shown_line(text) != (icu_hides(c) ? std::string(" ") : text)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool checked_all = (every_code_point(), true);
    (void)checked_all;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = shown_line(in);
    if (!vok::is_utf8(out)) __builtin_trap();
    std::size_t i = 0, o = 0, chars = 0;
    while (i < in.size()) {
        if (chars == MAX_SHOWN_CHARACTERS) {
            if (out.substr(o) != "\u2026") __builtin_trap();
            return 0;
        }
        const std::size_t len = vok::utf8_sequence_length(in.substr(i));
        std::string expected;
        if (len == 0) {
            expected = "\uFFFD";
            ++i;
        } else {
            const char32_t c = decode(in.substr(i), len);
            expected = icu_hides(c) ? std::string(" ") : std::string(in.substr(i, len));
            i += len;
        }
        if (out.compare(o, expected.size(), expected) != 0) __builtin_trap();
        o += expected.size();
        ++chars;
    }
    if (o != out.size()) __builtin_trap();
    return 0;
}
