// cmdmint: the maker's side of a request. It makes the maker's secp256k1 key pair (the private
// key file and the pub.key text that cmdgate trusts), mints request URLs (a command encrypted
// for one user's RSA key, signed with the maker's key) and checks an operation catalogue.
//
//   cmdmint maker-key DIR
//   cmdmint request --maker-key FILE --user-key BODY|FILE [--scheme NAME] PLAIN
//   cmdmint catalogue FILE
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "bin/cmdgate/request_url.h"
#include "bin/cmdmint/catalogue_check.h"
#include "bip32_sec/maker.h"
#include "common/base64.h"
#include "common/file.h"
#include "common/owned.h"
#include "common/pem.h"
#include "common/result.h"
#include "url/scheme.h"

namespace {

using vok::Bytes;
using vok::err;
using vok::Result;

constexpr std::string_view USAGE =
    "usage: cmdmint maker-key DIR\n"
    "       cmdmint request --maker-key FILE --user-key BODY|FILE [--scheme NAME] PLAIN\n"
    "       cmdmint catalogue FILE\n";
constexpr std::size_t OAEP_OVERHEAD = 66;  // 2 * SHA-256 length + 2

// A failure of this run: the one-line message and the exit status.
struct Error {
    std::string text;
    int status = 1;
};
Error usage_error(std::string text) { return {std::move(text), 2}; }

using Pkey = vok::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = vok::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// The user's RSA public key from its body text or from a user_public.pem file. An argument
// that names an existing file is read as the file; anything else is taken as the body.
Result<Pkey, Error> read_user_public_key(const std::string& arg) {
    std::string body;
    std::string source;
    struct stat st{};
    if (::stat(arg.c_str(), &st) == 0) {
        auto text = vok::read_text_file(arg);
        if (!text) return err(Error{"cannot read the user key: " + text.error()});
        body = vok::join_pem_body(*text);
        source = arg;
    } else {
        body = arg;
        source = "the user key body";
    }
    auto der = vok::base64_decode(body, vok::Base64Alphabet::Standard);
    if (!der) return err(Error{source + " is neither a readable file nor a public key body: " + der.error()});
    const unsigned char* p = der->data();
    Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    if (!pkey || p != der->data() + der->size()) return err(Error{source + " is not a public key"});
    if (!EVP_PKEY_is_a(pkey.get(), "RSA")) return err(Error{source + " is not an RSA public key"});
    return pkey;
}

Result<Bytes, Error> encrypt_oaep(EVP_PKEY* user_key, std::string_view plain) {
    const int size = EVP_PKEY_get_size(user_key);
    if (size <= 0 || static_cast<std::size_t>(size) < OAEP_OVERHEAD)
        return err(Error{"the user key is too small for OAEP with SHA-256"});
    const std::size_t limit = static_cast<std::size_t>(size) - OAEP_OVERHEAD;
    if (plain.size() > limit)
        return err(Error{"the command is " + std::to_string(plain.size()) + " bytes; this key takes at most " +
                         std::to_string(limit)});
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, user_key, nullptr));
    Bytes out(static_cast<std::size_t>(size));
    std::size_t out_len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, reinterpret_cast<const unsigned char*>(plain.data()),
                         plain.size()) != 1 ||
        out_len != out.size())
        return err(Error{"RSA-OAEP encryption failed"});
    return out;
}

struct RequestArgs {
    std::string maker_key;
    std::string user_key;
    std::string scheme = std::string(vok::cmdgate::REQUEST_SCHEME);
    std::string plain;
};

Result<RequestArgs, Error> parse_request_args(int argc, char** argv) {
    RequestArgs args;
    std::optional<std::string> maker_key, user_key, scheme, plain;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::optional<std::string>* slot = arg == "--maker-key" ? &maker_key
                                             : arg == "--user-key"  ? &user_key
                                             : arg == "--scheme"    ? &scheme
                                                                    : nullptr;
            if (!slot) return err(usage_error("unknown option " + std::string(arg)));
            if (i + 1 >= argc) return err(usage_error(std::string(arg) + " needs a value"));
            if (*slot) return err(usage_error(std::string(arg) + " given twice"));
            *slot = argv[++i];
            continue;
        }
        if (plain) return err(usage_error("more than one command given"));
        plain = std::string(arg);
    }
    if (!maker_key) return err(usage_error("--maker-key FILE is required"));
    if (!user_key) return err(usage_error("--user-key BODY|FILE is required"));
    if (!plain) return err(usage_error("the plain command is required"));
    if (scheme && !vok::url::is_scheme_name(*scheme))
        return err(usage_error("\"" + *scheme + "\" is not a URL scheme name"));
    args.maker_key = *maker_key;
    args.user_key = *user_key;
    if (scheme) args.scheme = *scheme;
    args.plain = *plain;
    return args;
}

Result<std::string, Error> make_request(const RequestArgs& args) {
    vok::bip32_sec::MakerSecret key;
    if (auto r = vok::bip32_sec::read_maker_private_key(args.maker_key, key); !r)
        return err(Error{std::move(r).error()});
    auto user_key = read_user_public_key(args.user_key);
    if (!user_key) return err(std::move(user_key).error());
    auto ciphertext = encrypt_oaep(user_key->get(), args.plain);
    if (!ciphertext) return err(std::move(ciphertext).error());
    auto certificate = vok::bip32_sec::sign_certificate(key, *ciphertext);
    if (!certificate) return err(Error{std::move(certificate).error()});
    return vok::cmdgate::compose_request_url(args.scheme, *certificate, *ciphertext) + "\n";
}

Result<std::string, Error> run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") return std::string(USAGE);
    if (command == "maker-key") {
        if (argc != 3) return err(usage_error("maker-key takes exactly one folder"));
        if (auto r = vok::bip32_sec::create_maker_key_files(argv[2]); !r) return err(Error{std::move(r).error()});
        return std::string();
    }
    if (command == "request") {
        auto args = parse_request_args(argc, argv);
        if (!args) return err(std::move(args).error());
        return make_request(*args);
    }
    if (command == "catalogue") {
        if (argc != 3) return err(usage_error("catalogue takes exactly one file"));
        auto listing = vok::cmdmint::check_catalogue(argv[2]);
        if (!listing) return err(Error{std::move(listing).error()});
        return std::move(listing).value();
    }
    if (command.empty()) return err(usage_error("a subcommand is required (maker-key, request or catalogue)"));
    return err(usage_error("unknown subcommand " + std::string(command)));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        auto result = run(argc, argv);
        if (!result) {
            std::cerr << "cmdmint: " << result.error().text << '\n';
            return result.error().status;
        }
        if (auto w = vok::write_all(STDOUT_FILENO, *result); !w) {
            std::cerr << "cmdmint: cannot write the result: " << w.error() << '\n';
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "cmdmint: " << e.what() << '\n';
        return 1;
    }
}
