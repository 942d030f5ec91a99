// A small DER writer for tests that build keys by hand, so that each case can break one rule of
// the key reader at a time.
#pragma once
#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vok::test {

/// Tag, definite length (short or minimal long form) and `content`.
inline std::string tlv(std::uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

/// The DER INTEGER of a non-negative `bn`: its minimal big-endian bytes, with a leading zero
/// byte where the top bit is set.
inline std::string integer(const BIGNUM* bn) {
    std::string content(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(content.data()));
    if (content.empty() || (static_cast<unsigned char>(content[0]) & 0x80)) content.insert(content.begin(), '\0');
    return tlv(0x02, content);
}

}  // namespace vok::test
