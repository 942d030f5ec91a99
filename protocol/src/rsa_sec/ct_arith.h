// Constant-time arithmetic on secret big-endian numbers, for deriving the CRT values of the
// user key (d mod (p - 1), d mod (q - 1), q^-1 mod p).
//
// Written here because no library on this system offers it through a public interface: OpenSSL's
// BN_mod and BN_mod_inverse branch on the values, GMP's mpn_sec_* read tables indexed by a
// secret modulus, and BearSSL's constant-time reduction and inversion are internal functions.
// Every loop runs over public lengths only, and every choice is a mask, never a branch or an
// index, so the work depends on the numbers' byte lengths and nothing else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secure.h"

namespace vok::rsa_sec::ct {

using ByteSpan = std::span<const std::uint8_t>;

/// All ones when x is zero, else zero.
constexpr std::uint32_t is_zero(std::uint32_t x) noexcept { return 0u - ((~x & (x - 1)) >> 31); }

/// All ones when a and b (of the same length) hold the same bytes, else zero.
std::uint32_t equal(ByteSpan a, ByteSpan b) noexcept;

/// All ones when the number a (big-endian) is odd and greater than one, else zero.
std::uint32_t is_odd_above_one(ByteSpan a) noexcept;

/// a - 1 as a.size() bytes (a = 0 wraps round).
SecureBytes minus_one(ByteSpan a);

/// a mod m as m.size() big-endian bytes. Meaningless (but still constant-time) for m = 0.
SecureBytes mod(ByteSpan a, ByteSpan m);

struct Inverse {
    SecureBytes value;  // a^-1 mod m as m.size() bytes, when ok
    std::uint32_t ok;   // all ones when gcd(a, m) = 1, else zero
};

/// The inverse of a (any size) modulo the odd number m, by a binary extended Euclid with a
/// fixed count of steps. For an even m, ok and value are meaningless.
Inverse inverse(ByteSpan a, ByteSpan m);

}  // namespace vok::rsa_sec::ct
