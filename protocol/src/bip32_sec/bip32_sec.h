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
Result<std::vector<std::uint8_t>, std::string> base58check_decode(std::string_view text);

/// Parses the maker key file's text (a BIP 32 extended public key, Base58Check), used
/// unchanged. Pure. The failure text describes the fault.
Result<MakerKey, std::string> parse_maker_key(std::string_view text);

/// Checks `certificate` (64 bytes, r then s) against `message` with the key in the file at
/// `maker_key_path`. Writes "Success\n" or "Failed\n" to `out` before returning.
/// Returns Unit on success; Failure::refusal("cryptographic error") when the signature does
/// not verify; Failure::fatal(diagnostic) for every other problem (bad certificate form, key
/// file unreadable or invalid), in which case nothing has been written to `out`.
Result<Unit, Failure> verify_certificate(std::span<const std::uint8_t> certificate,
                                         std::span<const std::uint8_t> message, const std::string& maker_key_path,
                                         std::ostream& out);

}  // namespace vok::bip32_sec
