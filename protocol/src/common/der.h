// Reading strict DER (X.690 section 10) a element at a time, over bytes that stay where they are:
// every result is a view into the input, so secret DER never leaves its wiping holder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vok::der {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint8_t INTEGER = 0x02;
inline constexpr std::uint8_t BIT_STRING = 0x03;
inline constexpr std::uint8_t OCTET_STRING = 0x04;
inline constexpr std::uint8_t OBJECT_IDENTIFIER = 0x06;
inline constexpr std::uint8_t SEQUENCE = 0x30;
/// [n] EXPLICIT, constructed.
constexpr std::uint8_t context(unsigned n) { return static_cast<std::uint8_t>(0xA0 | n); }

/// The element at the front of `in` when its tag byte is `tag`: its content, and `in` then
/// starts after it. Lengths must be definite, minimal and lie within `in`. Every reader here
/// leaves `in` as it was when it refuses.
inline std::optional<ByteSpan> take(ByteSpan& in, std::uint8_t tag) {
    if (in.size() < 2 || in[0] != tag) return std::nullopt;
    std::size_t pos = 1;
    std::size_t length = in[pos++];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > in.size() - pos) return std::nullopt;        // indefinite or cut off
        if (count > sizeof(std::size_t) || in[pos] == 0) return std::nullopt;  // not the shortest form
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[pos++];
        if (length < 0x80) return std::nullopt;  // the short form was due
    }
    if (length > in.size() - pos) return std::nullopt;
    const ByteSpan content = in.subspan(pos, length);
    in = in.subspan(pos + length);
    return content;
}

/// A non-negative INTEGER at the front of `in`, in its shortest form (a leading 00 or FF that
/// the next byte makes redundant is refused): its value's bytes without the sign byte, so zero
/// is an empty span. A negative INTEGER is refused.
inline std::optional<ByteSpan> take_non_negative_integer(ByteSpan& in) {
    const ByteSpan start = in;
    auto content = take(in, INTEGER);
    if (!content || content->empty() || ((*content)[0] & 0x80) != 0 ||
        (content->size() > 1 && (*content)[0] == 0x00 && ((*content)[1] & 0x80) == 0)) {
        in = start;
        return std::nullopt;
    }
    // The first byte is 00 only as the sign byte of a value whose top bit is set, or of zero.
    return (*content)[0] == 0x00 ? content->subspan(1) : *content;
}

/// As take_non_negative_integer, and zero is refused too: the value's bytes are never empty.
inline std::optional<ByteSpan> take_positive_integer(ByteSpan& in) {
    ByteSpan rest = in;
    auto value = take_non_negative_integer(rest);
    if (!value || value->empty()) return std::nullopt;
    in = rest;
    return value;
}

/// Whether the front of `in` is an INTEGER whose DER content is exactly the one byte `value`
/// (0 to 127), which is then taken.
inline bool take_small_integer(ByteSpan& in, std::uint8_t value) {
    ByteSpan rest = in;
    auto content = take(rest, INTEGER);
    if (!content || content->size() != 1 || (*content)[0] != value) return false;
    in = rest;
    return true;
}

}  // namespace vok::der
