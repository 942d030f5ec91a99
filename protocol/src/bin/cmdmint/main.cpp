// cmdmint: the maker's side of a request. It makes the maker's secp256k1 key pair (the private
// key file and the pub.key text that cmdgate trusts), mints request URLs (a command encrypted
// for one user's RSA key, signed with the maker's key) and checks an operation catalogue.
//
//   cmdmint maker-key DIR
//   cmdmint request --maker-key FILE --user-key BODY|FILE [--scheme NAME] PLAIN
//   cmdmint catalogue FILE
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
#include "rsa_sec/rsa_maker.h"
#include "url/scheme.h"

namespace {

using vok::Bytes;
using vok::err;
using vok::Result;

constexpr std::string_view USAGE =
    "usage: cmdmint maker-key DIR\n"
    "       cmdmint request --maker-key FILE --user-key BODY|FILE [--scheme NAME] PLAIN\n"
    "       cmdmint catalogue FILE\n";

// A failure of this run: the one-line message and the exit status.
struct Error {
    std::string text;
    int status = 1;
};
Error usage_error(std::string text) { return {std::move(text), 2}; }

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
            std::optional<std::string>* slot = arg == "--maker-key"  ? &maker_key
                                               : arg == "--user-key" ? &user_key
                                               : arg == "--scheme"   ? &scheme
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
    auto user_key = vok::rsa_sec::read_user_public_key(args.user_key);
    if (!user_key) return err(Error{std::move(user_key).error()});
    auto ciphertext = vok::rsa_sec::encrypt_command(*user_key, args.plain);
    if (!ciphertext) return err(Error{std::move(ciphertext).error()});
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
