// The user's private key file with one of its numbers changed: a key file that reads but whose
// numbers no longer belong together, as a hand edit or a faulty tool leaves it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/der.h"
#include "common/pem.h"
#include "der_writer.h"

namespace vok::test {

/// The members of a PKCS#1 RSAPrivateKey, in order: version, n, e, d, p, q, dP, dQ, qInv.
enum class KeyMember : std::size_t { Version, Modulus, PublicExponent, PrivateExponent, Prime1, Prime2 };

namespace detail {

// The element at the front of `in` with its tag and length, as bytes.
inline std::string take_element(der::ByteSpan& in, std::uint8_t tag) {
    const der::ByteSpan before = in;
    if (!der::take(in, tag)) throw std::runtime_error("not the expected key file element");
    return {before.begin(), before.begin() + static_cast<std::ptrdiff_t>(before.size() - in.size())};
}

struct PrivateKeyParts {
    std::string version, algorithm;
    std::vector<std::string> members;  // whole INTEGER elements
};

inline PrivateKeyParts parts_of(const std::string& pem_text) {
    const auto der = base64_decode(join_pem_body(pem_text).view(), Base64Alphabet::Standard);
    if (!der) throw std::runtime_error("key file body is not base64");
    der::ByteSpan in = *der;
    auto info = der::take(in, der::SEQUENCE);
    if (!info) throw std::runtime_error("key file is not a PrivateKeyInfo");
    PrivateKeyParts parts;
    parts.version = take_element(*info, der::INTEGER);
    parts.algorithm = take_element(*info, der::SEQUENCE);
    auto octets = der::take(*info, der::OCTET_STRING);
    if (!octets) throw std::runtime_error("key file holds no private key");
    auto rsa = der::take(*octets, der::SEQUENCE);
    if (!rsa) throw std::runtime_error("key file holds no RSAPrivateKey");
    while (!rsa->empty()) parts.members.push_back(take_element(*rsa, der::INTEGER));
    return parts;
}

}  // namespace detail

/// `pem_text` (a PKCS#8 key file) with `member` replaced by the whole DER element `element`.
inline std::string with_member(const std::string& pem_text, KeyMember member, const std::string& element) {
    detail::PrivateKeyParts parts = detail::parts_of(pem_text);
    parts.members.at(static_cast<std::size_t>(member)) = element;
    std::string rsa;
    for (const auto& m : parts.members) rsa += m;
    const std::string info = tlv(0x30, parts.version + parts.algorithm + tlv(0x04, tlv(0x30, rsa)));
    const std::string body = base64_encode({reinterpret_cast<const std::uint8_t*>(info.data()), info.size()},
                                           Base64Alphabet::Standard, true);
    return "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n";
}

/// `member` of the key file `pem_text`, as its whole DER element.
inline std::string member_of(const std::string& pem_text, KeyMember member) {
    return detail::parts_of(pem_text).members.at(static_cast<std::size_t>(member));
}

/// The key file `own` with its first prime taken from the key file `other`.
inline std::string with_foreign_prime(const std::string& own, const std::string& other) {
    return with_member(own, KeyMember::Prime1, member_of(other, KeyMember::Prime1));
}

}  // namespace vok::test
