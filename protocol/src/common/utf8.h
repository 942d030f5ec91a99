// Strict UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vok {

/// What a well-formed sequence that starts with `lead` looks like (RFC 3629): its length in
/// bytes (0 when `lead` cannot start a sequence) and the range its second byte must lie in;
/// later bytes are 0x80..0xBF.
struct Utf8Lead {
    std::size_t length;
    unsigned char second_min;
    unsigned char second_max;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

/// The length of the well-formed sequence that `text` starts with: 1 to 4, or 0 when `text` is
/// empty or does not start with one.
constexpr std::size_t utf8_sequence_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const Utf8Lead shape = utf8_lead(static_cast<unsigned char>(text[0]));
    if (shape.length == 0 || shape.length > text.size()) return 0;
    if (shape.length == 1) return 1;
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < shape.second_min || second > shape.second_max) return 0;
    for (std::size_t k = 2; k < shape.length; ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return 0;
    }
    return shape.length;
}

/// The byte offset at which the first invalid sequence starts, or nothing for valid UTF-8.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes) noexcept;

inline bool is_utf8(std::string_view bytes) noexcept { return !utf8_error_offset(bytes); }

/// A one-line description of the first fault, e.g. "invalid utf-8 sequence at byte 7";
/// empty for valid text.
std::string describe_utf8_error(std::string_view bytes);

}  // namespace vok
