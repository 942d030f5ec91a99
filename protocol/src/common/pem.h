// The PEM text form of the user key files.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/secure.h"

namespace vok {

/// Both directions hand back wiping text, since the key files hold private keys.
///
/// The base64 body of a PEM text by the key files' line rules: cut at each LF (a final LF
/// starts no further line), one CR removed from the end of each line, every line beginning
/// with "-" dropped, the rest (empty lines too) joined with nothing between them.
SecureString join_pem_body(std::string_view text);

/// "-----BEGIN label-----", the standard base64 of `der` with "=" padding in lines of 64
/// characters, "-----END label-----"; every line ends in CR LF.
SecureString pem_encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace vok
