// The filter of lines a notification shows, against ICU's own Unicode properties over every
// code point: what ICU calls a control, format, separator or unassigned code point, a default
// ignorable or a bidi control is replaced by a space, and nothing else is touched.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "bin/cmdgate-notify/notification.h"

namespace {

using vok::notify::shown_line;

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// The set as Unicode defines it, asked of ICU here rather than of the filter.
bool icu_hides(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    const auto category = static_cast<UCharCategory>(u_charType(cp));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR || category == U_UNASSIGNED ||
           u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(cp, UCHAR_BIDI_CONTROL);
}

TEST(ShownLine, EveryCodePointAsIcuClassesIt) {
    std::vector<std::string> wrong;
    std::size_t hidden = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates: not in UTF-8
        const std::string text = utf8(c);
        const bool hides = icu_hides(c);
        hidden += hides;
        // Between two letters, so that a replacement cannot pass for the line's edge.
        const std::string expected = "a" + (hides ? std::string(" ") : text) + "b";
        if (shown_line("a" + text + "b") != expected && wrong.size() < 20) wrong.push_back(std::to_string(c));
    }
    EXPECT_TRUE(wrong.empty()) << "first code points shown wrongly: " << testing::PrintToString(wrong);
    // Unassigned code points alone are most of the code space.
    EXPECT_GT(hidden, 800000u);
}

// The invisible and format characters that an earlier filter let through, each on its own and
// in a signed name that must not read as a shorter one.
TEST(ShownLine, InvisibleCharactersAreReplaced) {
    const char32_t invisible[] = {0x200B, 0x200C,  0x200D, 0x2060, 0x2061, 0x2062,  0x2063,  0x2064,  0xFEFF,  0x00AD,
                                  0x180E, 0x115F,  0x1160, 0x3164, 0xFFA0, 0xE0001, 0xE0020, 0xE0041, 0xE007F, 0xFE00,
                                  0xFE0F, 0xE0100, 0x034F, 0x17B4, 0x17B5, 0xFFF9,  0xFFFA,  0xFFFB,  0x1D173};
    static_assert(std::size(invisible) == 29);
    for (char32_t c : invisible)
        EXPECT_EQ(shown_line("x" + utf8(c) + "y"), "x y") << std::hex << static_cast<unsigned long>(c);
    const std::string name = "a" + utf8(0x200B) + "b" + utf8(0x2060) + "c" + utf8(0xFEFF) + "d" + utf8(0xAD) + "e" +
                             utf8(0xE0041) + "f" + utf8(0x3164) + "g";
    EXPECT_EQ(shown_line(name), "a b c d e f g");
    // Letters, marks, spaces and symbols of other scripts stay as they are.
    for (const std::string kept :
         {"\xC3\xA9", "\xE2\x80\xAF", "\xC2\xA0", "\xE0\xA4\x95\xE0\xA5\x8D", "\xF0\x9F\x98\x80"})
        EXPECT_EQ(shown_line(kept), kept);
}

}  // namespace
