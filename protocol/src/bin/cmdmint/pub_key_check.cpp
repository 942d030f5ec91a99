#include "bin/cmdmint/pub_key_check.h"

#include "common/bearssl_api.h"

namespace vok::cmdmint {

Result<bip32_sec::MakerKey, std::string> check_pub_key_text(std::string_view text) {
    if (text.find("PRIVATE KEY") != std::string_view::npos)
        return err("is a private key, not a pub.key; ship the pub.key that cmdmint maker-key wrote beside it");
    if (text.size() >= 4 && text.substr(1, 3) == "prv") return err("is an extended private key, not a pub.key");
    if (text.empty()) return err("is empty");
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return err("holds a line end, which cmdgate does not take: the file must be the key text alone");
    auto key = bip32_sec::parse_maker_key(text);
    if (!key) return err("is not a maker key: " + std::string(bip32_sec::error_text(key.error())));
    return *key;
}

std::string pub_key_fingerprint(std::string_view text) {
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, text.data(), text.size());
    unsigned char digest[br_sha256_SIZE];
    br_sha256_out(&ctx, digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "SHA256:";
    for (unsigned char b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

}  // namespace vok::cmdmint
