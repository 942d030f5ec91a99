#include "rsa_sec/rsa_sec.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>

#include "common/base64.h"
#include "common/file.h"
#include "common/owned.h"
#include "common/pem.h"

namespace vok::rsa_sec {

void UserPrivateKey::WipeBignum::operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }

std::size_t UserPrivateKey::modulus_size() const noexcept {
    return n_ ? static_cast<std::size_t>(BN_num_bytes(n_.get())) : 0;
}

namespace {

using ByteSpan = std::span<const std::uint8_t>;

using BnCtx = Owned<BN_CTX, BN_CTX_free>;  // BN_CTX_free clears what the context held
using Bn = Owned<BIGNUM, BN_clear_free>;
using Mont = Owned<BN_MONT_CTX, BN_MONT_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Md = Owned<EVP_MD, EVP_MD_free>;

Bn new_bn() { return Bn(BN_new()); }

// Zeroes a byte vector's contents when the scope ends, whichever way it ends.
template <class Vec>
struct WipeOnExit {
    Vec& v;
    ~WipeOnExit() { wipe(v.data(), v.size()); }
};

// ---------------------------------------------------------------------------------------
// DER reading. Hand-written because the key file is accepted on exactly a few elements:
// OpenSSL's PKCS#8 and PKCS#1 decoders also require (and compare) the version values and
// the three CRT members, which this format leaves unread.

constexpr std::uint8_t TAG_INTEGER = 0x02;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_OBJECT_IDENTIFIER = 0x06;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;

// 1.2.840.113549.1.1.1, rsaEncryption
constexpr std::array<std::uint8_t, 9> RSA_ENCRYPTION = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Takes the element at the front of `in` when its tag byte is `tag`, and returns its content;
// `in` then starts after it. Lengths must be definite and lie within `in`.
std::optional<ByteSpan> take_element(ByteSpan& in, std::uint8_t tag) {
    if (in.size() < 2 || in[0] != tag) return std::nullopt;
    std::size_t pos = 1;
    std::size_t length = in[pos++];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > in.size() - pos) return std::nullopt;  // indefinite or cut off
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (length > (SIZE_MAX >> 8)) return std::nullopt;
            length = (length << 8) | in[pos++];
        }
    }
    if (length > in.size() - pos) return std::nullopt;
    ByteSpan content = in.subspan(pos, length);
    in = in.subspan(pos + length);
    return content;
}

// A non-negative INTEGER at the front of `in`, as a BIGNUM.
std::optional<Bn> take_unsigned_integer(ByteSpan& in) {
    auto content = take_element(in, TAG_INTEGER);
    if (!content || content->empty() || ((*content)[0] & 0x80) != 0) return std::nullopt;
    if (content->size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    Bn value(BN_bin2bn(content->data(), static_cast<int>(content->size()), nullptr));
    if (!value) return std::nullopt;
    return value;
}

struct KeyNumbers {
    Bn n, e, d, p, q;
};

Result<KeyNumbers, std::string> parse_private_key_info(ByteSpan der) {
    auto fault = [](const char* what) { return err(std::string("malformed private key: ") + what); };

    auto info = take_element(der, TAG_SEQUENCE);  // anything after it is ignored
    if (!info) return fault("the PrivateKeyInfo is not a SEQUENCE");
    if (!take_unsigned_integer(*info)) return fault("the PrivateKeyInfo version is not a non-negative INTEGER");
    auto algorithm = take_element(*info, TAG_SEQUENCE);
    if (!algorithm) return fault("the key algorithm is not a SEQUENCE");
    auto oid = take_element(*algorithm, TAG_OBJECT_IDENTIFIER);
    if (!oid) return fault("the key algorithm does not start with an OBJECT IDENTIFIER");
    if (!std::equal(oid->begin(), oid->end(), RSA_ENCRYPTION.begin(), RSA_ENCRYPTION.end()))
        return fault("the key algorithm is not rsaEncryption");
    auto octets = take_element(*info, TAG_OCTET_STRING);
    if (!octets) return fault("the private key is not an OCTET STRING");

    auto rsa = take_element(*octets, TAG_SEQUENCE);
    if (!rsa) return fault("the RSAPrivateKey is not a SEQUENCE");
    if (!take_unsigned_integer(*rsa)) return fault("the RSAPrivateKey version is not a non-negative INTEGER");
    KeyNumbers key;
    Bn* members[] = {&key.n, &key.e, &key.d, &key.p, &key.q};
    const char* names[] = {"modulus", "public exponent", "private exponent", "prime1", "prime2"};
    for (std::size_t i = 0; i < 5; ++i) {
        auto value = take_unsigned_integer(*rsa);
        if (!value) return err(std::string("malformed private key: the ") + names[i] +
                               " is not a non-negative INTEGER");
        *members[i] = std::move(*value);
    }
    return key;
}

// dP = d mod (p - 1), dQ = d mod (q - 1), qInv = q^-1 mod p. Leaves them empty when the primes
// cannot carry the CRT (below 2, even, or sharing a factor); decryption then refuses.
struct CrtValues {
    Bn dp, dq, qinv;
};

CrtValues derive_crt(const KeyNumbers& key) {
    if (BN_cmp(key.p.get(), BN_value_one()) <= 0 || BN_cmp(key.q.get(), BN_value_one()) <= 0) return {};
    if (!BN_is_odd(key.p.get()) || !BN_is_odd(key.q.get())) return {};  // Montgomery needs odd moduli
    BnCtx ctx(BN_CTX_new());
    Bn p_minus_1(BN_dup(key.p.get())), q_minus_1(BN_dup(key.q.get()));
    Bn out_dp = new_bn(), out_dq = new_bn();
    if (!ctx || !p_minus_1 || !q_minus_1 || !out_dp || !out_dq) return {};
    for (BIGNUM* bn : {p_minus_1.get(), q_minus_1.get(), out_dp.get(), out_dq.get()})
        BN_set_flags(bn, BN_FLG_CONSTTIME);
    if (!BN_sub_word(p_minus_1.get(), 1) || !BN_sub_word(q_minus_1.get(), 1)) return {};
    if (!BN_mod(out_dp.get(), key.d.get(), p_minus_1.get(), ctx.get())) return {};
    if (!BN_mod(out_dq.get(), key.d.get(), q_minus_1.get(), ctx.get())) return {};
    Bn out_qinv(BN_mod_inverse(nullptr, key.q.get(), key.p.get(), ctx.get()));
    if (!out_qinv) {
        ERR_clear_error();  // "no inverse" is an answer here, not an error to keep
        return {};
    }
    BN_set_flags(out_qinv.get(), BN_FLG_CONSTTIME);
    return {std::move(out_dp), std::move(out_dq), std::move(out_qinv)};
}

// ---------------------------------------------------------------------------------------
// OAEP decoding without branches on secret data: every condition is folded into one mask,
// and only the final verdict is branched on, so that no failure can be told from another.

constexpr std::size_t HASH_LEN = 32;

// SHA-256 of the empty label.
constexpr std::array<std::uint8_t, HASH_LEN> EMPTY_LABEL_HASH = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// All ones when x == 0, else zero (x < 2^31).
inline std::uint32_t ct_is_zero(std::uint32_t x) noexcept { return 0u - ((~x & (x - 1)) >> 31); }
inline std::uint32_t ct_eq(std::uint32_t a, std::uint32_t b) noexcept { return ct_is_zero(a ^ b); }
inline std::size_t ct_select(std::uint32_t mask, std::size_t a, std::size_t b) noexcept {
    const std::size_t wide = static_cast<std::size_t>(0) - static_cast<std::size_t>(mask & 1u);
    return (a & wide) | (b & ~wide);
}

// target ^= MGF1-SHA-256(seed, target.size())
bool mgf1_xor(EVP_MD_CTX* md, const EVP_MD* sha256, std::span<std::uint8_t> target, ByteSpan seed) {
    std::array<std::uint8_t, HASH_LEN> block{};
    bool ok = true;
    for (std::uint32_t counter = 0; ok && static_cast<std::size_t>(counter) * HASH_LEN < target.size(); ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        ok = EVP_DigestInit_ex(md, sha256, nullptr) == 1 && EVP_DigestUpdate(md, seed.data(), seed.size()) == 1 &&
             EVP_DigestUpdate(md, c, sizeof c) == 1 && EVP_DigestFinal_ex(md, block.data(), nullptr) == 1;
        const std::size_t offset = static_cast<std::size_t>(counter) * HASH_LEN;
        const std::size_t n = std::min(HASH_LEN, target.size() - offset);
        for (std::size_t i = 0; i < n; ++i) target[offset + i] ^= block[i];
    }
    wipe(block.data(), block.size());
    return ok;
}

Result<SecureBytes, Failure> oaep_decode(const SecureBytes& em) {
    const auto decryption_error = [] { return err(Failure::refusal("decryption error")); };
    const std::size_t k = em.size();
    const std::size_t db_len = k - 1 - HASH_LEN;

    MdCtx md(EVP_MD_CTX_new());
    Md sha256(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));  // fetched once for the five hashes
    if (!md || !sha256) return decryption_error();
    SecureBytes seed(em.begin() + 1, em.begin() + 1 + HASH_LEN);
    SecureBytes db(em.begin() + 1 + HASH_LEN, em.end());
    bool hashed = mgf1_xor(md.get(), sha256.get(), seed, db);
    hashed = mgf1_xor(md.get(), sha256.get(), db, seed) && hashed;

    std::uint32_t good = ct_is_zero(em[0]);
    std::uint32_t label_diff = 0;
    for (std::size_t i = 0; i < HASH_LEN; ++i) label_diff |= static_cast<std::uint32_t>(db[i] ^ EMPTY_LABEL_HASH[i]);
    good &= ct_is_zero(label_diff);

    // After lHash: zero bytes, then 01, then the message. Find the 01 without stopping there.
    std::uint32_t found = 0;
    std::uint32_t stray = 0;
    std::size_t separator = 0;
    for (std::size_t i = HASH_LEN; i < db_len; ++i) {
        const std::uint32_t is_zero = ct_is_zero(db[i]);
        const std::uint32_t is_one = ct_eq(db[i], 1);
        separator = ct_select(~found & is_one, i, separator);
        stray |= ~found & ~is_zero & ~is_one;
        found |= is_one;
    }
    good &= found & ~stray;

    if (!hashed || (good & 1u) == 0) return decryption_error();
    return SecureBytes(db.begin() + static_cast<std::ptrdiff_t>(separator + 1), db.end());
}

}  // namespace

Result<UserPrivateKey, std::string> parse_user_private_key(std::string_view file_text) {
    std::string body = join_pem_body(file_text);
    WipeOnExit<std::string> wipe_body{body};
    auto der = base64_decode(body, Base64Alphabet::Standard);
    if (!der) return err(std::string("failed to decode base64 content"));
    WipeOnExit<std::vector<std::uint8_t>> wipe_der{*der};

    auto numbers = parse_private_key_info(*der);
    if (!numbers) return err(std::move(numbers.error()));
    KeyNumbers& k = *numbers;
    for (BIGNUM* secret : {k.d.get(), k.p.get(), k.q.get()}) BN_set_flags(secret, BN_FLG_CONSTTIME);

    UserPrivateKey key;
    CrtValues crt = derive_crt(k);
    key.dp_.reset(crt.dp.release());
    key.dq_.reset(crt.dq.release());
    key.qinv_.reset(crt.qinv.release());
    key.n_.reset(k.n.release());
    key.e_.reset(k.e.release());
    key.d_.reset(k.d.release());
    key.p_.reset(k.p.release());
    key.q_.reset(k.q.release());
    return key;
}

Result<UserPrivateKey, Failure> load_user_private_key(const std::string& key_path) {
    auto text = read_text_file(key_path);
    if (!text) return err(Failure::fatal(std::move(text.error())));
    auto key = parse_user_private_key(*text);
    if (!key) return err(Failure::fatal(std::move(key.error())));
    return std::move(key).value();
}

Result<SecureBytes, Failure> decrypt_with_key(const UserPrivateKey& key, std::span<const std::uint8_t> ciphertext) {
    const auto refuse = [](const char* text) { return err(Failure::refusal(text)); };

    const BIGNUM* e = key.e_.get();
    if (BN_cmp(e, BN_value_one()) <= 0) return refuse("public exponent too small");
    if (BN_num_bits(e) > 31 || BN_get_word(e) > (static_cast<BN_ULONG>(1) << 30)) return refuse("public exponent too large");

    const std::size_t k = key.modulus_size();
    if (ciphertext.size() != k || k < 2 * HASH_LEN + 2) return refuse("decryption error");

    BnCtx ctx(BN_CTX_new());
    Bn c(BN_bin2bn(ciphertext.data(), static_cast<int>(ciphertext.size()), nullptr));
    if (!ctx || !c) return refuse("internal error");
    if (BN_cmp(c.get(), key.n_.get()) >= 0) return refuse("decryption error");

    if (!key.dp_) return refuse("internal error");
    SecureBytes em(k);
    {
        Bn m1 = new_bn(), m2 = new_bn(), h = new_bn(), m = new_bn(), check = new_bn();
        if (!m1 || !m2 || !h || !m || !check) return refuse("internal error");
        for (BIGNUM* bn : {m1.get(), m2.get(), h.get()}) BN_set_flags(bn, BN_FLG_CONSTTIME);
        Mont mont_p(BN_MONT_CTX_new()), mont_q(BN_MONT_CTX_new());
        if (!mont_p || !mont_q || !BN_MONT_CTX_set(mont_p.get(), key.p_.get(), ctx.get()) ||
            !BN_MONT_CTX_set(mont_q.get(), key.q_.get(), ctx.get()))
            return refuse("internal error");

        // m1 = c^dP mod p, m2 = c^dQ mod q, h = qInv (m1 - m2) mod p, m = m2 + h q.
        // m1 + p - (m2 mod p) is always positive, so no step branches on the sign.
        const bool crt =
            BN_mod_exp_mont_consttime(m1.get(), c.get(), key.dp_.get(), key.p_.get(), ctx.get(), mont_p.get()) &&
            BN_mod_exp_mont_consttime(m2.get(), c.get(), key.dq_.get(), key.q_.get(), ctx.get(), mont_q.get()) &&
            BN_mod(h.get(), m2.get(), key.p_.get(), ctx.get()) && BN_add(m1.get(), m1.get(), key.p_.get()) &&
            BN_sub(h.get(), m1.get(), h.get()) && BN_mod_mul(h.get(), h.get(), key.qinv_.get(), key.p_.get(), ctx.get()) &&
            BN_mul(m.get(), h.get(), key.q_.get(), ctx.get()) && BN_add(m.get(), m.get(), m2.get());
        if (!crt) {
            ERR_clear_error();
            return refuse("internal error");
        }
        // A key whose numbers do not belong together gives a value that does not encrypt back.
        // The exponent here is public, so the plain Montgomery ladder leaks nothing about m
        // (its multiplications are constant-time); only the secret exponents need the
        // fixed-window form above.
        const bool consistent = BN_cmp(m.get(), key.n_.get()) < 0 &&
                                BN_mod_exp_mont(check.get(), m.get(), key.e_.get(), key.n_.get(), ctx.get(), nullptr) &&
                                BN_cmp(check.get(), c.get()) == 0;
        if (!consistent) {
            ERR_clear_error();
            return refuse("internal error");
        }
        if (BN_bn2binpad(m.get(), em.data(), static_cast<int>(k)) != static_cast<int>(k)) return refuse("internal error");
    }  // m and the CRT halves are cleared here

    return oaep_decode(em);
}

Result<SecureBytes, Failure> decrypt_command(std::vector<std::uint8_t> ciphertext, const std::string& key_path) {
    auto key = load_user_private_key(key_path);
    if (!key) return err(std::move(key.error()));
    return decrypt_with_key(*key, ciphertext);
}

}  // namespace vok::rsa_sec
