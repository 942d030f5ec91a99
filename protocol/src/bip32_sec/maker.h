// The maker's side of bip32_sec: the maker key text written, certificates signed, and the
// maker's private key file made and read. Only the maker's tool links this; cmdgate reads
// and verifies with bip32_sec/bip32_sec.h alone.
#pragma once
#include <secp256k1.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bip32_sec/bip32_sec.h"
#include "common/owned.h"
#include "common/result.h"
#include "common/secure.h"

namespace vok::bip32_sec {

/// The two files of a maker key pair: the private key (PKCS#8 PEM, owner-only) and the
/// maker key text that cmdgate trusts.
inline constexpr std::string_view MAKER_PRIVATE_KEY_FILE = "maker_private.pem";
inline constexpr std::string_view MAKER_KEY_FILE = "pub.key";

/// The maker's private scalar, 32 bytes big-endian, 1 <= d < n.
using MakerSecret = SecureArray<32>;

/// The Base58Check text of `payload` (payload, then its 4-byte checksum). Pure.
std::string base58check_encode(std::span<const std::uint8_t> payload);

/// The maker key text for `key`: a BIP 32 extended public key with XPUB_VERSION, depth 0, a
/// zero parent fingerprint and child number, and `chain_code`; 111 characters, no line end.
/// parse_maker_key reads it back to `key`. Pure.
std::string maker_key_text(const MakerKey& key, std::span<const std::uint8_t, 32> chain_code);

/// The maker key text (pub.key) of `secret`: maker_key_text with a chain code derived from
/// the secret (SHA-256 of a fixed label and the scalar; cmdgate reads only the key), so that one
/// private key always gives the same text.
Result<std::string, std::string> maker_key_text_of(const MakerSecret& secret);

/// The compressed public key of `secret`. Fails only for a scalar that is not a valid key.
Result<MakerKey, std::string> maker_public_key(const MakerSecret& secret);

/// A libsecp256k1 context with randomised blinding, as the library recommends for secret keys.
/// Signing only reads it, so one context serves any number of threads at once.
using SigningContext = Owned<secp256k1_context, secp256k1_context_destroy>;
Result<SigningContext, std::string> make_signing_context();

/// Signs SHA-256(`message`) with `secret` (RFC 6979 nonces, randomised blinding): r then s,
/// with s below h, so that verify_certificate accepts it for the matching MakerKey.
Result<Certificate, std::string> sign_certificate(const secp256k1_context* ctx, const MakerSecret& secret,
                                                  std::span<const std::uint8_t> message);
/// As above, with a context made for this one signature.
Result<Certificate, std::string> sign_certificate(const MakerSecret& secret, std::span<const std::uint8_t> message);
/// As above, over `digest`, the message's SHA-256 computed by the caller.
Result<Certificate, std::string> sign_certificate_digest(const secp256k1_context* ctx, const MakerSecret& secret,
                                                         const Scalar& digest);

/// The label of the private key file when it is encrypted (PKCS#8 EncryptedPrivateKeyInfo).
inline constexpr std::string_view ENCRYPTED_LABEL = "ENCRYPTED PRIVATE KEY";

/// The scrypt cost of an encrypted private key file: N = 2^14, r = 8, p = 1 (16 MiB, the
/// parameters of `openssl pkcs8 -scrypt`), within what OpenSSL and its users agree to read.
inline constexpr std::uint64_t SCRYPT_N = 1U << 14U;
inline constexpr std::uint64_t SCRYPT_R = 8;
inline constexpr std::uint64_t SCRYPT_P = 1;

/// The costs an encrypted private key file may ask for, so that a damaged or hostile file
/// cannot take the machine's memory or hours of work: scrypt with N a power of two up to 2^20,
/// at most 1 GiB of memory (128 * r * N bytes) and N * r * p at most 2^24; PBKDF2 with at most
/// ten million iterations (a few seconds).
inline constexpr std::uint64_t MAX_SCRYPT_N = std::uint64_t{1} << 20U;
inline constexpr std::uint64_t MAX_SCRYPT_MEMORY = std::uint64_t{1} << 30U;
inline constexpr std::uint64_t MAX_SCRYPT_WORK = std::uint64_t{1} << 24U;
inline constexpr std::uint64_t MAX_PBKDF2_ITERATIONS = 10'000'000;

/// How an EncryptedPrivateKeyInfo asks to be decrypted, read from its DER.
struct SealedKey {
    enum class Kdf { Scrypt, Pbkdf2 };
    Kdf kdf = Kdf::Scrypt;
    std::span<const std::uint8_t> salt;
    std::uint64_t n = 0, r = 0, p = 0;  // scrypt
    std::uint64_t iterations = 0;       // PBKDF2
    std::string_view prf;               // PBKDF2: the HMAC digest's OpenSSL name
    std::string_view cipher;            // the CBC cipher's OpenSSL name
    std::size_t key_size = 0;
    std::span<const std::uint8_t> iv;
    std::span<const std::uint8_t> ciphertext;
};

/// Reads an EncryptedPrivateKeyInfo (RFC 5958) with PBES2 (RFC 8018): scrypt (RFC 7914) or
/// PBKDF2 (HMAC-SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512) and AES-128, AES-192 or AES-256
/// in CBC mode, in strict DER with nothing after it; costs within the limits above and a
/// ciphertext of whole blocks. The views point into `der`. The failure text follows the
/// file's name ("is damaged: ...", "asks for ..."). Pure.
Result<SealedKey, std::string> parse_sealed_key(std::span<const std::uint8_t> der);

/// Makes a new maker key pair in the folder `dir` (created, mode 0755, when missing):
/// MAKER_PRIVATE_KEY_FILE with mode 0600 and MAKER_KEY_FILE with mode 0644. Neither file may
/// exist yet: a maker key is never overwritten. On failure no new file is left behind. With a
/// `passphrase` the private key is written as ENCRYPTED_LABEL: PBES2 (RFC 8018) with scrypt
/// (RFC 7914) and AES-256-CBC; without one, as a plain "PRIVATE KEY".
Result<Unit, std::string> create_maker_key_files(const std::string& dir, const SecureString* passphrase = nullptr);

/// The private scalar of DER text: a PKCS#8 PrivateKeyInfo (RFC 5958) of an id-ecPublicKey
/// key on secp256k1, or a SEC 1 ECPrivateKey (RFC 5915) that names secp256k1, in strict DER
/// with anything after it ignored; the scalar must be 32 bytes and a valid key. The failure
/// text follows the file's name ("is not a private key"). Pure.
Result<Unit, std::string> parse_maker_private_key_der(std::span<const std::uint8_t> der, MakerSecret& secret);

/// Asked for the passphrase of an encrypted private key file, and only then.
using PassphraseSource = std::function<Result<SecureString, std::string>()>;

/// Reads an EC secp256k1 private key from the file at `path` into `secret`: PKCS#8 or SEC 1 DER
/// in PEM text, or a PKCS#8 EncryptedPrivateKeyInfo decrypted with the passphrase that
/// `passphrase` gives (an empty source refuses such a file). The failure text names the file
/// and the fault; a passphrase that does not decrypt gives "wrong passphrase for PATH", a file
/// that parse_sealed_key refuses says so before any passphrase is asked.
Result<Unit, std::string> read_maker_private_key(const std::string& path, MakerSecret& secret,
                                                 const PassphraseSource& passphrase = {});

/// Whatever signs certificates for the maker: the private scalar in memory, or a key that never
/// leaves a hardware token. `sign` may be called from several threads at once.
class Signer {
public:
    Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    virtual ~Signer() = default;
    /// A certificate over the message whose SHA-256 is `digest`, that verify_certificate
    /// accepts for the maker's key.
    virtual Result<Certificate, std::string> sign_digest(const Scalar& digest) const = 0;
    /// The same over `message`.
    Result<Certificate, std::string> sign(std::span<const std::uint8_t> message) const {
        return sign_digest(certificate_digest(message));
    }
};

/// The scalar in memory, signed with by sign_certificate. Holds references only.
class SecretSigner final : public Signer {
public:
    SecretSigner(const secp256k1_context* ctx, const MakerSecret& secret) : ctx_(ctx), secret_(secret) {}
    Result<Certificate, std::string> sign_digest(const Scalar& digest) const override {
        return sign_certificate_digest(ctx_, secret_, digest);
    }

private:
    const secp256k1_context* ctx_;
    const MakerSecret& secret_;
};

/// Why a signature from elsewhere makes no certificate.
enum class SignatureFault {
    BadKey,         // the maker key is not a point on the curve
    OutOfRange,     // r or s is 0 or not below n
    DoesNotVerify,  // not a signature of the digest by the key
    HalfOrder,      // s is h itself, which no verifier accepts: sign again
};
/// The fault's text, for "the token's signature ...".
std::string_view signature_fault_text(SignatureFault fault) noexcept;

/// A signature r then s over `digest` from a signer that does not normalise it (a token's
/// CKM_ECDSA), made into a certificate: s brought to the lower half (n - s when above it), and
/// the result checked against `key`.
Result<Certificate, SignatureFault> certificate_from_signature(const secp256k1_context* ctx, const MakerKey& key,
                                                               const Scalar& digest,
                                                               std::span<const std::uint8_t, 64> signature);

/// The compressed key of an uncompressed or compressed SEC 1 point (65 or 33 bytes), checked to
/// lie on secp256k1. Pure.
Result<MakerKey, std::string> maker_key_of_point(std::span<const std::uint8_t> point);

/// Writes MAKER_KEY_FILE for `key` in the folder `dir` (created, mode 0755, when missing), with
/// a random chain code, mode 0644; it must not exist yet. Returns the file's path.
Result<std::string, std::string> write_maker_key_file(const std::string& dir, const MakerKey& key);

}  // namespace vok::bip32_sec
