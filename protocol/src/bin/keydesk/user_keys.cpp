#include "bin/keydesk/user_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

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

constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t KEPT_FOLDER_MODE = 0700;

// The temporary file beside `name` that a new copy is written to before it is renamed over it:
// a fixed name, so that one left by a crash is simply written over next time.
std::string temporary_path(const std::string& folder, std::string_view name) {
    return join_path(folder, "." + std::string(name) + ".new");
}

// Writes `text` to a new file at `path` (over any earlier one), syncs it and closes it. With
// `mode` set the file gets exactly that mode before a byte goes in; otherwise 0666 less the umask.
Result<Unit, std::string> write_synced(const std::string& path, std::string_view text, std::optional<mode_t> mode) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode.value_or(0666)));
    if (file.get() < 0) return err(os_error("cannot open " + path));
    if (mode && ::fchmod(file.get(), *mode) != 0) return err(os_error("cannot restrict " + path));
    if (auto put = write_all(file.get(), text); !put) return err("cannot write " + path + ": " + put.error());
    if (::fsync(file.get()) != 0) return err(os_error("cannot sync " + path));
    if (!file.close()) return err(os_error("cannot close " + path));
    return Unit{};
}

// Makes the renames in `folder` last across a crash of the machine.
Result<Unit, std::string> sync_folder(const std::string& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return err(os_error("cannot sync the folder " + folder));
    return Unit{};
}

// Both files of a pair as far as they are there: a missing or unreadable file, or something
// other than a regular file, is nothing.
struct StoredPair {
    std::optional<SecureString> private_text, public_text;
    std::optional<struct timespec> made;  // when the private key file was last written
};

std::optional<SecureString> read_regular_file(const std::string& path, std::optional<struct timespec>* made) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto text = read_file(path);
    if (!text) return std::nullopt;
    if (made != nullptr) *made = status.st_mtim;
    return std::move(*text);
}

StoredPair read_pair(const std::string& folder) {
    StoredPair pair;
    pair.private_text = read_regular_file(join_path(folder, USER_PRIVATE_KEY_FILE), &pair.made);
    pair.public_text = read_regular_file(join_path(folder, USER_PUBLIC_KEY_FILE), nullptr);
    return pair;
}

// The public key text that belongs to a private key text, encoded as the public file is.
std::optional<SecureString> public_text_of(const SecureString& private_text) {
    Owned<BIO, BIO_free> bio(BIO_new_mem_buf(private_text.data(), static_cast<int>(private_text.size())));
    if (!bio) return std::nullopt;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!key) return std::nullopt;
    SecureString text;
    if (!encode_pem(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", "PUBLIC KEY", text)) return std::nullopt;
    return text;
}

// The kept pairs' folders, newest first (their names are times, so they sort as text).
std::vector<std::string> kept_pairs_newest_first(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string kept = join_path(folder, PREVIOUS_KEYS_FOLDER);
    for (const auto& entry : std::filesystem::directory_iterator(kept, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::string& name : names) name = join_path(kept, name);
    return names;
}

// A kept pair's folder name: the time its private key was written, in UTC, to the microsecond.
std::string pair_folder_name(const struct timespec& made) {
    struct tm utc {};
    ::gmtime_r(&made.tv_sec, &utc);
    char text[64];
    (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d%02d%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, made.tv_nsec / 1000);
    return text;
}

bool same_text(const std::optional<SecureString>& a, const std::optional<SecureString>& b) {
    return a.has_value() == b.has_value() && (!a || a->view() == b->view());
}

// Copies the pair now in `folder` to previous/TIME/ before it is replaced. The copy is made in a
// hidden folder and renamed into place once both files are synced, so previous/ holds whole
// pairs only.
Result<Unit, std::string> keep_current_pair(const std::string& folder) {
    StoredPair current = read_pair(folder);
    if (!current.private_text && !current.public_text) return Unit{};
    for (const std::string& kept : kept_pairs_newest_first(folder)) {
        StoredPair pair = read_pair(kept);
        if (same_text(pair.private_text, current.private_text) && same_text(pair.public_text, current.public_text))
            return Unit{};  // kept already: a START that ended early, or a pair the user put back
    }
    const std::string kept = join_path(folder, PREVIOUS_KEYS_FOLDER);
    if (::mkdir(kept.c_str(), KEPT_FOLDER_MODE) != 0 && errno != EEXIST)
        return err(os_error("cannot create the folder " + kept));
    if (::chmod(kept.c_str(), KEPT_FOLDER_MODE) != 0) return err(os_error("cannot restrict " + kept));

    struct timespec made {};
    if (current.made)
        made = *current.made;
    else
        ::clock_gettime(CLOCK_REALTIME, &made);
    std::string name = pair_folder_name(made);
    std::string target = join_path(kept, name);
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) target = join_path(kept, name + "-" + std::to_string(n));

    const std::string partial = join_path(kept, ".partial");
    std::error_code ec;
    std::filesystem::remove_all(partial, ec);  // what a crash left of an earlier copy
    if (::mkdir(partial.c_str(), KEPT_FOLDER_MODE) != 0) return err(os_error("cannot create the folder " + partial));
    if (current.private_text)
        if (auto put = write_synced(join_path(partial, USER_PRIVATE_KEY_FILE), current.private_text->view(),
                                    PRIVATE_FILE_MODE);
            !put)
            return put;
    if (current.public_text)
        if (auto put =
                write_synced(join_path(partial, USER_PUBLIC_KEY_FILE), current.public_text->view(), std::nullopt);
            !put)
            return put;
    if (auto synced = sync_folder(partial); !synced) return synced;
    if (::rename(partial.c_str(), target.c_str()) != 0)
        return err(os_error("cannot keep the previous key in " + target));
    return sync_folder(kept);
}

std::string home_or_fail() {
    auto home = home_folder();
    if (!home) end_program_with_failure("no home folder: HOME is not set and the user has no password database entry");
    return *home;
}

}  // namespace

Result<UserKeyTexts, std::string> make_user_key_texts() {
    auto key = generate_key();
    if (!key) return err(std::move(key.error()));
    UserKeyTexts texts;
    if (!encode_pem(key->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo", "PRIVATE KEY", texts.private_text))
        return err("cannot encode the private key: " + openssl_error());
    if (!encode_pem(key->get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", "PUBLIC KEY", texts.public_text))
        return err("cannot encode the public key: " + openssl_error());
    return texts;
}

Result<Unit, std::string> store_user_key_texts(const std::string& home, const UserKeyTexts& texts) {
    const std::string folder = user_key_folder(home);
    if (auto recovered = recover_user_keys(home); !recovered) return recovered;
    if (auto kept = keep_current_pair(folder); !kept) return kept;

    const std::string private_path = join_path(folder, USER_PRIVATE_KEY_FILE);
    const std::string public_path = join_path(folder, USER_PUBLIC_KEY_FILE);
    const std::string private_temp = temporary_path(folder, USER_PRIVATE_KEY_FILE);
    const std::string public_temp = temporary_path(folder, USER_PUBLIC_KEY_FILE);
    if (auto put = write_synced(private_temp, texts.private_text.view(), PRIVATE_FILE_MODE); !put) return put;
    if (auto put = write_synced(public_temp, texts.public_text.view(), std::nullopt); !put) return put;
    // The private key goes first: a crash before the second rename leaves the previous public
    // key, which recover_user_keys pairs again with the previous private key.
    if (::rename(private_temp.c_str(), private_path.c_str()) != 0)
        return err(os_error("cannot put the new key in place as " + private_path));
    if (::rename(public_temp.c_str(), public_path.c_str()) != 0)
        return err(os_error("cannot put the new key in place as " + public_path));
    return sync_folder(folder);
}

Result<Unit, std::string> write_user_keys(const std::string& home) {
    const std::string folder = user_key_folder(home);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // mode 0777 less the umask
        if (ec) return err("cannot create the folder " + folder + ": " + ec.message());
    }
    // Both texts are ready before any file is touched.
    auto texts = make_user_key_texts();
    if (!texts) return err(std::move(texts.error()));
    return store_user_key_texts(home, *texts);
}

Result<Unit, std::string> recover_user_keys(const std::string& home) {
    const std::string folder = user_key_folder(home);
    auto current = read_pair(folder);
    if (!current.private_text || !current.public_text) return Unit{};
    auto derived = public_text_of(*current.private_text);
    if (!derived || derived->view() == current.public_text->view()) return Unit{};
    // The newest kept pair whose public key is the one on disk holds the private key that
    // belongs to it.
    for (const std::string& kept : kept_pairs_newest_first(folder)) {
        auto pair = read_pair(kept);
        if (!pair.private_text || !pair.public_text || pair.public_text->view() != current.public_text->view())
            continue;
        const std::string temp = temporary_path(folder, USER_PRIVATE_KEY_FILE);
        if (auto put = write_synced(temp, pair.private_text->view(), PRIVATE_FILE_MODE); !put) return put;
        const std::string private_path = join_path(folder, USER_PRIVATE_KEY_FILE);
        if (::rename(temp.c_str(), private_path.c_str()) != 0)
            return err(os_error("cannot put the previous key back as " + private_path));
        return sync_folder(folder);
    }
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
