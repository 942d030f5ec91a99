// The maker's side of bip32_sec: the maker key text written, certificates signed, and the
// maker's private key file made and read. Only the maker's tool links this; cmdgate reads
// and verifies with bip32_sec/bip32_sec.h alone.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bip32_sec/bip32_sec.h"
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

/// The compressed public key of `secret`. Fails only for a scalar that is not a valid key.
Result<MakerKey, std::string> maker_public_key(const MakerSecret& secret);

/// Signs SHA-256(`message`) with `secret` (RFC 6979 nonces, randomised blinding): r then s,
/// with s below h, so that verify_certificate accepts it for the matching MakerKey.
Result<Certificate, std::string> sign_certificate(const MakerSecret& secret, std::span<const std::uint8_t> message);

/// Makes a new maker key pair in the folder `dir` (created, mode 0755, when missing):
/// MAKER_PRIVATE_KEY_FILE with mode 0600 and MAKER_KEY_FILE with mode 0644. Neither file may
/// exist yet: a maker key is never overwritten. On failure no new file is left behind.
Result<Unit, std::string> create_maker_key_files(const std::string& dir);

/// Reads an EC secp256k1 private key (PKCS#8 or SEC 1 DER in PEM text) from the file at
/// `path` into `secret`. The failure text names the file and the fault.
Result<Unit, std::string> read_maker_private_key(const std::string& path, MakerSecret& secret);

}  // namespace vok::bip32_sec
