// The maker's half of the command envelope: the user's public key body (as keydesk shows it,
// or the user_public.pem it came from) and RSAES-OAEP (SHA-256) encryption to it. Not linked
// into cmdgate.
#pragma once
#include <openssl/bn.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/owned.h"
#include "common/result.h"
#include "common/secure.h"

namespace vok::rsa_sec {

/// A user's RSA public key, ready for the public operation: the modulus, the exponent and the
/// modulus's Montgomery context, made once when the key is read. Movable, not copyable; any
/// number of threads may encrypt with one key at once (encryption only reads it).
class UserPublicKey {
public:
    /// The modulus's length in bytes: the length of every ciphertext.
    std::size_t size() const noexcept { return size_; }
    /// The modulus's length in bits.
    int bits() const noexcept { return BN_num_bits(n_.get()); }
    const BIGNUM* modulus() const noexcept { return n_.get(); }
    const BIGNUM* exponent() const noexcept { return e_.get(); }

private:
    friend Result<UserPublicKey, std::string> parse_user_public_key_der(std::span<const std::uint8_t> der);
    friend Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain);
    UserPublicKey() = default;

    Owned<BIGNUM, BN_free> n_, e_;
    Owned<BN_MONT_CTX, BN_MONT_CTX_free> mont_;
    std::size_t size_ = 0;
};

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
/// label: exactly k bytes. Refuses a plain text longer than k - 66 bytes. The padding is done
/// here and the public operation with the key's Montgomery context, so that no OpenSSL object
/// is looked up per call: minting for a list calls this once per user on every thread.
Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain);

}  // namespace vok::rsa_sec
