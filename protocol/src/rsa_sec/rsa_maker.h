// The maker's half of the command envelope: the user's public key body (as keydesk shows it,
// or the user_public.pem it came from) and RSAES-OAEP (SHA-256) encryption to it. Not linked
// into cmdgate.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/owned.h"
#include "common/result.h"
#include "common/secure.h"

namespace vok::rsa_sec {

using UserPublicKey = Owned<EVP_PKEY, EVP_PKEY_free>;

/// The RSA public key in `der`, a SubjectPublicKeyInfo (RFC 5280 section 4.1.2.7) with the
/// algorithm rsaEncryption and NULL parameters around an RSAPublicKey (RFC 8017 A.1.1), in
/// strict DER (shortest lengths, shortest INTEGERs) with nothing after it, whose numbers pass
/// check_user_key_numbers. The failure text names the fault. Pure.
Result<UserPublicKey, std::string> parse_user_public_key_der(std::span<const std::uint8_t> der);

/// The smallest and largest user key moduli taken, in bits: keydesk makes 1024-bit keys, and
/// 512-bit ones have been factored; beyond 16384 bits OpenSSL refuses the key anyway.
inline constexpr std::size_t MIN_USER_KEY_BITS = 1024;
inline constexpr std::size_t MAX_USER_KEY_BITS = 16384;

/// What OAEP with SHA-256 adds to a plain text: a key of k bytes takes at most k - 66.
inline constexpr std::size_t OAEP_OVERHEAD = 66;

/// The length in bits of the big-endian number `value` (no leading zero byte). Pure.
std::size_t bit_length(std::span<const std::uint8_t> value);

/// Whether the modulus `n` and public exponent `e` (big-endian, no leading zero byte) make a
/// usable user key: n odd with MIN_USER_KEY_BITS to MAX_USER_KEY_BITS bits, e odd, above 1 and
/// below n. The failure text names the fault. Pure.
Result<Unit, std::string> check_user_key_numbers(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e);

/// The RSA public key in a public key body: standard base64 of the DER above. Pure.
Result<UserPublicKey, std::string> parse_user_public_key_body(std::string_view body);

/// The user's RSA public key from `body_or_file`: a path that names an existing file is read
/// as a PEM file by the key files' line rules; anything else is taken as the public key body.
/// The failure text is the diagnostic.
Result<UserPublicKey, std::string> read_user_public_key(const std::string& body_or_file);

/// RSAES-OAEP-ENCRYPT (RFC 8017 7.1.1) of `plain` with SHA-256, MGF1-SHA-256 and the empty
/// label: exactly k bytes. Refuses a plain text longer than k - 66 bytes.
Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain);

}  // namespace vok::rsa_sec
