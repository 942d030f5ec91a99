// The maker's half of the command envelope: the user's public key body (as keydesk shows it,
// or the user_public.pem it came from) and RSAES-OAEP (SHA-256) encryption to it. Not linked
// into cmdgate.
#pragma once
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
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
    friend class OaepEncryptor;
    UserPublicKey() = default;

    Owned<BIGNUM, BN_free> n_, e_;
    Owned<BN_MONT_CTX, BN_MONT_CTX_free> mont_;
    std::size_t size_ = 0;
};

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

/// SHA-256 by OpenSSL with the digest fetched once (EVP_MD_fetch per call would take the
/// provider store's lock each time). One per thread.
class Sha256 {
public:
    static Result<Sha256, std::string> make();
    /// SHA-256 of `a` then `b`; nothing only when OpenSSL fails (out of memory).
    std::optional<std::array<std::uint8_t, 32>> operator()(std::span<const std::uint8_t> a,
                                                           std::span<const std::uint8_t> b = {});

private:
    Sha256() = default;
    Owned<EVP_MD, EVP_MD_free> md_;
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
};

/// What one thread needs to encrypt commands for many users, made once: SHA-256, big-number
/// scratch space, and OAEP seeds drawn from OpenSSL's generator a batch at a time (one call a
/// seed costs as much as the padding). Not for use by two threads at once.
class OaepEncryptor {
public:
    static Result<OaepEncryptor, std::string> make();

    /// RSAES-OAEP-ENCRYPT (RFC 8017 7.1.1) of `plain` with SHA-256, MGF1-SHA-256 and the empty
    /// label: exactly k bytes. Refuses a plain text longer than k - 66 bytes. The padding is
    /// done here and the public operation with the key's Montgomery context, so that no OpenSSL
    /// object is looked up per call.
    Result<Bytes, std::string> encrypt(const UserPublicKey& user_key, std::string_view plain);

private:
    OaepEncryptor(Sha256 sha256) : sha256_(std::move(sha256)) {}
    bool mask_with_mgf1(std::span<std::uint8_t> target, std::span<const std::uint8_t> seed);

    Sha256 sha256_;
    Owned<BN_CTX, BN_CTX_free> bn_;
    SecureBytes seeds_;
    std::size_t seeds_used_ = 0;
};

/// encrypt_command with an encryptor made for this one call.
Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain);

}  // namespace vok::rsa_sec
