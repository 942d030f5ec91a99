#include "rsa_sec/rsa_sec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/base64.h"
#include "common/bearssl_api.h"
#include "common/der.h"
#include "common/file.h"
#include "common/pem.h"
#include "rsa_sec/ct_arith.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VOK_HAVE_MEMCHECK 1
#endif

namespace vok::rsa_sec {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

// Marks a value that has become public (the final verdict, the length of a returned message)
// as such for the constant-time test under valgrind memcheck; outside valgrind it does nothing.
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef VOK_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

// BearSSL keeps its big numbers in fixed buffers on the stack and does not clear them; this
// overwrites the stack below the caller after a call that had secrets there.
[[gnu::noinline]] void scrub_stack() noexcept {
    std::array<std::uint8_t, 16384> area;
    wipe(area.data(), area.size());
    asm volatile("" : : "r"(area.data()) : "memory");
}

// ---------------------------------------------------------------------------------------
// DER reading, with common/der.h. Element by element because the key file is accepted on exactly a few elements:
// OpenSSL's PKCS#8 and PKCS#1 decoders also require (and compare) the version values and
// the three CRT members, which this format leaves unread. X.690 section 10 (DER) holds for
// what is read: definite lengths and INTEGERs in their shortest form.

// 1.2.840.113549.1.1.1, rsaEncryption
constexpr std::array<std::uint8_t, 9> RSA_ENCRYPTION = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

struct KeyNumbers {
    ByteSpan n, e, d, p, q;
};

Result<KeyNumbers, Error> parse_private_key_info(ByteSpan der) {
    auto info = der::take(der, der::SEQUENCE);  // anything after it is ignored
    if (!info) return err(Error::NotPrivateKeyInfo);
    if (!der::take_non_negative_integer(*info)) return err(Error::BadInfoVersion);
    auto algorithm = der::take(*info, der::SEQUENCE);
    if (!algorithm) return err(Error::AlgorithmNotSequence);
    auto oid = der::take(*algorithm, der::OBJECT_IDENTIFIER);
    if (!oid) return err(Error::AlgorithmWithoutOid);
    if (!std::ranges::equal(*oid, RSA_ENCRYPTION)) return err(Error::NotRsaEncryption);
    auto octets = der::take(*info, der::OCTET_STRING);
    if (!octets) return err(Error::KeyNotOctetString);

    auto rsa = der::take(*octets, der::SEQUENCE);
    if (!rsa) return err(Error::NotRsaPrivateKey);
    if (!der::take_non_negative_integer(*rsa)) return err(Error::BadRsaVersion);
    KeyNumbers key;
    const std::pair<ByteSpan*, Error> members[] = {{&key.n, Error::BadModulus},
                                                   {&key.e, Error::BadPublicExponent},
                                                   {&key.d, Error::BadPrivateExponent},
                                                   {&key.p, Error::BadPrime1},
                                                   {&key.q, Error::BadPrime2}};
    for (const auto& [member, fault] : members) {
        auto value = der::take_non_negative_integer(*rsa);
        if (!value) return err(fault);
        *member = *value;
    }
    return key;
}

// ---------------------------------------------------------------------------------------
// OAEP decoding without branches on secret data: every condition is folded into one mask,
// and only the final verdict is branched on, so that no failure can be told from another.

constexpr std::size_t HASH_LEN = br_sha256_SIZE;

inline std::uint32_t ct_eq(std::uint32_t a, std::uint32_t b) noexcept { return ct::is_zero(a ^ b); }
inline std::size_t ct_select(std::uint32_t mask, std::size_t a, std::size_t b) noexcept {
    const std::size_t wide = static_cast<std::size_t>(0) - static_cast<std::size_t>(mask & 1u);
    return (a & wide) | (b & ~wide);
}

// target ^= MGF1-SHA-256(seed, target.size()), RFC 8017 B.2.1
void mgf1_xor(std::span<std::uint8_t> target, ByteSpan seed) {
    br_sha256_context sha;
    std::array<std::uint8_t, HASH_LEN> block{};
    for (std::uint32_t counter = 0; static_cast<std::size_t>(counter) * HASH_LEN < target.size(); ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        br_sha256_init(&sha);
        br_sha256_update(&sha, seed.data(), seed.size());
        br_sha256_update(&sha, c, sizeof c);
        br_sha256_out(&sha, block.data());
        const std::size_t offset = static_cast<std::size_t>(counter) * HASH_LEN;
        const std::size_t n = std::min(HASH_LEN, target.size() - offset);
        for (std::size_t i = 0; i < n; ++i) target[offset + i] ^= block[i];
    }
    wipe(&sha, sizeof sha);
    wipe(block.data(), block.size());
}

struct OaepResult {
    SecureBytes db;             // the unmasked DB
    std::uint32_t good = 0;     // all ones when the padding is right
    std::size_t separator = 0;  // index in db of the 01 byte, when good
};

// RFC 8017 7.1.2 step 3, every condition evaluated in full.
OaepResult oaep_decode(const SecureBytes& em) {
    const std::size_t k = em.size();
    const std::size_t db_len = k - 1 - HASH_LEN;

    std::array<std::uint8_t, HASH_LEN> label_hash{};
    br_sha256_context sha;
    br_sha256_init(&sha);
    br_sha256_out(&sha, label_hash.data());  // lHash: SHA-256 of the empty label

    OaepResult out;
    SecureBytes seed(em.begin() + 1, em.begin() + 1 + HASH_LEN);
    out.db.assign(em.begin() + 1 + HASH_LEN, em.end());
    mgf1_xor(seed, out.db);
    mgf1_xor(out.db, seed);

    std::uint32_t good = ct::is_zero(em[0]);
    std::uint32_t label_diff = 0;
    for (std::size_t i = 0; i < HASH_LEN; ++i) label_diff |= static_cast<std::uint32_t>(out.db[i] ^ label_hash[i]);
    good &= ct::is_zero(label_diff);

    // After lHash: zero bytes, then 01, then the message. Find the 01 without stopping there.
    std::uint32_t found = 0;
    std::uint32_t stray = 0;
    for (std::size_t i = HASH_LEN; i < db_len; ++i) {
        const std::uint32_t is_zero = ct::is_zero(out.db[i]);
        const std::uint32_t is_one = ct_eq(out.db[i], 1);
        out.separator = ct_select(~found & is_one, i, out.separator);
        stray |= ~found & ~is_zero & ~is_one;
        found |= is_one;
    }
    out.good = good & found & ~stray;
    return out;
}

// ---------------------------------------------------------------------------------------
// RSADP by CRT and the m^e = c check, with BearSSL: its private operation is constant-time in
// the ciphertext and the key (fixed windows looked up by mask, Montgomery arithmetic over the
// primes' public lengths, c reduced modulo each prime in constant time). The i62 code uses the
// 64x64->128 multiplication and takes about half the instructions of i31, the portable code
// of the same design, which stands in where i62 is not built.

br_rsa_private private_operation() {
    const br_rsa_private i62 = br_rsa_i62_private_get();
    return i62 ? i62 : &br_rsa_i31_private;
}

br_rsa_public public_operation() {
    const br_rsa_public i62 = br_rsa_i62_public_get();
    return i62 ? i62 : &br_rsa_i31_public;
}

// BearSSL's fixed stack buffers take moduli of up to 4096 bits and primes of up to 2080 bits;
// a key beyond them cannot be used (and is not worth the derivation).
constexpr std::size_t MAX_MODULUS_BYTES = 4096 / 8;
constexpr std::size_t MAX_PRIME_BYTES = 2080 / 8;

bool usable_sizes(ByteSpan n, ByteSpan p, ByteSpan q) {
    return n.size() <= MAX_MODULUS_BYTES && !p.empty() && p.size() <= MAX_PRIME_BYTES && !q.empty() &&
           q.size() <= MAX_PRIME_BYTES;
}

std::uint32_t bit_length(ByteSpan n) {
    if (n.empty()) return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(n.size() - 1) * 8;
    for (std::uint32_t top = n[0]; top != 0; top >>= 1) ++bits;  // n's top byte is public
    return bits;
}

struct Decrypted {
    SecureBytes em;            // m as exactly k bytes
    std::uint32_t consistent;  // all ones when the private operation ran and m^e mod n = c
};

Decrypted rsadp(ByteSpan n, ByteSpan e, const SecureBytes& p, const SecureBytes& q, const SecureBytes& dp,
                const SecureBytes& dq, const SecureBytes& qinv, ByteSpan ciphertext) {
    Decrypted out{SecureBytes(ciphertext.begin(), ciphertext.end()), 0};
    // BearSSL's structures point at mutable bytes but only read them.
    auto bytes = [](ByteSpan s) { return const_cast<unsigned char*>(s.data()); };
    const br_rsa_private_key sk{bit_length(n), bytes(p),  p.size(),  bytes(q),    q.size(),   bytes(dp),
                                dp.size(),     bytes(dq), dq.size(), bytes(qinv), qinv.size()};
    // 1 when both primes are odd and c < p q (a fault only of an inconsistent key).
    const std::uint32_t ran = private_operation()(out.em.data(), &sk);

    // m^e mod n with the public exponent; 1 when n is odd and m < n. Its work depends on e and
    // n only, and the comparison with c is over all k bytes.
    SecureBytes check(out.em.begin(), out.em.end());
    const br_rsa_public_key pk{bytes(n), n.size(), bytes(e), e.size()};
    const std::uint32_t reduced = public_operation()(check.data(), check.size(), &pk);
    out.consistent = (0u - (ran & reduced & 1u)) & ct::equal(check, ciphertext);
    return out;
}

}  // namespace

std::string_view error_text(Error code) noexcept {
    switch (code) {
    case Error::KeyFileUnreadable:
        return "cannot read the private key file";
    case Error::KeyFileNotBase64:
        return "failed to decode base64 content";
    case Error::NotPrivateKeyInfo:
        return "malformed private key: the PrivateKeyInfo is not a SEQUENCE";
    case Error::BadInfoVersion:
        return "malformed private key: the PrivateKeyInfo version is not a non-negative INTEGER";
    case Error::AlgorithmNotSequence:
        return "malformed private key: the key algorithm is not a SEQUENCE";
    case Error::AlgorithmWithoutOid:
        return "malformed private key: the key algorithm does not start with an OBJECT IDENTIFIER";
    case Error::NotRsaEncryption:
        return "malformed private key: the key algorithm is not rsaEncryption";
    case Error::KeyNotOctetString:
        return "malformed private key: the private key is not an OCTET STRING";
    case Error::NotRsaPrivateKey:
        return "malformed private key: the RSAPrivateKey is not a SEQUENCE";
    case Error::BadRsaVersion:
        return "malformed private key: the RSAPrivateKey version is not a non-negative INTEGER";
    case Error::BadModulus:
        return "malformed private key: the modulus is not a non-negative INTEGER";
    case Error::BadPublicExponent:
        return "malformed private key: the public exponent is not a non-negative INTEGER";
    case Error::BadPrivateExponent:
        return "malformed private key: the private exponent is not a non-negative INTEGER";
    case Error::BadPrime1:
        return "malformed private key: the prime1 is not a non-negative INTEGER";
    case Error::BadPrime2:
        return "malformed private key: the prime2 is not a non-negative INTEGER";
    case Error::Decryption:
        return "decryption error";
    case Error::ExponentTooSmall:
        return "public exponent too small";
    case Error::ExponentTooLarge:
        return "public exponent too large";
    case Error::KeyDamaged:
        return "internal error";
    }
    return "unknown private key error";
}

bool is_refusal(Error code) noexcept {
    switch (code) {
    case Error::Decryption:
    case Error::ExponentTooSmall:
    case Error::ExponentTooLarge:
    case Error::KeyDamaged:
        return true;
    default:
        return false;
    }
}

std::string DecryptFailure::diagnostic() const {
    // The reader's own words name the file and the system's reason; they say it all.
    if (code == Error::KeyFileUnreadable && !file_error.empty()) return file_error;
    return std::string(error_text(code));
}

Result<UserPrivateKey, Error> parse_private_key_der(ByteSpan der) {
    auto numbers = parse_private_key_info(der);
    if (!numbers) return err(numbers.error());
    const KeyNumbers& k = *numbers;

    UserPrivateKey key;
    key.n_.assign(k.n.begin(), k.n.end());
    key.e_.assign(k.e.begin(), k.e.end());
    key.p_.assign(k.p.begin(), k.p.end());
    key.q_.assign(k.q.begin(), k.q.end());
    // A prime of zero has no bytes; such a key, or one too large, is refused at decryption.
    if (!usable_sizes(key.n_, key.p_, key.q_)) return key;

    // dP = d mod (p - 1), dQ = d mod (q - 1), qInv = q^-1 mod p, all in constant time. Primes
    // that are even or below 2, or q without an inverse modulo p, leave crt_ok_ zero; that mask
    // is folded into the final verdict of each decryption, never branched on here.
    key.dp_ = ct::mod(k.d, ct::minus_one(key.p_));
    key.dq_ = ct::mod(k.d, ct::minus_one(key.q_));
    ct::Inverse qinv = ct::inverse(key.q_, key.p_);
    key.qinv_ = std::move(qinv.value);
    key.crt_ok_ = ct::is_odd_above_one(key.p_) & ct::is_odd_above_one(key.q_) & qinv.ok;
    scrub_stack();
    return key;
}

Result<UserPrivateKey, Error> parse_user_private_key(std::string_view file_text) {
    const SecureString body = join_pem_body(file_text);
    auto der = base64_decode_secret(body.view(), Base64Alphabet::Standard);
    if (!der) return err(Error::KeyFileNotBase64);
    return parse_private_key_der(*der);
}

Result<UserPrivateKey, DecryptFailure> load_user_private_key(const std::string& key_path) {
    auto text = read_text_file(key_path);
    if (!text) return err(DecryptFailure{Error::KeyFileUnreadable, std::move(text.error())});
    auto key = parse_user_private_key(text->view());
    if (!key) return err(DecryptFailure{key.error(), {}});
    return std::move(key).value();
}

Result<SecureBytes, Error> decrypt_with_key(const UserPrivateKey& key, ByteSpan ciphertext) {
    // e, n and the ciphertext are public: these checks may branch.
    const ByteSpan e = key.e_;
    if (e.empty() || (e.size() == 1 && e[0] < 2)) return err(Error::ExponentTooSmall);
    std::uint64_t e_value = 0;
    for (std::uint8_t b : e.first(std::min<std::size_t>(e.size(), 5))) e_value = (e_value << 8) | b;
    if (e.size() > 4 || e_value > (std::uint64_t{1} << 30)) return err(Error::ExponentTooLarge);

    const std::size_t k = key.modulus_size();
    if (ciphertext.size() != k || k < 2 * HASH_LEN + 2) return err(Error::Decryption);
    if (!std::lexicographical_compare(ciphertext.begin(), ciphertext.end(), key.n_.begin(), key.n_.end()))
        return err(Error::Decryption);  // c >= n: same length, so byte order is number order
    if (!usable_sizes(key.n_, key.p_, key.q_)) return err(Error::KeyDamaged);

    Decrypted m = rsadp(key.n_, e, key.p_, key.q_, key.dp_, key.dq_, key.qinv_, ciphertext);
    scrub_stack();
    const OaepResult oaep = oaep_decode(m.em);
    // SHA-256 inside MGF1 copies the seed and DB blocks it hashes into its own frames.
    scrub_stack();

    // The single decision. Until here every check was a mask; now the verdict is public, as is
    // the length of a message handed back.
    std::uint32_t unusable = ~(key.crt_ok_ & m.consistent);
    std::uint32_t refused = ~oaep.good;
    declassify(&unusable, sizeof unusable);
    declassify(&refused, sizeof refused);
    if (unusable != 0) return err(Error::KeyDamaged);
    if (refused != 0) return err(Error::Decryption);
    std::size_t separator = oaep.separator;
    declassify(&separator, sizeof separator);
    return SecureBytes(oaep.db.begin() + static_cast<std::ptrdiff_t>(separator + 1), oaep.db.end());
}

Result<SecureBytes, DecryptFailure> decrypt_command(std::vector<std::uint8_t> ciphertext, const std::string& key_path) {
    auto key = load_user_private_key(key_path);
    if (!key) return err(std::move(key.error()));
    auto plain = decrypt_with_key(*key, ciphertext);
    if (!plain) return err(DecryptFailure{plain.error(), {}});
    return std::move(plain).value();
}

}  // namespace vok::rsa_sec
