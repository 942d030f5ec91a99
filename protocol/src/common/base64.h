// Base64 (RFC 4648) with one strict decoder for both alphabets.
//
// Written here rather than taken from OpenSSL: its decoders skip whitespace, accept padding
// in the middle and ignore non-zero leftover bits, where our request texts and key files
// must be refused for each of those.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secure.h"

namespace vok {

enum class Base64Alphabet {
    Standard,  // section 4: "+" and "/"
    UrlSafe,   // section 5: "-" and "_"
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad);

/// Decodes `text` strictly: only the alphabet's 64 characters; "=" padding optional but, when
/// present, only in places 3-4 of the last group with nothing after it; a last group of one
/// character is refused; the unused low bits of the last character must be zero. The empty
/// text gives zero bytes. The failure text describes the first fault and its offset.
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet);

/// As base64_decode, for secret bytes (a private key's DER): into a holder that wipes them.
Result<SecureBytes, std::string> base64_decode_secret(std::string_view text, Base64Alphabet alphabet);

}  // namespace vok
