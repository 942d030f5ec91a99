// The maker key in a hardware token (PKCS#11), named by an RFC 7512 URI such as
// "pkcs11:token=release;object=maker?pin-source=/run/pin". p11-kit finds the modules (those
// registered with it, or the one in the URI's module-path) and parses the URI; the private
// key is made on the token as sensitive and not extractable, and it signs there.
#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bip32_sec/maker.h"
#include "common/result.h"
#include "common/secure.h"

namespace vok::cmdmint {

/// The maker key of a token's CKA_EC_POINT: a DER OCTET STRING around a SEC 1 point, as
/// PKCS#11 writes it, or the bare point as some older modules give it; the point must lie on
/// secp256k1. Pure.
Result<bip32_sec::MakerKey, std::string> token_public_key(std::span<const std::uint8_t> ec_point);

/// True when `text` names a key in a token rather than a file: it starts with "pkcs11:".
bool is_token_uri(std::string_view text) noexcept;

/// Asked for the token's user PIN when the URI gives neither pin-value nor pin-source, and
/// only then; the argument is the token's label.
using PinPrompt = std::function<Result<SecureString, std::string>(std::string_view token)>;

/// Makes a secp256k1 key pair on the one token that `uri` names, labelled with the URI's
/// object (required; a key under that label must not exist yet) and with its id when given.
/// The private key is CKA_SENSITIVE, not CKA_EXTRACTABLE, for signing only. Returns its public key.
Result<bip32_sec::MakerKey, std::string> create_token_key(const std::string& uri, const PinPrompt& ask_pin);

/// The maker key that `uri` names (exactly one private key on exactly one token), opened
/// for signing: each certificate is a CKM_ECDSA signature of the message's SHA-256 made on
/// the token, brought to the lower half and checked against the key's public half (the
/// token's public key object of the same label and id) before it is given out. One session,
/// so signatures from several threads take turns.
Result<std::unique_ptr<bip32_sec::Signer>, std::string> open_token_key(const std::string& uri,
                                                                       const PinPrompt& ask_pin);

}  // namespace vok::cmdmint
