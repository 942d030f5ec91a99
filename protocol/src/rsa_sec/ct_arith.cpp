#include "rsa_sec/ct_arith.h"

#include <vector>

namespace vok::rsa_sec::ct {
namespace {

using Limb = std::uint64_t;
__extension__ typedef unsigned __int128 Wide;
using Limbs = std::vector<Limb, WipingAllocator<Limb>>;  // numbers little-endian by limb

constexpr std::size_t LIMB_BYTES = sizeof(Limb);

std::size_t limbs_for(std::size_t bytes) { return (bytes + LIMB_BYTES - 1) / LIMB_BYTES; }

// All ones when bit is 1, zero when it is 0.
Limb mask_of(Limb bit) { return 0 - bit; }

Limbs from_bytes(ByteSpan big_endian, std::size_t limbs) {
    Limbs out(limbs, 0);
    const std::size_t n = big_endian.size();
    for (std::size_t i = 0; i < n; ++i) out[i / LIMB_BYTES] |= Limb{big_endian[n - 1 - i]} << (8 * (i % LIMB_BYTES));
    return out;
}

SecureBytes to_bytes(const Limbs& x, std::size_t length) {
    SecureBytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[length - 1 - i] = static_cast<std::uint8_t>(x[i / LIMB_BYTES] >> (8 * (i % LIMB_BYTES)));
    return out;
}

// The helpers below run over W limbs when W is not 0 (a width known when compiling, for the
// common key sizes, so that the loops unroll), else over the numbers' own size.
template <std::size_t W>
std::size_t width_of(const Limbs& x) {
    return W != 0 ? W : x.size();
}

// r = a - b; returns the borrow (1 when a < b). r may be a or b.
template <std::size_t W>
Limb sub(Limbs& r, const Limbs& a, const Limbs& b) {
    Limb borrow = 0;
    for (std::size_t i = 0; i < width_of<W>(r); ++i) {
        const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
        r[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) & 1;
    }
    return borrow;
}

// r = a + (b & mask); returns the carry.
template <std::size_t W>
Limb add_masked(Limbs& r, const Limbs& a, const Limbs& b, Limb mask) {
    Limb carry = 0;
    for (std::size_t i = 0; i < width_of<W>(r); ++i) {
        const Wide s = static_cast<Wide>(a[i]) + (b[i] & mask) + carry;
        r[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    return carry;
}

// x = mask ? y : x
template <std::size_t W>
void take_if(Limb mask, Limbs& x, const Limbs& y) {
    for (std::size_t i = 0; i < width_of<W>(x); ++i) x[i] = (y[i] & mask) | (x[i] & ~mask);
}

// x = (x >> 1) | (top << (width - 1))
template <std::size_t W>
void shift_right(Limbs& x, Limb top) {
    const std::size_t n = width_of<W>(x);
    for (std::size_t i = 0; i + 1 < n; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
    x[n - 1] = (x[n - 1] >> 1) | (top << 63);
}

}  // namespace

std::uint32_t equal(ByteSpan a, ByteSpan b) noexcept {
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    return is_zero(diff);
}

std::uint32_t is_odd_above_one(ByteSpan a) noexcept {
    if (a.empty()) return 0;
    std::uint32_t high = 0;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) high |= a[i];
    const std::uint32_t low = a.back();
    const std::uint32_t odd = 0u - (low & 1u);
    return odd & ~(is_zero(high) & is_zero(low ^ 1u));
}

SecureBytes minus_one(ByteSpan a) {
    SecureBytes out(a.begin(), a.end());
    std::uint32_t borrow = 1;
    for (std::size_t i = out.size(); i-- > 0;) {
        const std::uint32_t d = std::uint32_t{out[i]} - borrow;
        out[i] = static_cast<std::uint8_t>(d);
        borrow = (d >> 8) & 1u;
    }
    return out;
}

namespace {

// Shift-and-subtract long division, one bit of a at a time: r stays below m, so 2r + 1 fits
// in one limb more than m needs. a's top m.size() - 1 bytes are below m already (m's top byte
// is not zero), so the division starts after them.
template <std::size_t W>
SecureBytes mod_with(ByteSpan a, ByteSpan m, std::size_t width) {
    const Limbs modulus = from_bytes(m, width);
    const std::size_t head = m.empty() || a.size() < m.size() ? a.size() : m.size() - 1;
    Limbs r = from_bytes(a.first(head), width), t(width, 0);
    for (std::uint8_t byte : a.subspan(head)) {
        for (int bit = 7; bit >= 0; --bit) {
            Limb carry = (byte >> bit) & 1u;
            for (std::size_t i = 0; i < width_of<W>(r); ++i) {
                const Limb next = r[i] >> 63;
                r[i] = (r[i] << 1) | carry;
                carry = next;
            }
            const Limb below = sub<W>(t, r, modulus);
            take_if<W>(~mask_of(below), r, t);
        }
    }
    return to_bytes(r, m.size());
}

}  // namespace

SecureBytes mod(ByteSpan a, ByteSpan m) {
    const std::size_t width = limbs_for(m.size()) + 1;
    return width == 9 ? mod_with<9>(a, m, width) : mod_with<0>(a, m, width);  // 9: 512-bit primes
}

namespace {

// Keeps x1 * a = u and x2 * a = v (mod m), with v odd. Each step halves u, or first replaces
// the larger of the odd u and v by their difference: the sum of their bit lengths falls by one
// a step, so 2 * bits steps bring u to 0 and leave v = gcd(a, m).
template <std::size_t W>
Inverse inverse_with(ByteSpan a, ByteSpan m, std::size_t width) {
    const SecureBytes reduced = mod(a, m);
    const Limbs modulus = from_bytes(m, width);
    Limbs u = from_bytes(reduced, width), v = modulus;
    Limbs x1(width, 0), x2(width, 0), t(width, 0), y(width, 0);
    x1[0] = 1;
    const std::size_t steps = std::size_t{2} * 64 * width;
    for (std::size_t step = 0; step < steps; ++step) {
        const Limb odd = mask_of(u[0] & 1);
        const Limb swap = odd & mask_of(sub<W>(t, u, v));  // u odd and below v: they change places
        // v = swap ? u : v; u = odd ? |u - v| : u (t negated when swapping), then halved.
        Limb carry = swap & 1;
        for (std::size_t i = 0; i < width_of<W>(u); ++i) {
            const Limb old_u = u[i];
            const Wide difference = static_cast<Wide>(t[i] ^ swap) + carry;
            carry = static_cast<Limb>(difference >> 64);
            v[i] = (old_u & swap) | (v[i] & ~swap);
            u[i] = (static_cast<Limb>(difference) & odd) | (old_u & ~odd);
        }
        shift_right<W>(u, 0);
        // y = x1 - x2 mod m; x1 becomes y (or m - y with the swap, and x2 the old x1), halved.
        const Limb wrapped = sub<W>(y, x1, x2);
        (void)add_masked<W>(y, y, modulus, mask_of(wrapped));
        (void)sub<W>(t, modulus, y);
        for (std::size_t i = 0; i < width_of<W>(x1); ++i) {
            const Limb old_x1 = x1[i];
            x2[i] = (old_x1 & swap) | (x2[i] & ~swap);
            const Limb chosen = (t[i] & swap) | (y[i] & ~swap);
            x1[i] = (chosen & odd) | (old_x1 & ~odd);
        }
        const Limb top = add_masked<W>(x1, x1, modulus, mask_of(x1[0] & 1));
        shift_right<W>(x1, top);
    }
    Limb rest = v[0] ^ 1;
    for (std::size_t i = 1; i < width; ++i) rest |= v[i];
    const std::uint32_t ok = 0u - static_cast<std::uint32_t>((~rest & (rest - 1)) >> 63);
    return {to_bytes(x2, m.size()), ok};
}

}  // namespace

Inverse inverse(ByteSpan a, ByteSpan m) {
    const std::size_t width = limbs_for(m.size());
    if (width == 0) return {SecureBytes(), 0};
    return width == 8 ? inverse_with<8>(a, m, width) : inverse_with<0>(a, m, width);  // 8: 512-bit primes
}

}  // namespace vok::rsa_sec::ct
