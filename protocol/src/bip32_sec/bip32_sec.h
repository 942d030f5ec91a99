// Certificate verification: the maker key file (a BIP 32 extended public key in Base58Check
// text) read, and the maker's secp256k1 ECDSA signature over the encrypted command checked.
// The writing side (key text, signing, the maker's private key file) is bip32_sec/maker.h.
#pragma once
#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vok::bip32_sec {

/// Every way reading the maker key text or checking a certificate fails. NotVerified is the
/// one refusal ("cryptographic error"); every other code ends the program with a diagnostic.
enum class Error : std::uint8_t {
    CertificateSize,     // not 64 bytes
    CertificateR,        // r zero or not below n
    CertificateS,        // s zero or not below n
    MakerKeyUnreadable,  // missing, unreadable or not UTF-8
    Base58Character,
    Base58TooLong,   // more than 82 decoded bytes
    Base58TooShort,  // fewer than the 4 checksum bytes
    ChecksumMismatch,
    PayloadSize,      // the payload is not 78 bytes
    NotPublicPrefix,  // the text does not begin with a letter and "pub"
    NotCompressedPoint,
    NotOnCurve,
    OutOfMemory,
    NotVerified,  // the signature does not verify
};

/// The fixed text of `code`; "cryptographic error" for NotVerified.
std::string_view error_text(Error code) noexcept;

inline std::ostream& operator<<(std::ostream& out, Error code) { return out << error_text(code); }

/// A failure of verify_certificate that ends the program: the code, and for the maker key
/// file's faults which file (with the system's words when it cannot be read).
struct VerifyFailure {
    Error code;
    std::string file;

    /// The diagnostic: the code's text, then the file's part when there is one.
    std::string diagnostic() const;
};

/// What verify_certificate found for a certificate of the right form and a usable maker key.
struct CheckedCertificate {
    bool verified = false;  // when false, the refusal is Error::NotVerified
    /// SHA-256 of the message, computed once here for whoever records the request.
    std::array<std::uint8_t, 32> command_digest{};
};

/// The maker public key: the 33-byte compressed SEC 1 key field of the extended public key.
struct MakerKey {
    std::array<std::uint8_t, 33> point;
};

/// Size of a BIP 32 serialized extended key, and where its key field starts.
inline constexpr std::size_t EXTENDED_KEY_SIZE = 78;
inline constexpr std::size_t KEY_FIELD_OFFSET = 45;
/// Version bytes of a main-net extended public key ("xpub").
inline constexpr std::array<std::uint8_t, 4> XPUB_VERSION = {0x04, 0x88, 0xB2, 0x1E};

/// A certificate: r then s, each a 32-byte big-endian integer.
inline constexpr std::size_t CERTIFICATE_SIZE = 64;
using Certificate = std::array<std::uint8_t, CERTIFICATE_SIZE>;

/// A 256-bit big-endian integer: a SHA-256 digest, r, s or a curve constant.
using Scalar = std::array<std::uint8_t, 32>;

/// SEC 2 secp256k1: the group order n and the half order h = floor(n / 2).
inline constexpr Scalar ORDER = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
inline constexpr Scalar HALF_ORDER = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                      0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

/// The lower-half rule: true when the 32 bytes of `s` are below h. A signature whose s is not
/// (h itself included) never verifies, so a signer must produce one that is.
bool is_lower_half(std::span<const std::uint8_t, 32> s) noexcept;

/// SHA-256 of `message`: the digest that the certificate signs. Pure.
Scalar certificate_digest(std::span<const std::uint8_t> message) noexcept;

/// Decodes a Base58Check text (Bitcoin alphabet, each leading "1" one zero byte) of at most
/// 82 bytes and checks its 4-byte checksum, the first four bytes of SHA-256(SHA-256(payload)).
/// Returns the payload before the checksum, of any length. Pure.
Result<std::vector<std::uint8_t>, Error> base58check_decode(std::string_view text);

/// Parses the maker key file's text (a BIP 32 extended public key, Base58Check), used
/// unchanged. Pure.
Result<MakerKey, Error> parse_maker_key(std::string_view text);

/// Checks `certificate` (64 bytes, r then s) against `message` with the key in the file at
/// `maker_key_path`; the certificate's form is checked before the file is opened. Returns
/// whether the signature verifies, with the message's digest, or the fault that ends the
/// program. Prints nothing: the caller's transcript gives "Success" or "Failed".
Result<CheckedCertificate, VerifyFailure> verify_certificate(std::span<const std::uint8_t> certificate,
                                                             std::span<const std::uint8_t> message,
                                                             const std::string& maker_key_path);

}  // namespace vok::bip32_sec
