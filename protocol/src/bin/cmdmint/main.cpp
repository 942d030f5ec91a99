// cmdmint: the maker's side of a request. It makes the maker's secp256k1 key pair (the private
// key file and the pub.key text that cmdgate trusts), mints request URLs (a command encrypted
// for one user's RSA key, or for each user of a list, signed with the maker's key) and checks
// an operation catalogue.
//
//   cmdmint maker-key [--passphrase-file FILE | --no-passphrase] DIR
//   cmdmint maker-key --pkcs11 URI DIR
//   cmdmint request --maker-key FILE|URI [--passphrase-file FILE] --user-key BODY|FILE [--scheme NAME] PLAIN
//   cmdmint request --maker-key FILE|URI [--passphrase-file FILE] --user-keys LIST [--jobs N] [--scheme NAME] PLAIN
//   cmdmint catalogue FILE
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/cmdmint/batch.h"
#include "bin/cmdmint/catalogue_check.h"
#include "bin/cmdmint/passphrase.h"
#include "bin/cmdmint/token.h"
#include "bip32_sec/maker.h"
#include "common/file.h"
#include "common/home.h"
#include "common/result.h"
#include "request/request_url.h"
#include "rsa_sec/rsa_maker.h"
#include "url/scheme.h"

namespace {

using vok::err;
using vok::Result;
using vok::SecureString;

constexpr std::string_view USAGE =
    "usage: cmdmint maker-key [--passphrase-file FILE | --no-passphrase] DIR\n"
    "       cmdmint maker-key --pkcs11 URI DIR\n"
    "       cmdmint request --maker-key FILE [--passphrase-file FILE] --user-key BODY|FILE [--scheme NAME] PLAIN\n"
    "       cmdmint request --maker-key FILE [--passphrase-file FILE] --user-keys LIST [--jobs N] [--scheme NAME]"
    " PLAIN\n"
    "       cmdmint catalogue FILE\n";

// The most threads --jobs may ask for; far beyond any machine's useful count.
constexpr unsigned MAX_JOBS = 1024;

// A failure of this run: the one-line message and the exit status.
struct Error {
    std::string text;
    int status = 1;
};
Error usage_error(std::string text) { return {std::move(text), 2}; }

// What a run leaves behind: its standard output, its warnings for standard error, and its
// status (1 when a list had bad lines, which were reported as they were found).
struct Done {
    std::string out;
    std::string warnings;
    int status = 0;
};

// The options of a subcommand, each given at most once, and its operands.
struct Options {
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> flags;
    std::vector<std::string> operands;

    const std::string* get(std::string_view name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
    bool has_flag(std::string_view name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

Result<Options, Error> parse_options(int argc, char** argv, const std::vector<std::string_view>& with_value,
                                     const std::vector<std::string_view>& flags) {
    Options options;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            options.operands.emplace_back(arg);
            continue;
        }
        const std::string name(arg);
        if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            if (options.has_flag(arg)) return err(usage_error(name + " given twice"));
            options.flags.push_back(name);
            continue;
        }
        if (std::find(with_value.begin(), with_value.end(), arg) == with_value.end())
            return err(usage_error("unknown option " + name));
        if (i + 1 >= argc) return err(usage_error(name + " needs a value"));
        if (!options.values.emplace(name, argv[++i]).second) return err(usage_error(name + " given twice"));
    }
    return options;
}

Error passphrase_error(vok::cmdmint::PassphraseFault fault, std::string_view no_terminal_hint) {
    if (fault.kind == vok::cmdmint::PassphraseFault::Kind::NoTerminal)
        return Error{fault.text + ": " + std::string(no_terminal_hint)};
    return Error{std::move(fault.text)};
}

// The PIN of a token, asked as the passphrase is when the URI gives none.
vok::cmdmint::PinPrompt pin_prompt() {
    return [](std::string_view token) -> Result<SecureString, std::string> {
        auto pin = vok::cmdmint::ask_passphrase("PIN for token " + std::string(token) + ": ", false);
        if (!pin) {
            if (pin.error().kind == vok::cmdmint::PassphraseFault::Kind::NoTerminal)
                return err("the token " + std::string(token) +
                           " needs a PIN and there is no terminal to ask on: give pin-source or pin-value in the URI");
            return err(std::move(pin).error().text);
        }
        return std::move(pin).value();
    };
}

// maker-key --pkcs11: the key made on the token, its pub.key written here.
Result<Done, Error> make_token_key(const Options& options, const std::string& uri, const std::string& dir) {
    if (options.get("--passphrase-file") || options.has_flag("--no-passphrase"))
        return err(usage_error("--pkcs11 takes no passphrase; the token's PIN goes in the URI or is asked"));
    if (!vok::cmdmint::is_token_uri(uri)) return err(usage_error("--pkcs11 takes a pkcs11: URI"));
    // Nothing is made on the token before the folder is known to take a new pub.key.
    const std::string public_path = vok::join_path(dir, vok::bip32_sec::MAKER_KEY_FILE);
    struct stat st {};
    if (::lstat(public_path.c_str(), &st) == 0) return err(Error{public_path + " already exists"});
    auto key = vok::cmdmint::create_token_key(uri, pin_prompt());
    if (!key) return err(Error{std::move(key).error()});
    auto written = vok::bip32_sec::write_maker_key_file(dir, *key);
    if (!written) return err(Error{std::move(written).error()});
    return Done{};
}

Result<Done, Error> make_maker_key(int argc, char** argv) {
    auto options = parse_options(argc, argv, {"--passphrase-file", "--pkcs11"}, {"--no-passphrase"});
    if (!options) return err(std::move(options).error());
    if (options->operands.size() != 1) return err(usage_error("maker-key takes exactly one folder"));
    const std::string& dir = options->operands.front();
    if (const std::string* uri = options->get("--pkcs11")) return make_token_key(*options, *uri, dir);
    const std::string* passphrase_file = options->get("--passphrase-file");
    const bool plain = options->has_flag("--no-passphrase");
    if (plain && passphrase_file) return err(usage_error("--passphrase-file and --no-passphrase exclude each other"));
    const std::string private_path = vok::join_path(dir, vok::bip32_sec::MAKER_PRIVATE_KEY_FILE);
    Done done;
    if (plain) {
        if (auto r = vok::bip32_sec::create_maker_key_files(dir); !r) return err(Error{std::move(r).error()});
        done.warnings = "cmdmint: warning: " + private_path +
                        " is not encrypted; whoever reads it can sign requests for every user\n";
        return done;
    }
    // Nothing is asked before the folder is known to take a new key.
    struct stat st {};
    if (::lstat(private_path.c_str(), &st) == 0) return err(Error{private_path + " already exists"});
    auto passphrase = passphrase_file ? vok::cmdmint::read_passphrase_file(*passphrase_file)
                                      : vok::cmdmint::ask_passphrase("Passphrase for " + private_path + ": ", true);
    if (!passphrase)
        return err(passphrase_error(std::move(passphrase).error(),
                                    "give --passphrase-file FILE, or --no-passphrase for an unencrypted key"));
    if (auto r = vok::bip32_sec::create_maker_key_files(dir, &*passphrase); !r) return err(Error{std::move(r).error()});
    return done;
}

Result<unsigned, Error> parse_jobs(const std::string& text) {
    unsigned jobs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (ec != std::errc() || end != text.data() + text.size() || jobs == 0 || jobs > MAX_JOBS)
        return err(usage_error("--jobs takes a whole number from 1 to " + std::to_string(MAX_JOBS)));
    return jobs;
}

Result<Done, Error> make_request(int argc, char** argv) {
    auto options = parse_options(
        argc, argv, {"--maker-key", "--user-key", "--user-keys", "--jobs", "--scheme", "--passphrase-file"}, {});
    if (!options) return err(std::move(options).error());
    const std::string* maker_key = options->get("--maker-key");
    const std::string* user_key = options->get("--user-key");
    const std::string* user_keys = options->get("--user-keys");
    const std::string* jobs_text = options->get("--jobs");
    const std::string* scheme = options->get("--scheme");
    const std::string* passphrase_file = options->get("--passphrase-file");
    if (!maker_key) return err(usage_error("--maker-key FILE is required"));
    if (user_key && user_keys) return err(usage_error("--user-key and --user-keys exclude each other"));
    if (!user_key && !user_keys) return err(usage_error("--user-key BODY|FILE or --user-keys LIST is required"));
    if (jobs_text && !user_keys) return err(usage_error("--jobs goes with --user-keys"));
    if (options->operands.empty()) return err(usage_error("the plain command is required"));
    if (options->operands.size() > 1) return err(usage_error("more than one command given"));
    if (scheme && !vok::url::is_scheme_name(*scheme))
        return err(usage_error("\"" + *scheme + "\" is not a URL scheme name"));
    unsigned jobs = vok::cmdmint::available_cpus();
    if (jobs_text) {
        auto parsed = parse_jobs(*jobs_text);
        if (!parsed) return err(std::move(parsed).error());
        jobs = *parsed;
    }
    const std::string request_scheme = scheme ? *scheme : std::string(vok::request::REQUEST_SCHEME);
    const std::string& plain = options->operands.front();

    // The passphrase is read only for an encrypted key, and only once.
    const vok::bip32_sec::PassphraseSource passphrase = [&]() -> Result<SecureString, std::string> {
        auto got = passphrase_file ? vok::cmdmint::read_passphrase_file(*passphrase_file)
                                   : vok::cmdmint::ask_passphrase("Passphrase for " + *maker_key + ": ", false);
        if (!got) {
            if (got.error().kind == vok::cmdmint::PassphraseFault::Kind::NoTerminal)
                return err(*maker_key + " is encrypted and there is " + got.error().text +
                           ": give --passphrase-file FILE");
            return err(std::move(got).error().text);
        }
        return std::move(got).value();
    };
    vok::bip32_sec::MakerSecret key;
    auto signing = vok::bip32_sec::make_signing_context();
    if (!signing) return err(Error{std::move(signing).error()});
    std::unique_ptr<vok::bip32_sec::Signer> signer;
    if (vok::cmdmint::is_token_uri(*maker_key)) {
        if (passphrase_file) return err(usage_error("--passphrase-file goes with a key file, not a token"));
        auto opened = vok::cmdmint::open_token_key(*maker_key, pin_prompt());
        if (!opened) return err(Error{std::move(opened).error()});
        signer = std::move(opened).value();
    } else {
        if (auto r = vok::bip32_sec::read_maker_private_key(*maker_key, key, passphrase); !r)
            return err(Error{std::move(r).error()});
        signer = std::make_unique<vok::bip32_sec::SecretSigner>(signing->get(), key);
    }

    if (user_keys) {
        const vok::cmdmint::BatchRequest batch{*user_keys, request_scheme, plain, jobs, ::isatty(STDERR_FILENO) == 1};
        auto outcome = vok::cmdmint::mint_for_list(batch, *signer, STDOUT_FILENO, STDERR_FILENO);
        if (!outcome) return err(Error{std::move(outcome).error()});
        Done done;
        done.status = outcome->bad_lines > 0 ? 1 : 0;
        return done;
    }
    auto one_key = vok::rsa_sec::read_user_public_key(*user_key);
    if (!one_key) return err(Error{std::move(one_key).error()});
    auto ciphertext = vok::rsa_sec::encrypt_command(*one_key, plain);
    if (!ciphertext) return err(Error{std::move(ciphertext).error()});
    auto certificate = signer->sign(*ciphertext);
    if (!certificate) return err(Error{std::move(certificate).error()});
    return Done{vok::request::compose_request_url(request_scheme, *certificate, *ciphertext) + "\n", "", 0};
}

Result<Done, Error> run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") return Done{std::string(USAGE), "", 0};
    if (command == "maker-key") return make_maker_key(argc, argv);
    if (command == "request") return make_request(argc, argv);
    if (command == "catalogue") {
        if (argc != 3) return err(usage_error("catalogue takes exactly one file"));
        auto checked = vok::cmdmint::check_catalogue(argv[2]);
        if (!checked) return err(Error{std::move(checked).error()});
        return Done{std::move(checked->listing), std::move(checked->warnings), 0};
    }
    if (command.empty()) return err(usage_error("a subcommand is required (maker-key, request or catalogue)"));
    return err(usage_error("unknown subcommand " + std::string(command)));
}

}  // namespace

int main(int argc, char** argv) {
    // glibc raises its mmap threshold to the size of each large block freed, so after scrypt's
    // 16 MiB the list run's buffers would come from the heap and stay there; a fixed threshold
    // (glibc's default) gives them back, encrypted maker key or not.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    try {
        auto result = run(argc, argv);
        if (!result) {
            std::cerr << "cmdmint: " << result.error().text << '\n';
            return result.error().status;
        }
        (void)vok::write_all(STDERR_FILENO, result->warnings);
        if (auto w = vok::write_all(STDOUT_FILENO, result->out); !w) {
            std::cerr << "cmdmint: cannot write the result: " << w.error() << '\n';
            return 1;
        }
        return result->status;
    } catch (const std::exception& e) {
        std::cerr << "cmdmint: " << e.what() << '\n';
        return 1;
    }
}
