#include "bip32_sec/bip32_sec.h"

#include <secp256k1.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "bip32_sec/base58.h"
#include "common/bearssl_api.h"
#include "common/file.h"

namespace vok::bip32_sec {
namespace {

using detail::BASE58_ALPHABET;
using detail::CHECKSUM_SIZE;

constexpr std::size_t MAX_DECODED = EXTENDED_KEY_SIZE + CHECKSUM_SIZE;  // 82

// Base58 by hand: no library the system links has it, and the decoder must stop at a hard
// bound of 82 bytes and tell a bad character, an oversized text and a bad checksum apart; a
// few lines of arithmetic are easier to check against those rules than another dependency.
constexpr std::uint8_t NOT_BASE58 = 0xFF;

constexpr std::array<std::uint8_t, 256> base58_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = NOT_BASE58;
    for (std::size_t i = 0; i < BASE58_ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(BASE58_ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto BASE58_DIGITS = base58_table();

// Big-endian comparison of two 32-byte integers.
bool less_than(std::span<const std::uint8_t> a, const Scalar& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}
bool is_zero(std::span<const std::uint8_t> a) {
    return std::all_of(a.begin(), a.end(), [](std::uint8_t v) { return v == 0; });
}

// The whole parse of the key text, keeping libsecp256k1's parsed point so that the
// verification does not decode the point a second time.
Result<MakerKey, Error> parse_key_text(std::string_view text, secp256k1_pubkey& point) {
    auto payload = base58check_decode(text);
    if (!payload) return err(payload.error());
    if (payload->size() != EXTENDED_KEY_SIZE) return err(Error::PayloadSize);

    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.size() < 4 || !is_letter(text[0]) || text.substr(1, 3) != "pub") return err(Error::NotPublicPrefix);

    MakerKey key{};
    std::copy_n(payload->begin() + KEY_FIELD_OFFSET, key.point.size(), key.point.begin());
    if (key.point[0] != SECP256K1_TAG_PUBKEY_EVEN && key.point[0] != SECP256K1_TAG_PUBKEY_ODD)
        return err(Error::NotCompressedPoint);
    // Checks x < p and that x^3 + 7 is a square modulo p.
    if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key.point.data(), key.point.size()) != 1)
        return err(Error::NotOnCurve);
    return key;
}

Result<CheckedCertificate, VerifyFailure> verify(std::span<const std::uint8_t> certificate,
                                                 std::span<const std::uint8_t> message,
                                                 const std::string& maker_key_path) {
    // The certificate's form is settled before the key file is touched.
    if (certificate.size() != CERTIFICATE_SIZE) return err(VerifyFailure{Error::CertificateSize, {}});
    const auto r = certificate.first<32>();
    const auto s = certificate.subspan<32, 32>();
    if (is_zero(r) || !less_than(r, ORDER)) return err(VerifyFailure{Error::CertificateR, {}});
    if (is_zero(s) || !less_than(s, ORDER)) return err(VerifyFailure{Error::CertificateS, {}});

    // The static context skips the self test that context creation runs; it costs nanoseconds.
    secp256k1_selftest();

    auto text = read_text_file(maker_key_path);
    if (!text) return err(VerifyFailure{Error::MakerKeyUnreadable, std::move(text.error())});
    secp256k1_pubkey point;
    auto key = parse_key_text(text->view(), point);
    if (!key) return err(VerifyFailure{key.error(), "maker key file " + maker_key_path});

    CheckedCertificate checked;
    checked.command_digest = certificate_digest(message);

    // libsecp256k1 refuses s > h by itself; s = h must be refused as well. r and s are below n,
    // so the compact form always parses.
    secp256k1_ecdsa_signature signature;
    checked.verified =
        is_lower_half(s) &&
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &signature, certificate.data()) == 1 &&
        secp256k1_ecdsa_verify(secp256k1_context_static, &signature, checked.command_digest.data(), &point) == 1;
    return checked;
}

}  // namespace

namespace detail {

Checksum base58check_checksum(std::span<const std::uint8_t> payload) noexcept {
    const Scalar once = certificate_digest(payload);
    const Scalar twice = certificate_digest(once);
    Checksum check;
    std::copy_n(twice.begin(), check.size(), check.begin());
    return check;
}

}  // namespace detail

bool is_lower_half(std::span<const std::uint8_t, 32> s) noexcept { return less_than(s, HALF_ORDER); }

// BearSSL's SHA-256: plain C with no run-time set-up, so cmdgate needs no OpenSSL for it.
Scalar certificate_digest(std::span<const std::uint8_t> message) noexcept {
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, message.data(), message.size());
    Scalar digest;
    br_sha256_out(&ctx, digest.data());
    return digest;
}

std::string_view error_text(Error code) noexcept {
    switch (code) {
    case Error::CertificateSize:
        return "certificate is not 64 bytes";
    case Error::CertificateR:
        return "certificate r is zero or not below the group order";
    case Error::CertificateS:
        return "certificate s is zero or not below the group order";
    case Error::MakerKeyUnreadable:
        return "cannot read the maker key file";
    case Error::Base58Character:
        return "a character is not Base58";
    case Error::Base58TooLong:
        return "Base58 text decodes to more than 82 bytes";
    case Error::Base58TooShort:
        return "Base58 text is too short for a checksum";
    case Error::ChecksumMismatch:
        return "Base58Check checksum does not match";
    case Error::PayloadSize:
        return "extended key is not 78 bytes";
    case Error::NotPublicPrefix:
        return "text does not begin with a letter and \"pub\"";
    case Error::NotCompressedPoint:
        return "key field is not a compressed point";
    case Error::NotOnCurve:
        return "key field is not a point of secp256k1";
    case Error::OutOfMemory:
        return "out of memory";
    case Error::NotVerified:
        return "cryptographic error";
    }
    return "unknown certificate error";
}

std::string VerifyFailure::diagnostic() const {
    std::string text(error_text(code));
    if (!file.empty()) text += " (" + file + ")";
    return text;
}

Result<std::vector<std::uint8_t>, Error> base58check_decode(std::string_view text) {
    // Each leading "1" is one zero byte; the rest is one big-endian number.
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    if (zeros > MAX_DECODED) return err(Error::Base58TooLong);

    // The number in 32-bit limbs, least significant first; 21 limbs hold the 82 bytes.
    // Up to five digits go in per pass (58^5 < 2^32), which keeps the work per text small.
    constexpr std::size_t LIMBS = (MAX_DECODED + 3) / 4;
    std::array<std::uint32_t, LIMBS> limbs{};
    std::size_t used = 0;  // limbs that may be non-zero
    for (std::size_t i = zeros; i < text.size();) {
        std::uint64_t chunk = 0, scale = 1;
        for (int k = 0; k < 5 && i < text.size(); ++k, ++i) {
            const std::uint8_t digit = BASE58_DIGITS[static_cast<unsigned char>(text[i])];
            if (digit == NOT_BASE58) return err(Error::Base58Character);
            chunk = chunk * 58 + digit;
            scale *= 58;
        }
        std::uint64_t carry = chunk;
        for (std::size_t j = 0; j < used; ++j) {
            carry += std::uint64_t{limbs[j]} * scale;
            limbs[j] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        while (carry != 0) {
            // The value never shrinks, so running out of limbs means too many bytes.
            if (used == LIMBS) return err(Error::Base58TooLong);
            limbs[used++] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
    }

    std::vector<std::uint8_t> number;
    number.reserve(used * 4);
    for (std::size_t j = used; j-- > 0;)
        for (int shift = 24; shift >= 0; shift -= 8) number.push_back(static_cast<std::uint8_t>(limbs[j] >> shift));
    const auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t v) { return v != 0; });
    const auto significant = static_cast<std::size_t>(number.end() - first);
    if (zeros + significant > MAX_DECODED) return err(Error::Base58TooLong);

    std::vector<std::uint8_t> decoded(zeros, 0);
    decoded.insert(decoded.end(), first, number.end());
    if (decoded.size() < CHECKSUM_SIZE) return err(Error::Base58TooShort);
    const std::size_t payload_size = decoded.size() - CHECKSUM_SIZE;
    const auto check = detail::base58check_checksum(std::span(decoded).first(payload_size));
    if (!std::equal(check.begin(), check.end(), decoded.begin() + static_cast<std::ptrdiff_t>(payload_size)))
        return err(Error::ChecksumMismatch);
    decoded.resize(payload_size);
    return decoded;
}

Result<MakerKey, Error> parse_maker_key(std::string_view text) {
    secp256k1_pubkey point;
    return parse_key_text(text, point);
}

Result<CheckedCertificate, VerifyFailure> verify_certificate(std::span<const std::uint8_t> certificate,
                                                             std::span<const std::uint8_t> message,
                                                             const std::string& maker_key_path) {
    // The only exceptions below are allocation failures; they end the run as a diagnostic.
    try {
        return verify(certificate, message, maker_key_path);
    } catch (const std::bad_alloc&) {
        return err(VerifyFailure{Error::OutOfMemory, {}});
    }
}

}  // namespace vok::bip32_sec
