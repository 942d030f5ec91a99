// The maker key text (pub.key) held to exactly what cmdgate reads, with a plain reason for the
// mistakes a release makes: a private key in its place, a line feed after the text.
#pragma once
#include <string>
#include <string_view>

#include "bip32_sec/bip32_sec.h"
#include "common/result.h"

namespace vok::cmdmint {

/// The key in `text` (a pub.key file's bytes) when cmdgate would take it: parse_maker_key over
/// the bytes as they are. The failure text is the reason, for "FILE: REASON". Pure.
Result<bip32_sec::MakerKey, std::string> check_pub_key_text(std::string_view text);

/// The fingerprint that cmdmint prints for a pub.key: "SHA256:" and the hex SHA-256 of its
/// bytes, as `sha256sum` shows them.
std::string pub_key_fingerprint(std::string_view text);

}  // namespace vok::cmdmint
