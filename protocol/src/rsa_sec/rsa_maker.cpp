#include "rsa_sec/rsa_maker.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "common/file.h"
#include "common/pem.h"

namespace vok::rsa_sec {
namespace {

constexpr std::size_t OAEP_OVERHEAD = 66;  // 2 * SHA-256 length + 2

using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace

Result<UserPublicKey, std::string> read_user_public_key(const std::string& body_or_file) {
    std::string body;
    std::string source;
    struct stat st {};
    if (::stat(body_or_file.c_str(), &st) == 0) {
        auto text = read_text_file(body_or_file);
        if (!text) return err("cannot read the user key: " + text.error());
        body = std::string(join_pem_body(*text).view());
        source = body_or_file;
    } else {
        body = body_or_file;
        source = "the user key body";
    }
    auto der = base64_decode(body, Base64Alphabet::Standard);
    if (!der) return err(source + " is neither a readable file nor a public key body: " + der.error());
    const unsigned char* p = der->data();
    UserPublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    if (!key || p != der->data() + der->size()) return err(source + " is not a public key");
    if (!EVP_PKEY_is_a(key.get(), "RSA")) return err(source + " is not an RSA public key");
    return key;
}

Result<Bytes, std::string> encrypt_command(const UserPublicKey& user_key, std::string_view plain) {
    const int size = EVP_PKEY_get_size(user_key.get());
    if (size <= 0 || static_cast<std::size_t>(size) < OAEP_OVERHEAD)
        return err("the user key is too small for OAEP with SHA-256");
    const std::size_t limit = static_cast<std::size_t>(size) - OAEP_OVERHEAD;
    if (plain.size() > limit)
        return err("the command is " + std::to_string(plain.size()) + " bytes; this key takes at most " +
                   std::to_string(limit));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, user_key.get(), nullptr));
    Bytes out(static_cast<std::size_t>(size));
    std::size_t out_len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, reinterpret_cast<const unsigned char*>(plain.data()),
                         plain.size()) != 1 ||
        out_len != out.size())
        return err("RSA-OAEP encryption failed");
    return out;
}

}  // namespace vok::rsa_sec
