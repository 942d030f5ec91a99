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
/// strict DER (shortest lengths, shortest INTEGERs) with nothing after it. The modulus must be
/// odd and at least 512 bits, the exponent odd and above 1. The failure text names the fault.
/// Pure.
Result<UserPublicKey, std::string> parse_user_public_key_der(std::span<const std::uint8_t> der);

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
