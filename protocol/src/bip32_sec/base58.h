// Base58Check pieces that the reader (bip32_sec.cpp) and the writer (maker.cpp) share.
// Internal to bip32_sec.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vok::bip32_sec::detail {

/// The Bitcoin alphabet: digit value = position.
inline constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

inline constexpr std::size_t CHECKSUM_SIZE = 4;
using Checksum = std::array<std::uint8_t, CHECKSUM_SIZE>;

/// The first four bytes of SHA-256(SHA-256(payload)).
Checksum base58check_checksum(std::span<const std::uint8_t> payload) noexcept;

}  // namespace vok::bip32_sec::detail
