// The user's private key file and RSAES-OAEP (SHA-256) command decryption.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secure.h"

namespace vok::rsa_sec {

class UserPrivateKey;

/// Every way reading the private key file or decrypting a command fails. The key file codes
/// end the program with a diagnostic; the last four are the refusals decrypt_command returns,
/// which the caller prints under "Unable to decrypt command.".
enum class Error : std::uint8_t {
    KeyFileUnreadable,  // missing, unreadable or not UTF-8
    KeyFileNotBase64,   // the joined body is not strict standard base64
    NotPrivateKeyInfo,  // the outer element is not a SEQUENCE
    BadInfoVersion,     // PrivateKeyInfo version not a non-negative INTEGER
    AlgorithmNotSequence,
    AlgorithmWithoutOid,
    NotRsaEncryption,
    KeyNotOctetString,
    NotRsaPrivateKey,  // the OCTET STRING does not hold a SEQUENCE
    BadRsaVersion,
    BadModulus,
    BadPublicExponent,
    BadPrivateExponent,
    BadPrime1,
    BadPrime2,
    Decryption,        // wrong length, c >= n, modulus under 66 bytes, bad OAEP padding
    ExponentTooSmall,  // e < 2
    ExponentTooLarge,  // e > 2^30
    KeyDamaged,        // the key's numbers do not belong together (m^e != c), or cannot be used
};

/// The fixed text of `code`: for the four refusals the texts cmdgate prints ("decryption
/// error", "public exponent too small", "public exponent too large", "internal error"), for
/// the key file codes the diagnostic ("failed to decode base64 content" for bad base64).
std::string_view error_text(Error code) noexcept;

inline std::ostream& operator<<(std::ostream& out, Error code) { return out << error_text(code); }

/// Whether `code` is a refusal that decrypt_command returns for the caller to print, rather
/// than a key file that cannot be used.
bool is_refusal(Error code) noexcept;

/// A failure of load_user_private_key or decrypt_command: the code, and for KeyFileUnreadable
/// what the file reader said (it names the path and the system's reason).
struct DecryptFailure {
    Error code;
    std::string file_error;

    /// The diagnostic: the reader's words for an unreadable file, else the code's text.
    std::string diagnostic() const;
};

/// Parses the text of a private key file: line rules, strict standard base64, PKCS#8 around
/// PKCS#1. Pure.
Result<UserPrivateKey, Error> parse_user_private_key(std::string_view file_text);

/// The DER half of parse_user_private_key: PKCS#8 PrivateKeyInfo around a PKCS#1 RSAPrivateKey,
/// in strict DER (shortest lengths, shortest INTEGERs), with anything after either ignored.
/// Derives dP, dQ and qInv in constant time. Pure.
Result<UserPrivateKey, Error> parse_private_key_der(std::span<const std::uint8_t> der);

/// Reads and parses the private key file at `key_path`. No failure is a refusal.
Result<UserPrivateKey, DecryptFailure> load_user_private_key(const std::string& key_path);

/// Loads the key at `key_path` and decrypts `ciphertext`. Returns the plain command, or one
/// of the four refusals (is_refusal), or a key file failure.
Result<SecureBytes, DecryptFailure> decrypt_command(std::vector<std::uint8_t> ciphertext, const std::string& key_path);

/// The decryption half of decrypt_command, for a key already loaded: the exponent checks,
/// the size checks, RSADP by CRT with the m^e = c check, and OAEP decoding. Every failure
/// is one of the four refusals.
///
/// From the ciphertext's arrival to the one final decision nothing branches on, or indexes
/// memory by, a secret: the key's numbers, m, EM, or the outcome of any single check.
Result<SecureBytes, Error> decrypt_with_key(const UserPrivateKey& key, std::span<const std::uint8_t> ciphertext);

/// The user's private key: n and e, the primes p and q and the CRT values dP, dQ and qInv
/// derived from d at load (d itself is not kept). Move-only; every secret is wiped when it goes.
///
/// The numbers are not checked against each other when the file is read. When dP, dQ or qInv
/// cannot be derived (a prime below 2 or even, primes that share a factor), decryption answers
/// Error::KeyDamaged.
class UserPrivateKey {
public:
    UserPrivateKey(UserPrivateKey&&) noexcept = default;
    UserPrivateKey& operator=(UserPrivateKey&&) noexcept = default;
    UserPrivateKey(const UserPrivateKey&) = delete;
    UserPrivateKey& operator=(const UserPrivateKey&) = delete;
    ~UserPrivateKey() = default;

    /// k: the length of the modulus in bytes, ceil(bits(n) / 8).
    std::size_t modulus_size() const noexcept { return n_.size(); }

    /// The public half as unsigned big-endian numbers without leading zero bytes.
    std::span<const std::uint8_t> modulus() const noexcept { return n_; }
    std::span<const std::uint8_t> public_exponent() const noexcept { return e_; }

private:
    UserPrivateKey() = default;

    friend Result<UserPrivateKey, Error> parse_private_key_der(std::span<const std::uint8_t> der);
    friend Result<SecureBytes, Error> decrypt_with_key(const UserPrivateKey& key,
                                                       std::span<const std::uint8_t> ciphertext);

    Bytes n_, e_;
    SecureBytes p_, q_;
    SecureBytes dp_, dq_, qinv_;  // p.size(), q.size() and p.size() bytes, leading zeros kept
    std::uint32_t crt_ok_ = 0;    // all ones when the three could be derived; secret-derived
};

}  // namespace vok::rsa_sec
