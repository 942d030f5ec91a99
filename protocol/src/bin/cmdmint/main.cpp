// cmdmint: the maker's side of a request. It makes the maker's secp256k1 key pair (the private
// key file and the pub.key text that cmdgate trusts) and mints request URLs: a command
// encrypted for one user's RSA key, signed with the maker's key.
//
//   cmdmint maker-key DIR
//   cmdmint request --maker-key FILE --user-key BODY|FILE [--scheme NAME] PLAIN
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <secp256k1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "common/base64.h"
#include "common/file.h"
#include "common/home.h"
#include "common/owned.h"
#include "common/pem.h"
#include "common/result.h"
#include "common/secure.h"
#include "rsa_sec/rsa_maker.h"

namespace {

using vok::Bytes;
using vok::err;
using vok::Result;
using vok::Unit;

constexpr std::string_view USAGE =
    "usage: cmdmint maker-key DIR\n"
    "       cmdmint request --maker-key FILE --user-key BODY|FILE [--scheme NAME] PLAIN\n";
constexpr std::string_view PRIVATE_KEY_FILE = "maker_private.pem";
constexpr std::string_view PUBLIC_KEY_FILE = "pub.key";

// A failure of this run: the one-line message and the exit status.
struct Error {
    std::string text;
    int status = 1;
};
Error usage_error(std::string text) { return {std::move(text), 2}; }

using Pkey = vok::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = vok::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Secp256k1Context = vok::Owned<secp256k1_context, secp256k1_context_destroy>;

// The maker's 32-byte private scalar, zeroed when it goes out of scope.
struct SecretKey {
    std::array<std::uint8_t, 32> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { vok::wipe(bytes.data(), bytes.size()); }
};

// A std::string holding secret text, zeroed when it goes out of scope.
struct SecretText {
    std::string text;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    explicit SecretText(std::string t) : text(std::move(t)) {}
    ~SecretText() { vok::wipe(text.data(), text.size()); }
};

// A signing context with its blinding randomised, as libsecp256k1 recommends for secret keys.
Result<Secp256k1Context, Error> signing_context() {
    Secp256k1Context ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    if (!ctx) return err(Error{"cannot create a secp256k1 context"});
    std::array<std::uint8_t, 32> seed{};
    const bool seeded = RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) == 1 &&
                        secp256k1_context_randomize(ctx.get(), seed.data()) == 1;
    vok::wipe(seed.data(), seed.size());
    if (!seeded) return err(Error{"cannot randomise the secp256k1 context"});
    return ctx;
}

Result<Bytes, Error> compressed_public_key(const secp256k1_context* ctx, const SecretKey& key) {
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(ctx, &point, key.bytes.data()) != 1)
        return err(Error{"cannot derive the maker public key"});
    Bytes out(33);
    std::size_t len = out.size();
    if (secp256k1_ec_pubkey_serialize(ctx, out.data(), &len, &point, SECP256K1_EC_COMPRESSED) != 1 || len != 33)
        return err(Error{"cannot serialise the maker public key"});
    return out;
}

// ---- maker-key -------------------------------------------------------------------------------

// PKCS#8 PrivateKeyInfo DER of the EC secp256k1 key, built by OpenSSL so that OpenSSL tools
// read the file as they read their own.
Result<vok::SecureBytes, Error> encode_private_key(const SecretKey& key, const Bytes& public_key) {
    // OSSL_PARAM integers are in native byte order; this copy is the only one made here.
    std::array<std::uint8_t, 32> scalar{};
    for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = key.bytes[scalar.size() - 1 - i];
    char group[] = "secp256k1";
    Bytes point = public_key;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar.data(), scalar.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* pkey = nullptr;
    OSSL_ENCODER_CTX* encoder = nullptr;
    unsigned char* der = nullptr;
    std::size_t der_len = 0;

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) == 1 &&
              (encoder = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr)) !=
                  nullptr &&
              OSSL_ENCODER_to_data(encoder, &der, &der_len) == 1;
    vok::wipe(scalar.data(), scalar.size());

    vok::SecureBytes out;
    if (ok) out.assign(der, der + der_len);
    if (der) OPENSSL_clear_free(der, der_len);
    OSSL_ENCODER_CTX_free(encoder);
    EVP_PKEY_free(pkey);
    if (!ok) return err(Error{"cannot encode the maker private key"});
    return out;
}

// The 111-character xpub text: version, depth 0, zero fingerprint and child number, a random
// chain code, the compressed public key.
Result<std::string, Error> extended_public_key_text(const Bytes& public_key) {
    Bytes payload;
    payload.reserve(vok::bip32_sec::EXTENDED_KEY_SIZE);
    payload.insert(payload.end(), vok::bip32_sec::XPUB_VERSION.begin(), vok::bip32_sec::XPUB_VERSION.end());
    payload.insert(payload.end(), 1 + 4 + 4, 0);  // depth, parent fingerprint, child number
    std::array<std::uint8_t, 32> chain_code{};
    if (RAND_bytes(chain_code.data(), static_cast<int>(chain_code.size())) != 1)
        return err(Error{"cannot draw a random chain code"});
    payload.insert(payload.end(), chain_code.begin(), chain_code.end());
    payload.insert(payload.end(), public_key.begin(), public_key.end());
    std::string text = vok::bip32_sec::base58check_encode(payload);
    if (text.empty()) return err(Error{"cannot encode the extended public key"});
    return text;
}

// Creates `path` (it must not exist yet) with `mode` and writes `data` to it whole.
Result<Unit, Error> write_new_file(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err(Error{"cannot create " + path + ": " + std::strerror(errno)});
    auto written = vok::write_all(fd, data);
    if (written && ::close(fd) != 0) return err(Error{"cannot write " + path + ": " + std::strerror(errno)});
    if (!written) {
        ::close(fd);
        return err(Error{"cannot write " + path + ": " + written.error()});
    }
    return Unit{};
}

Result<Unit, Error> make_maker_key(const std::string& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return err(Error{"cannot use " + dir + ": " + std::strerror(errno)});
        if (::mkdir(dir.c_str(), 0755) != 0)
            return err(Error{"cannot create " + dir + ": " + std::strerror(errno)});
    } else if (!S_ISDIR(st.st_mode)) {
        return err(Error{dir + " is not a folder"});
    }
    const std::string private_path = vok::join_path(dir, PRIVATE_KEY_FILE);
    const std::string public_path = vok::join_path(dir, PUBLIC_KEY_FILE);
    // A maker key is never overwritten: losing it orphans every installed pub.key.
    for (const auto& path : {private_path, public_path})
        if (::lstat(path.c_str(), &st) == 0) return err(Error{path + " already exists"});

    auto ctx = signing_context();
    if (!ctx) return err(std::move(ctx).error());
    SecretKey key;
    do {
        if (RAND_priv_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
            return err(Error{"cannot draw a random private key"});
    } while (secp256k1_ec_seckey_verify(ctx->get(), key.bytes.data()) != 1);

    auto public_key = compressed_public_key(ctx->get(), key);
    if (!public_key) return err(std::move(public_key).error());
    auto der = encode_private_key(key, *public_key);
    if (!der) return err(std::move(der).error());
    const SecretText pem(vok::pem_encode("PRIVATE KEY", *der));
    auto xpub = extended_public_key_text(*public_key);
    if (!xpub) return err(std::move(xpub).error());

    if (auto w = write_new_file(private_path, pem.text, 0600); !w) {
        ::unlink(private_path.c_str());
        return w;
    }
    if (auto w = write_new_file(public_path, *xpub, 0644); !w) {
        ::unlink(public_path.c_str());
        ::unlink(private_path.c_str());
        return w;
    }
    return Unit{};
}

// ---- request ---------------------------------------------------------------------------------

// The maker's private scalar from a PEM file of an EC secp256k1 private key (PKCS#8 or SEC 1).
Result<Unit, Error> read_maker_private_key(const std::string& path, SecretKey& key) {
    auto raw = vok::read_text_file(path);
    if (!raw) return err(Error{"cannot read the maker key: " + raw.error()});
    const SecretText body(vok::join_pem_body(raw->view()));
    auto decoded = vok::base64_decode(body.text, vok::Base64Alphabet::Standard);
    if (!decoded) return err(Error{path + " is not a PEM private key: " + decoded.error()});
    const vok::SecureBytes der(decoded->begin(), decoded->end());
    vok::wipe(decoded->data(), decoded->size());

    const unsigned char* p = der.data();
    Pkey pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!pkey) return err(Error{path + " is not a private key"});
    char group[64] = {};
    std::size_t group_len = 0;
    if (!EVP_PKEY_is_a(pkey.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
        std::string_view(group, group_len) != "secp256k1")
        return err(Error{path + " is not a secp256k1 private key"});
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
        return err(Error{path + " holds no private scalar"});
    const bool fits = BN_bn2binpad(priv, key.bytes.data(), static_cast<int>(key.bytes.size())) == 32;
    BN_clear_free(priv);
    if (!fits || secp256k1_ec_seckey_verify(secp256k1_context_static, key.bytes.data()) != 1)
        return err(Error{path + " holds an invalid secp256k1 private key"});
    return Unit{};
}

// r then s of an ECDSA signature over SHA-256(message), s in the lower half (s < floor(n/2)).
Result<Bytes, Error> sign_certificate(const SecretKey& key, std::span<const std::uint8_t> message) {
    // floor(n/2) big-endian: libsecp256k1 normalises s to s <= floor(n/2), but the verifier
    // refuses s = floor(n/2) too, so such a signature (never seen in practice) is redone.
    constexpr std::array<std::uint8_t, 32> half_order = {
        0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};
    std::array<std::uint8_t, 32> digest{};
    unsigned int digest_len = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1)
        return err(Error{"SHA-256 failed"});
    auto ctx = signing_context();
    if (!ctx) return err(std::move(ctx).error());
    Bytes out(64);
    std::array<std::uint8_t, 32> extra{};  // RFC 6979 extra data, counted up on a retry
    for (;;) {
        secp256k1_ecdsa_signature signature;
        if (secp256k1_ecdsa_sign(ctx->get(), &signature, digest.data(), key.bytes.data(), nullptr,
                                 extra[31] == 0 ? nullptr : extra.data()) != 1 ||
            secp256k1_ecdsa_signature_serialize_compact(ctx->get(), out.data(), &signature) != 1)
            return err(Error{"secp256k1 signing failed"});
        if (!std::equal(half_order.begin(), half_order.end(), out.begin() + 32)) return out;
        if (++extra[31] == 0) return err(Error{"secp256k1 signing failed"});
    }
}

bool is_scheme(std::string_view name) {
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.empty() || !alpha(name[0])) return false;
    for (char c : name)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

struct RequestArgs {
    std::string maker_key;
    std::string user_key;
    std::string scheme = "vok";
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
    if (scheme && !is_scheme(*scheme)) return err(usage_error("\"" + *scheme + "\" is not a URL scheme name"));
    args.maker_key = *maker_key;
    args.user_key = *user_key;
    if (scheme) args.scheme = *scheme;
    args.plain = *plain;
    return args;
}

Result<std::string, Error> make_request(const RequestArgs& args) {
    SecretKey key;
    if (auto r = read_maker_private_key(args.maker_key, key); !r) return err(std::move(r).error());
    auto user_key = vok::rsa_sec::read_user_public_key(args.user_key);
    if (!user_key) return err(Error{std::move(user_key).error()});
    auto ciphertext = vok::rsa_sec::encrypt_command(*user_key, args.plain);
    if (!ciphertext) return err(Error{std::move(ciphertext).error()});
    auto certificate = sign_certificate(key, *ciphertext);
    if (!certificate) return err(std::move(certificate).error());
    return args.scheme + ":/" + vok::base64_encode(*certificate, vok::Base64Alphabet::UrlSafe, false) +
           "?cmd=" + vok::base64_encode(*ciphertext, vok::Base64Alphabet::UrlSafe, false) + "\n";
}

Result<std::string, Error> run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") return std::string(USAGE);
    if (command == "maker-key") {
        if (argc != 3) return err(usage_error("maker-key takes exactly one folder"));
        if (auto r = make_maker_key(argv[2]); !r) return err(std::move(r).error());
        return std::string();
    }
    if (command == "request") {
        auto args = parse_request_args(argc, argv);
        if (!args) return err(std::move(args).error());
        return make_request(*args);
    }
    if (command.empty()) return err(usage_error("a subcommand is required (maker-key or request)"));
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
