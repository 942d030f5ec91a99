// The maker's half of the command envelope: the user's public key body (as keydesk shows it,
// or the user_public.pem it came from) and RSAES-OAEP (SHA-256) encryption to it. Not linked
// into cmdgate.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/owned.h"
#include "common/result.h"
#include "common/secure.h"

namespace vok::rsa_sec {

using UserPublicKey = Owned<EVP_PKEY, EVP_PKEY_free>;

/// The user's RSA public key from `body_or_file`: a path that names an existing file is read
/// as a PEM file by the key files' line rules; anything else is taken as the public key body.
/// Either way the base64 (standard alphabet) must hold exactly one SubjectPublicKeyInfo of an
/// RSA key. The failure text is the diagnostic.
Result<UserPublicKey, std::string> read_user_public_key(const std::string& body_or_file);

/// RSAES-OAEP-ENCRYPT (RFC 8017 7.1.1) of `plain` with SHA-256, MGF1-SHA-256 and the empty
/// label: exactly k bytes. Refuses a plain text longer than k - 66 bytes.
Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain);

}  // namespace vok::rsa_sec
