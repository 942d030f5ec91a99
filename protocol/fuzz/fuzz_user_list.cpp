// One line of a maker's user list through the line reader and the public key body reader. A key
// that reads must be one that OpenSSL's own SubjectPublicKeyInfo decoder reads to the same numbers,
// with a modulus of 1024 to 16384 bits as OpenSSL counts them, and the same count in bits().
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bin/cmdmint/user_list.h"
#include "common/base64.h"
#include "rsa_sec/rsa_maker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto line = vok::cmdmint::parse_list_line(text);
    if (!line || line->kind != vok::cmdmint::ListLine::Kind::User) return 0;
    if (line->name.empty() || line->name.find('\t') != std::string_view::npos) std::abort();
    auto key = vok::rsa_sec::parse_user_public_key_body(line->body);
    if (!key) return 0;
    auto der = vok::base64_decode(line->body, vok::Base64Alphabet::Standard);
    if (!der) std::abort();
    const unsigned char* p = der->data();
    EVP_PKEY* theirs = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    if (!theirs || p != der->data() + der->size() || !EVP_PKEY_is_a(theirs, "RSA")) std::abort();
    BIGNUM *n = nullptr, *e = nullptr;
    if (EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || BN_cmp(n, key->modulus()) != 0 ||
        BN_cmp(e, key->exponent()) != 0 || key->size() != static_cast<std::size_t>(BN_num_bytes(n)))
        std::abort();
    BN_free(n);
    BN_free(e);
    const int bits = EVP_PKEY_get_bits(theirs);
    if (bits < static_cast<int>(vok::rsa_sec::MIN_USER_KEY_BITS) ||
        bits > static_cast<int>(vok::rsa_sec::MAX_USER_KEY_BITS) || bits != key->bits())
        std::abort();
    EVP_PKEY_free(theirs);
    return 0;
}
