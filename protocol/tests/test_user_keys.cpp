// keydesk's user key pair: the two files in a temporary HOME, byte for byte, their permissions,
// the failures, and a command encrypted to the public body and opened by the reader in rsa_sec.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "common/base64.h"
#include "common/home.h"
#include "common/pem.h"
#include "freed_blocks.h"
#include "oaep_peer.h"
#include "rsa_sec/rsa_sec.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vok::keydesk::read_public_key_body_from;
using vok::keydesk::write_user_keys;
using Bytes = std::vector<std::uint8_t>;

using vok::test::read_whole_file;
using vok::test::TempDir;
using vok::test::write_whole_file;

// Restores an environment variable (or its absence) when the scope ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back("<no CR LF>" + text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string private_path(const std::string& home) {
    return vok::join_path(vok::user_key_folder(home), "user_private.pem");
}
std::string public_path(const std::string& home) {
    return vok::join_path(vok::user_key_folder(home), "user_public.pem");
}

// RSAES-OAEP SHA-256 encryption to a public key body, as the maker's side does it.
Bytes encrypt_to_body(const std::string& body, std::string_view message) {
    auto der = vok::base64_decode(body, vok::Base64Alphabet::Standard);
    if (!der) throw std::runtime_error("public key body is not base64");
    const unsigned char* p = der->data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())),
                                                            EVP_PKEY_free);
    if (!key) throw std::runtime_error("public key body is not a SubjectPublicKeyInfo");
    const std::string out = vok::test::oaep_encrypt(key.get(), message);
    return Bytes(out.begin(), out.end());
}

std::string decrypt(const Bytes& ct, const std::string& key_path) {
    auto r = vok::rsa_sec::decrypt_command(ct, key_path);
    if (!r) return (vok::rsa_sec::is_refusal(r.error().code) ? "refusal:" : "fatal:") + r.error().diagnostic();
    return std::string(r->begin(), r->end());
}

TEST(UserKeys, WritesBothFilesByteForByte) {
    TempDir tmp{"vok-keys-test"};
    const std::string home = tmp.path() + "/not/yet/there";  // parents are made too
    const mode_t old_umask = ::umask(022);
    auto written = write_user_keys(home);
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error();

    EXPECT_EQ(mode_of(vok::user_key_folder(home)), 0755u);
    EXPECT_EQ(mode_of(private_path(home)), 0600u);
    EXPECT_EQ(mode_of(public_path(home)), 0644u);

    const std::string pub = read_whole_file(public_path(home));
    EXPECT_EQ(pub.size(), 278u);
    const auto lines = crlf_lines(pub);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "-----BEGIN PUBLIC KEY-----");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_EQ(lines[4].size(), 24u);
    EXPECT_EQ(lines[5], "-----END PUBLIC KEY-----");

    const std::string priv = read_whole_file(private_path(home));
    const auto plines = crlf_lines(priv);
    ASSERT_GE(plines.size(), 3u);
    EXPECT_EQ(plines.front(), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(plines.back(), "-----END PRIVATE KEY-----");
    for (std::size_t i = 1; i + 2 < plines.size(); ++i) EXPECT_EQ(plines[i].size(), 64u) << "line " << i;
    EXPECT_GE(plines[plines.size() - 2].size(), 1u);
    EXPECT_LE(plines[plines.size() - 2].size(), 64u);

    auto body = read_public_key_body_from(home);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), 216u);
    EXPECT_EQ(body->find_first_of("\r\n-"), std::string::npos);

    // OpenSSL reads the private file as an RSA key of the required shape, matching the public one.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(priv.data(), static_cast<int>(priv.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    unsigned char* spki = nullptr;
    const int spki_len = i2d_PUBKEY(key.get(), &spki);
    ASSERT_EQ(spki_len, 162);
    EXPECT_EQ(*body, vok::base64_encode({spki, 162}, vok::Base64Alphabet::Standard, true));
    OPENSSL_free(spki);
}

TEST(UserKeys, CommandEncryptedToTheBodyDecrypts) {
    TempDir tmp{"vok-keys-test"};
    ASSERT_TRUE(write_user_keys(tmp.path()));
    auto body = read_public_key_body_from(tmp.path());
    ASSERT_TRUE(body);
    const std::string command = "vok://pacman/install?apps=vim+git";
    const Bytes ct = encrypt_to_body(*body, command);
    EXPECT_EQ(decrypt(ct, private_path(tmp.path())), command);

    // A new pair replaces both files; the old command no longer opens.
    ASSERT_TRUE(write_user_keys(tmp.path()));
    auto body2 = read_public_key_body_from(tmp.path());
    ASSERT_TRUE(body2);
    EXPECT_NE(*body2, *body);
    EXPECT_EQ(decrypt(ct, private_path(tmp.path())), "refusal:decryption error");
    EXPECT_EQ(decrypt(encrypt_to_body(*body2, command), private_path(tmp.path())), command);
}

TEST(UserKeys, PrivateFileNarrowedOverAWiderOne) {
    TempDir tmp{"vok-keys-test"};
    fs::create_directories(vok::user_key_folder(tmp.path()));
    write_whole_file(private_path(tmp.path()), std::string(5000, 'x'));
    write_whole_file(public_path(tmp.path()), std::string(5000, 'y'));
    ASSERT_EQ(::chmod(private_path(tmp.path()).c_str(), 0666), 0);

    ASSERT_TRUE(write_user_keys(tmp.path()));
    EXPECT_EQ(mode_of(private_path(tmp.path())), 0600u);
    const std::string priv = read_whole_file(private_path(tmp.path()));  // truncated, not overlaid
    EXPECT_LT(priv.size(), 5000u);
    EXPECT_EQ(priv.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);
    EXPECT_TRUE(vok::rsa_sec::load_user_private_key(private_path(tmp.path())));
    EXPECT_EQ(read_whole_file(public_path(tmp.path())).size(), 278u);
}

TEST(UserKeys, RegularFileNamedVokLeavesEverythingAlone) {
    TempDir tmp{"vok-keys-test"};
    const std::string vok_file = vok::user_key_folder(tmp.path());
    write_whole_file(vok_file, "not a folder");

    auto written = write_user_keys(tmp.path());
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("user_private.pem"), std::string::npos) << written.error();
    EXPECT_EQ(read_whole_file(vok_file), "not a folder");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    // keydesk ends without running exit handlers or static destructors, which the detached
    // server thread may still be using; a handler that ran would change the exit status.
    EXPECT_EXIT(
        {
            setenv("HOME", tmp.path().c_str(), 1);
            (void)std::atexit([] { std::_Exit(99); });
            vok::keydesk::generate_user_keys();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "keydesk: cannot open .*user_private.pem");
}

TEST(UserKeys, PublicFileFailureLeavesTheNewPrivateKey) {
    TempDir tmp{"vok-keys-test"};
    fs::create_directories(public_path(tmp.path()));  // a folder where the public file goes
    auto written = write_user_keys(tmp.path());
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("user_public.pem"), std::string::npos) << written.error();
    EXPECT_TRUE(vok::rsa_sec::load_user_private_key(private_path(tmp.path())));
}

TEST(UserKeys, ReadingBackFollowsTheLineRules) {
    TempDir tmp{"vok-keys-test"};
    fs::create_directories(vok::user_key_folder(tmp.path()));
    struct Case {
        const char* name;
        std::string text;
        std::string body;
    } cases[] = {
        {"bare line feeds", "-----BEGIN X-----\nAB\nCD\n-----END X-----\n", "ABCD"},
        {"blank lines and CR LF", "-----BEGIN X-----\r\n\r\nAB\r\n\r\n\nCD\r\n", "ABCD"},
        {"hyphen lines anywhere", "-a\nA B\n-\nC\r\r\n", "A BC\r"},
        {"no final line end", "AB\r\nCD", "ABCD"},
    };
    for (const auto& c : cases) {
        write_whole_file(public_path(tmp.path()), c.text);
        auto body = read_public_key_body_from(tmp.path());
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ(*body, c.body) << c.name;
    }

    write_whole_file(public_path(tmp.path()), "AB\xff\n");
    EXPECT_FALSE(read_public_key_body_from(tmp.path())) << "not UTF-8";
    fs::remove(public_path(tmp.path()));
    EXPECT_FALSE(read_public_key_body_from(tmp.path())) << "missing";
    EXPECT_EXIT(
        {
            setenv("HOME", tmp.path().c_str(), 1);
            (void)vok::keydesk::read_public_key_body();
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "keydesk: cannot open");
}

TEST(UserKeys, EmptyHomeUsesTheWorkingDirectory) {
    TempDir tmp{"vok-keys-test"};
    EnvGuard home_guard("HOME");
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    setenv("HOME", "", 1);
    vok::keydesk::generate_user_keys();
    const std::string body = vok::keydesk::read_public_key_body();
    fs::current_path(previous);

    EXPECT_EQ(read_whole_file(tmp.path() + "/.vok/user_public.pem").size(), 278u);
    EXPECT_EQ(body.size(), 216u);
    EXPECT_EQ(decrypt(encrypt_to_body(body, "hi"), tmp.path() + "/.vok/user_private.pem"), "hi");
}

// With HOME unset the password database's home folder is used. The test runs in a child with
// a private mount namespace and a scratch file system over that folder, so the real one is
// never written; it is skipped where such a namespace cannot be made.
TEST(UserKeys, UnsetHomeUsesThePasswordDatabase) {
    constexpr int CANNOT_ISOLATE = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const passwd* entry = getpwuid(getuid());
        if (!entry || !entry->pw_dir || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", entry->pw_dir, "tmpfs", 0, "mode=0700") != 0)
            _exit(CANNOT_ISOLATE);
        const std::string pw_home = entry->pw_dir;
        unsetenv("HOME");
        vok::keydesk::generate_user_keys();
        const std::string body = vok::keydesk::read_public_key_body();
        const bool ok = body.size() == 216 && read_whole_file(pw_home + "/.vok/user_public.pem").size() == 278 &&
                        decrypt(encrypt_to_body(body, "pw"), pw_home + "/.vok/user_private.pem") == "pw";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == CANNOT_ISOLATE) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// Every block released while the pair is made and written is recorded; none may hold a piece
// of the private key file's text or of its DER (from d on: n and e are public).
TEST(UserKeys, NoBlockWithTheNewPrivateKeyIsReleasedUnwiped) {
    TempDir tmp{"vok-keys-test"};
    vok::test::FreedBlockLog log;
    ASSERT_TRUE(write_user_keys(tmp.path()));
    log.stop();

    const std::string body(vok::join_pem_body(read_whole_file(private_path(tmp.path()))).view());
    auto der = vok::base64_decode(body, vok::Base64Alphabet::Standard);
    ASSERT_TRUE(der);
    EXPECT_GT(log.blocks(), 0u);
    EXPECT_FALSE(log.contains_piece_of(std::string_view(body).substr(228)));
    EXPECT_FALSE(log.contains_piece_of(std::span<const std::uint8_t>(*der).subspan(170)));
}

}  // namespace
