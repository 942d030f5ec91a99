// cmdmint: the maker's side of a request. It makes the maker's secp256k1 key pair (the private
// key file and the pub.key text that cmdgate trusts), mints request URLs (a command encrypted
// for one user's RSA key, or for each user of a list, signed with the maker's key) and checks
// an operation catalogue.
//
// Each subcommand's synopsis is in SUBCOMMANDS below (and `cmdmint SUBCOMMAND --help`).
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
#include "bin/cmdmint/command_check.h"
#include "bin/cmdmint/output_file.h"
#include "bin/cmdmint/passphrase.h"
#include "bin/cmdmint/pub_key_check.h"
#include "bin/cmdmint/token.h"
#include "bip32_sec/maker.h"
#include "common/file.h"
#include "common/home.h"
#include "common/result.h"
#include "request/catalogue.h"
#include "request/execution.h"
#include "request/request_url.h"
#include "rsa_sec/rsa_maker.h"
#include "url/scheme.h"

namespace {

using vok::err;
using vok::Result;
using vok::SecureString;
using vok::Unit;

// The passphrase options, the same for every subcommand that reads or writes a maker key.
#define PASSPHRASE_OPTIONS "[--passphrase-file FILE|- | --passphrase-fd N]"

// Each subcommand with its synopsis and what its options mean, for `cmdmint SUBCOMMAND --help`.
struct Subcommand {
    std::string_view name;
    std::string_view usage;
    std::string_view help;
};
constexpr Subcommand SUBCOMMANDS[] = {
    {"maker-key",
     "cmdmint maker-key " PASSPHRASE_OPTIONS " [--no-passphrase] DIR\n"
     "       cmdmint maker-key --pkcs11 URI DIR",
     "Writes a new maker key pair into DIR: maker_private.pem (encrypted with a passphrase\n"
     "asked twice on the terminal unless given) and pub.key; prints both paths and pub.key's\n"
     "fingerprint. With --pkcs11 the key pair is made in a token and only pub.key is written.\n"
     "  --passphrase-file FILE  the passphrase is FILE's first line (\"-\": standard input)\n"
     "  --passphrase-fd N       the passphrase is the first line read from descriptor N\n"
     "  --no-passphrase         write the private key unencrypted\n"
     "  --pkcs11 URI            make the key pair in the PKCS#11 token that URI names\n"},
    {"request",
     "cmdmint request --maker-key FILE|URI " PASSPHRASE_OPTIONS
     " (--user-key BODY|FILE | --user-keys LIST [--jobs N]) [--catalogue FILE] [--force] [--output FILE]"
     " [--scheme NAME] PLAIN",
     "Prints a request URL for PLAIN for one user, or NAME TAB URL for each user of LIST.\n"
     "PLAIN is checked as cmdgate reads it first: what cmdgate would refuse or do nothing for\n"
     "is not signed.\n"
     "  --maker-key FILE|URI    the maker's private key file, or a pkcs11: URI of a key in a token\n"
     "  --passphrase-file FILE  its passphrase is FILE's first line (\"-\": standard input)\n"
     "  --passphrase-fd N       its passphrase is the first line read from descriptor N\n"
     "  --user-key BODY|FILE    the user's public key body, or user_public.pem\n"
     "  --user-keys LIST        a list of NAME TAB BODY lines (\"-\": standard input)\n"
     "  --jobs N                threads for a list (default: the CPUs this process may use)\n"
     "  --catalogue FILE        the operation.yml that the users have; fix names must be in it\n"
     "  --force                 sign a command that fails the check anyway, with a warning\n"
     "  --output FILE           write the result to FILE, all or nothing, instead of standard output\n"
     "  --scheme NAME           the URL scheme (default vok)\n"},
    {"catalogue", "cmdmint catalogue [--strict] FILE",
     "Lists the fixes of an operation catalogue as cmdgate loads it, or says what cmdgate\n"
     "would refuse. Warnings: a fix name given twice, a fix with an empty command.\n"
     "  --strict                any warning fails the check (status 1)\n"},
    {"pub-key", "cmdmint pub-key --maker-key FILE " PASSPHRASE_OPTIONS,
     "Prints the pub.key text that belongs to the maker's private key FILE.\n"},
    {"check-pub-key", "cmdmint check-pub-key [--maker-key FILE " PASSPHRASE_OPTIONS "] PUBKEY",
     "Checks that PUBKEY is exactly what cmdgate reads as its pub.key (a maker key text with no\n"
     "line end, no private key) and, with --maker-key, that it belongs to that private key;\n"
     "prints its fingerprint.\n"},
};

std::string usage_text() {
    std::string text;
    for (const auto& sub : SUBCOMMANDS)
        text += std::string(text.empty() ? "usage: " : "       ") + std::string(sub.usage) + "\n";
    return text;
}

const Subcommand* find_subcommand(std::string_view name) {
    for (const auto& sub : SUBCOMMANDS)
        if (sub.name == name) return &sub;
    return nullptr;
}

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

// Where the passphrase comes from when it is not asked on the terminal.
struct PassphraseOption {
    const std::string* file = nullptr;
    std::optional<int> fd;
    bool given() const { return file || fd; }
};

Result<PassphraseOption, Error> passphrase_option(const Options& options) {
    PassphraseOption source;
    source.file = options.get("--passphrase-file");
    if (const std::string* fd_text = options.get("--passphrase-fd")) {
        if (source.file) return err(usage_error("--passphrase-file and --passphrase-fd exclude each other"));
        int fd = -1;
        const auto [end, ec] = std::from_chars(fd_text->data(), fd_text->data() + fd_text->size(), fd);
        if (ec != std::errc() || end != fd_text->data() + fd_text->size() || fd < 0)
            return err(usage_error("--passphrase-fd takes a file descriptor number"));
        source.fd = fd;
    }
    return source;
}

Result<SecureString, vok::cmdmint::PassphraseFault> get_passphrase(const PassphraseOption& source,
                                                                   const std::string& prompt, bool confirm) {
    if (source.file) return vok::cmdmint::read_passphrase_file(*source.file);
    if (source.fd) return vok::cmdmint::read_passphrase_fd(*source.fd);
    return vok::cmdmint::ask_passphrase(prompt, confirm);
}

// Reads the maker's private key, asking for its passphrase only when it is encrypted.
Result<Unit, Error> read_maker_key(const std::string& path, const PassphraseOption& source,
                                   vok::bip32_sec::MakerSecret& key) {
    std::optional<SecureString> given;  // a passphrase from a file or descriptor, for a second try
    const vok::bip32_sec::PassphraseSource passphrase = [&]() -> Result<SecureString, std::string> {
        auto got = get_passphrase(source, "Passphrase for " + path + ": ", false);
        if (!got) {
            if (got.error().kind == vok::cmdmint::PassphraseFault::Kind::NoTerminal)
                return err(path + " is encrypted and there is " + got.error().text + ": give --passphrase-file FILE");
            return err(std::move(got).error().text);
        }
        if (source.given()) given.emplace(got->view());
        return std::move(got).value();
    };
    auto r = vok::bip32_sec::read_maker_private_key(path, key, passphrase);
    if (r) return Unit{};
    // cmdmint before January 2027 dropped a CR before the LF of a passphrase file, and the keys it
    // wrote were encrypted without it; those keys keep opening, with a word that they did.
    if (given && given->size() > 1 && given->view().back() == '\r' && r.error() == "wrong passphrase for " + path) {
        const SecureString without_cr(given->view().substr(0, given->size() - 1));
        given.reset();
        const vok::bip32_sec::PassphraseSource older = [&]() -> Result<SecureString, std::string> {
            return SecureString(without_cr.view());
        };
        if (vok::bip32_sec::read_maker_private_key(path, key, older)) {
            (void)vok::write_all(STDERR_FILENO,
                                 "cmdmint: warning: " + path +
                                     " was opened with the passphrase's final CR dropped, as cmdmint before January "
                                     "2027 read passphrase files; keys made now keep the CR, as OpenSSL does\n");
            return Unit{};
        }
    }
    return err(Error{std::move(r).error()});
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
    if (options.get("--passphrase-file") || options.get("--passphrase-fd") || options.has_flag("--no-passphrase"))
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
    auto text = vok::read_file(public_path);
    if (!text) return err(Error{std::move(text).error()});
    return Done{"pub.key: " + public_path + "\nfingerprint: " + vok::cmdmint::pub_key_fingerprint(text->view()) + "\n",
                "", 0};
}

Result<Done, Error> make_maker_key(int argc, char** argv) {
    auto options = parse_options(argc, argv, {"--passphrase-file", "--passphrase-fd", "--pkcs11"}, {"--no-passphrase"});
    if (!options) return err(std::move(options).error());
    if (options->operands.size() != 1) return err(usage_error("maker-key takes exactly one folder"));
    const std::string& dir = options->operands.front();
    if (const std::string* uri = options->get("--pkcs11")) return make_token_key(*options, *uri, dir);
    auto source = passphrase_option(*options);
    if (!source) return err(std::move(source).error());
    const bool plain = options->has_flag("--no-passphrase");
    if (plain && source->given()) return err(usage_error("a passphrase option and --no-passphrase exclude each other"));
    const std::string private_path = vok::join_path(dir, vok::bip32_sec::MAKER_PRIVATE_KEY_FILE);
    const std::string public_path = vok::join_path(dir, vok::bip32_sec::MAKER_KEY_FILE);
    Done done;
    if (plain) {
        if (auto r = vok::bip32_sec::create_maker_key_files(dir); !r) return err(Error{std::move(r).error()});
        done.warnings = "cmdmint: warning: " + private_path +
                        " is not encrypted; whoever reads it can sign requests for every user\n";
    } else {
        // Nothing is asked before the folder is known to take a new key.
        struct stat st {};
        if (::lstat(private_path.c_str(), &st) == 0) return err(Error{private_path + " already exists"});
        auto passphrase = get_passphrase(*source, "Passphrase for " + private_path + ": ", true);
        if (!passphrase)
            return err(passphrase_error(std::move(passphrase).error(),
                                        "give --passphrase-file FILE, or --no-passphrase for an unencrypted key"));
        if (auto r = vok::bip32_sec::create_maker_key_files(dir, &*passphrase); !r)
            return err(Error{std::move(r).error()});
    }
    auto written = vok::read_file(public_path);
    if (!written) return err(Error{std::move(written).error()});
    done.out = "private key: " + private_path + (plain ? " (not encrypted)\n" : " (encrypted)\n") +
               "pub.key: " + public_path + "\nfingerprint: " + vok::cmdmint::pub_key_fingerprint(written->view()) +
               "\n";
    return done;
}

Result<unsigned, Error> parse_jobs(const std::string& text) {
    unsigned jobs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (ec != std::errc() || end != text.data() + text.size() || jobs == 0 || jobs > MAX_JOBS)
        return err(usage_error("--jobs takes a whole number from 1 to " + std::to_string(MAX_JOBS)));
    return jobs;
}

// The plain command held to what cmdgate would do with it; a fault ends the run before the
// maker key is read, unless `force` signs anyway (with the fault as a warning).
Result<std::string, Error> check_command(const std::string& plain, const std::string* catalogue_path, bool force) {
    // Too long for every user key: said once here, rather than once for each user of a list.
    constexpr std::size_t LONGEST = vok::rsa_sec::MAX_USER_KEY_BITS / 8 - vok::rsa_sec::OAEP_OVERHEAD;
    if (plain.size() > LONGEST)
        return err(Error{"the command is " + std::to_string(plain.size()) + " bytes; no user key takes more than " +
                         std::to_string(LONGEST) + " (a 1024-bit key takes 62)"});
    std::optional<vok::request::DB> db;
    if (catalogue_path) {
        auto loaded = vok::request::load_catalogue(*catalogue_path);
        if (!loaded) return err(Error{std::move(loaded).error().text});
        db = std::move(loaded).value();
    }
    const auto check = vok::request::check_plain_command(plain, db ? &*db : nullptr);
    auto fault = vok::cmdmint::command_fault(check, catalogue_path ? *catalogue_path : std::string());
    if (!fault) return std::string();
    if (!force) return err(Error{"not signed: " + *fault + " (--force signs it anyway)"});
    return "cmdmint: warning: " + *fault + "; signed anyway (--force)\n";
}

Result<Done, Error> make_request(int argc, char** argv) {
    auto options = parse_options(argc, argv,
                                 {"--maker-key", "--user-key", "--user-keys", "--jobs", "--scheme", "--passphrase-file",
                                  "--passphrase-fd", "--catalogue", "--output"},
                                 {"--force"});
    if (!options) return err(std::move(options).error());
    const std::string* maker_key = options->get("--maker-key");
    const std::string* user_key = options->get("--user-key");
    const std::string* user_keys = options->get("--user-keys");
    const std::string* jobs_text = options->get("--jobs");
    const std::string* scheme = options->get("--scheme");
    const std::string* catalogue = options->get("--catalogue");
    const std::string* output = options->get("--output");
    auto source = passphrase_option(*options);
    if (!source) return err(std::move(source).error());
    if (!maker_key) return err(usage_error("--maker-key FILE|URI is required"));
    if (user_key && user_keys) return err(usage_error("--user-key and --user-keys exclude each other"));
    if (!user_key && !user_keys) return err(usage_error("--user-key BODY|FILE or --user-keys LIST is required"));
    if (jobs_text && !user_keys) return err(usage_error("--jobs goes with --user-keys"));
    if (user_keys && *user_keys == "-" && ((source->file && *source->file == "-") || source->fd == STDIN_FILENO))
        return err(usage_error("the list and the passphrase cannot both come from standard input"));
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
    auto forced = check_command(plain, catalogue, options->has_flag("--force"));
    if (!forced) return err(std::move(forced).error());
    Done done;
    done.warnings = std::move(forced).value();
    if (!done.warnings.empty()) (void)vok::write_all(STDERR_FILENO, done.warnings);
    done.warnings.clear();

    vok::bip32_sec::MakerSecret key;
    auto signing = vok::bip32_sec::make_signing_context();
    if (!signing) return err(Error{std::move(signing).error()});
    std::unique_ptr<vok::bip32_sec::Signer> signer;
    if (vok::cmdmint::is_token_uri(*maker_key)) {
        if (source->given())
            return err(usage_error(std::string(source->file ? "--passphrase-file" : "--passphrase-fd") +
                                   " goes with a key file, not a token"));
        auto opened = vok::cmdmint::open_token_key(*maker_key, pin_prompt());
        if (!opened) return err(Error{std::move(opened).error()});
        signer = std::move(opened).value();
    } else {
        if (auto r = read_maker_key(*maker_key, *source, key); !r) return err(std::move(r).error());
        signer = std::make_unique<vok::bip32_sec::SecretSigner>(signing->get(), key);
    }

    std::optional<vok::cmdmint::OutputFile> file;
    if (output) {
        auto made = vok::cmdmint::OutputFile::create(*output);
        if (!made) return err(Error{std::move(made).error()});
        file.emplace(std::move(made).value());
    }
    const int out_fd = file ? file->fd() : STDOUT_FILENO;

    if (user_keys) {
        const vok::cmdmint::BatchRequest batch{*user_keys, request_scheme, plain, jobs, ::isatty(STDERR_FILENO) == 1};
        auto outcome = vok::cmdmint::mint_for_list(batch, *signer, out_fd, STDERR_FILENO);
        if (!outcome) return err(Error{std::move(outcome).error()});
        done.status = outcome->bad_lines > 0 ? 1 : 0;
    } else {
        auto one_key = vok::rsa_sec::read_user_public_key(*user_key);
        if (!one_key) return err(Error{std::move(one_key).error()});
        auto ciphertext = vok::rsa_sec::encrypt_command(*one_key, plain);
        if (!ciphertext) return err(Error{std::move(ciphertext).error()});
        auto certificate = signer->sign(*ciphertext);
        if (!certificate) return err(Error{std::move(certificate).error()});
        done.out = vok::request::compose_request_url(request_scheme, *certificate, *ciphertext) + "\n";
        if (file) {
            if (auto w = vok::write_all(out_fd, done.out); !w)
                return err(Error{"cannot write " + *output + ": " + w.error()});
            done.out.clear();
        }
    }
    if (file && done.status == 0)
        if (auto c = file->commit(); !c) return err(Error{std::move(c).error()});
    return done;
}

Result<Done, Error> check_catalogue_file(int argc, char** argv) {
    auto options = parse_options(argc, argv, {}, {"--strict"});
    if (!options) return err(std::move(options).error());
    if (options->operands.size() != 1) return err(usage_error("catalogue takes exactly one file"));
    const std::string& path = options->operands.front();
    auto checked = vok::cmdmint::check_catalogue(path);
    if (!checked) return err(Error{std::move(checked).error()});
    if (options->has_flag("--strict") && checked->warning_count > 0) {
        (void)vok::write_all(STDERR_FILENO, checked->warnings);
        return err(Error{path + ": " + std::to_string(checked->warning_count) +
                         (checked->warning_count == 1 ? " warning" : " warnings") + ", and --strict takes none"});
    }
    return Done{std::move(checked->listing), std::move(checked->warnings), 0};
}

Result<Done, Error> print_pub_key(int argc, char** argv) {
    auto options = parse_options(argc, argv, {"--maker-key", "--passphrase-file", "--passphrase-fd"}, {});
    if (!options) return err(std::move(options).error());
    const std::string* maker_key = options->get("--maker-key");
    if (!maker_key) return err(usage_error("--maker-key FILE is required"));
    if (!options->operands.empty()) return err(usage_error("pub-key takes no operand"));
    auto source = passphrase_option(*options);
    if (!source) return err(std::move(source).error());
    vok::bip32_sec::MakerSecret key;
    if (auto r = read_maker_key(*maker_key, *source, key); !r) return err(std::move(r).error());
    auto text = vok::bip32_sec::maker_key_text_of(key);
    if (!text) return err(Error{std::move(text).error()});
    // As pub.key holds it, with a line end only for a terminal: `> pub.key` makes the file.
    return Done{*text + (::isatty(STDOUT_FILENO) == 1 ? "\n" : ""), "", 0};
}

Result<Done, Error> check_pub_key(int argc, char** argv) {
    auto options = parse_options(argc, argv, {"--maker-key", "--passphrase-file", "--passphrase-fd"}, {});
    if (!options) return err(std::move(options).error());
    if (options->operands.size() != 1) return err(usage_error("check-pub-key takes exactly one pub.key"));
    const std::string& path = options->operands.front();
    auto source = passphrase_option(*options);
    if (!source) return err(std::move(source).error());
    const std::string* maker_key = options->get("--maker-key");
    if (source->given() && !maker_key) return err(usage_error("a passphrase option goes with --maker-key"));
    auto text = vok::read_file(path);
    if (!text) return err(Error{std::move(text).error()});
    auto key = vok::cmdmint::check_pub_key_text(text->view());
    if (!key) return err(Error{path + " " + key.error()});
    Done done{path + ": a maker key, fingerprint " + vok::cmdmint::pub_key_fingerprint(text->view()) + "\n", "", 0};
    if (!maker_key) return done;
    vok::bip32_sec::MakerSecret secret;
    if (auto r = read_maker_key(*maker_key, *source, secret); !r) return err(std::move(r).error());
    auto own = vok::bip32_sec::maker_public_key(secret);
    if (!own) return err(Error{std::move(own).error()});
    if (own->point != key->point)
        return err(Error{path + " does not belong to " + *maker_key + ": cmdgate would refuse every request it signs"});
    done.out += path + ": belongs to " + *maker_key + "\n";
    return done;
}

bool asks_help(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

Result<Done, Error> run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") return Done{usage_text(), "", 0};
    if (command.empty())
        return err(usage_error("a subcommand is required (maker-key, request, catalogue, pub-key or check-pub-key)"));
    const Subcommand* sub = find_subcommand(command);
    if (!sub) return err(usage_error("unknown subcommand " + std::string(command)));
    if (asks_help(argc, argv))
        return Done{"usage: " + std::string(sub->usage) + "\n\n" + std::string(sub->help), "", 0};
    if (command == "maker-key") return make_maker_key(argc, argv);
    if (command == "request") return make_request(argc, argv);
    if (command == "catalogue") return check_catalogue_file(argc, argv);
    if (command == "pub-key") return print_pub_key(argc, argv);
    return check_pub_key(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    // glibc raises its mmap threshold to the size of each large block freed, so after scrypt's
    // 16 MiB the list run's buffers would come from the heap and stay there; a fixed threshold
    // (glibc's default) gives them back, encrypted maker key or not.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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
