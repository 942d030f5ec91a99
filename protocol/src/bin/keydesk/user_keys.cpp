#include "bin/keydesk/user_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "bin/keydesk/program_end.h"
#include "common/file.h"
#include "common/home.h"
#include "common/owned.h"
#include "common/pem.h"
#include "common/secure.h"

namespace vok::keydesk {
namespace {

constexpr int KEY_BITS = 1024;
constexpr unsigned long PUBLIC_EXPONENT = 65537;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// An open file descriptor, closed when it goes unless closed explicitly first.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A fresh RSA key: two primes, a 1024-bit modulus, e = 65537, OpenSSL's generator seeded
// from the operating system's random source.
Result<Pkey, std::string> generate_key() {
    const auto fail = [](const char* step) {
        return err(std::string("failed to generate a key: ") + step + ": " + openssl_error());
    };
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) return fail("no RSA key generator");
    Owned<BIGNUM, BN_free> e(BN_new());
    if (!e || !BN_set_word(e.get(), PUBLIC_EXPONENT)) return fail("public exponent");
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), KEY_BITS) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
        return fail("generator set-up");
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &made) <= 0) return fail("generation");
    return Pkey(made);
}

// The DER of `key` in `structure` ("PrivateKeyInfo" or "SubjectPublicKeyInfo"), as PEM text in
// a holder that wipes it: for the private key this is the secret itself.
bool encode_pem(const EVP_PKEY* key, int selection, const char* structure, const char* label, SecureString& out) {
    Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return false;
    unsigned char* der = nullptr;
    std::size_t der_len = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &der, &der_len) != 1 || der == nullptr) return false;
    out = pem_encode(label, std::span<const std::uint8_t>(der, der_len));
    OPENSSL_clear_free(der, der_len);
    return true;
}

std::string home_or_fail() {
    auto home = home_folder();
    if (!home) end_program_with_failure("no home folder: HOME is not set and the user has no password database entry");
    return *home;
}

}  // namespace

Result<Unit, std::string> write_user_keys(const std::string& home) {
    const std::string folder = user_key_folder(home);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // mode 0777 less the umask
        if (ec) return err("cannot create the folder " + folder + ": " + ec.message());
    }

    auto key = generate_key();
    if (!key) return err(std::move(key.error()));

    // Both texts are ready before any file is touched.
    SecureString private_text, public_text;
    if (!encode_pem(key->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo", "PRIVATE KEY", private_text))
        return err("cannot encode the private key: " + openssl_error());
    if (!encode_pem(key->get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", "PUBLIC KEY", public_text))
        return err("cannot encode the public key: " + openssl_error());
    key->reset();

    const std::string private_path = join_path(folder, USER_PRIVATE_KEY_FILE);
    Fd private_file(::open(private_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (private_file.get() < 0) return err(os_error("cannot open " + private_path));
    // Owner-only also when a wider file stood here before; done before the secret goes in.
    if (::fchmod(private_file.get(), 0600) != 0) return err(os_error("cannot restrict " + private_path));
    if (auto put = write_all(private_file.get(), private_text.view()); !put)
        return err("cannot write " + private_path + ": " + put.error());

    const std::string public_path = join_path(folder, USER_PUBLIC_KEY_FILE);
    Fd public_file(::open(public_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (public_file.get() < 0) return err(os_error("cannot open " + public_path));
    if (auto put = write_all(public_file.get(), public_text.view()); !put)
        return err("cannot write " + public_path + ": " + put.error());

    if (!public_file.close()) return err(os_error("cannot close " + public_path));
    if (!private_file.close()) return err(os_error("cannot close " + private_path));
    return Unit{};
}

Result<std::string, std::string> read_public_key_body_from(const std::string& home) {
    const std::string path = join_path(user_key_folder(home), USER_PUBLIC_KEY_FILE);
    auto text = read_text_file(path);
    if (!text) return err(std::move(text.error()));
    return std::string(join_pem_body(text->view()).view());
}

void generate_user_keys() {
    const std::string home = home_or_fail();
    if (auto written = write_user_keys(home); !written) end_program_with_failure(written.error());
}

std::string read_public_key_body() {
    const std::string home = home_or_fail();
    auto body = read_public_key_body_from(home);
    if (!body) end_program_with_failure(body.error());
    return std::move(body).value();
}

}  // namespace vok::keydesk
