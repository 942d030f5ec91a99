// Byte-level helpers shared by the URL parser, the host parser and the form-urlencoded reader:
// the percent-encode sets as 256-entry tables, percent-encoding and -decoding, and UTF-8
// decoding with replacement. Internal to the url module.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vok::url::detail {

/// A set of bytes: `contains(b)` is one table lookup.
struct ByteSet {
    std::array<bool, 256> in{};
    constexpr bool contains(unsigned char b) const noexcept { return in[b]; }
    constexpr bool contains(char c) const noexcept { return in[static_cast<unsigned char>(c)]; }
};

constexpr ByteSet with(ByteSet s, std::string_view extra) {
    for (char c : extra) s.in[static_cast<unsigned char>(c)] = true;
    return s;
}

// Bytes of a UTF-8 sequence are all >= 0x80 and so in every set below, which makes encoding byte
// by byte equal to UTF-8 percent-encoding (URL Standard #utf-8-percent-encode).
constexpr ByteSet make_c0_control_set() {
    ByteSet s;
    for (int b = 0; b < 256; ++b) s.in[static_cast<std::size_t>(b)] = b < 0x20 || b > 0x7E;
    return s;
}

/// URL Standard #c0-control-percent-encode-set
inline constexpr ByteSet C0_CONTROL_SET = make_c0_control_set();
/// URL Standard #fragment-percent-encode-set
inline constexpr ByteSet FRAGMENT_SET = with(C0_CONTROL_SET, " \"<>`");
/// URL Standard #query-percent-encode-set
inline constexpr ByteSet QUERY_SET = with(C0_CONTROL_SET, " \"#<>");
/// URL Standard #special-query-percent-encode-set
inline constexpr ByteSet SPECIAL_QUERY_SET = with(QUERY_SET, "'");
/// URL Standard #path-percent-encode-set
inline constexpr ByteSet PATH_SET = with(QUERY_SET, "?^`{}");
/// URL Standard #userinfo-percent-encode-set
inline constexpr ByteSet USERINFO_SET = with(PATH_SET, "/:;=@[\\]|");

/// URL Standard #forbidden-host-code-point
inline constexpr ByteSet FORBIDDEN_HOST_SET = [] {
    ByteSet s;
    for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) s.in[static_cast<unsigned char>(c)] = true;
    return s;
}();
/// URL Standard #forbidden-domain-code-point
inline constexpr ByteSet FORBIDDEN_DOMAIN_SET = [] {
    ByteSet s = FORBIDDEN_HOST_SET;
    for (int b = 0; b < 0x20; ++b) s.in[static_cast<std::size_t>(b)] = true;
    s.in['%'] = true;
    s.in[0x7F] = true;
    return s;
}();

constexpr bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(int c) noexcept { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(int c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr int hex_value(int c) noexcept {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

/// Appends `b`, or its percent-encoding (URL Standard #percent-encode) when `b`
/// is in `set`.
inline void percent_encode_byte(std::string& out, char b, const ByteSet& set) {
    static constexpr char UPPER_HEX[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(b);
    if (!set.contains(u)) {
        out.push_back(b);
        return;
    }
    out.push_back('%');
    out.push_back(UPPER_HEX[u >> 4]);
    out.push_back(UPPER_HEX[u & 0xF]);
}

inline void percent_encode(std::string& out, std::string_view bytes, const ByteSet& set) {
    for (char b : bytes) percent_encode_byte(out, b, set);
}

/// URL Standard #percent-decode: "%" and two hex digits become that byte;
/// everything else stays.
std::string percent_decode(std::string_view bytes);

/// UTF-8 decoding with replacement (Encoding Standard #utf-8-decode-without-bom):
/// each maximal invalid subpart becomes U+FFFD. Valid input comes back unchanged; a BOM is kept.
std::string utf8_decode_lossy(std::string_view bytes);

}  // namespace vok::url::detail
