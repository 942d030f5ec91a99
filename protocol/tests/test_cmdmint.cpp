// cmdmint as a process: maker key files, request URLs that cmdgate's checks accept, the
// catalogue check against cmdgate's own loader, bad input.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "common/base64.h"
#include "common/pem.h"
#include "request/catalogue.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";

using vok::test::read_whole_file;
using vok::test::TempDir;

struct Process {
    int status = -1;
    std::string out, err;
};

// Runs cmdmint with `args`, standard output and error captured.
Process cmdmint(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CMDMINT};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = vok::test::run_process(argv);
    Process run;
    if (ran.started) run.status = ran.exited() ? ran.exit_code : 128 + ran.signal;
    run.out = ran.out;
    run.err = ran.err;
    return run;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string pem_of(EVP_PKEY* key, bool private_part) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (private_part)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

Pkey read_private_pem(const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

Bytes decrypt_oaep(EVP_PKEY* key, const Bytes& ct) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(ct.size());
    std::size_t len = out.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &len, ct.data(), ct.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {0xDE, 0xAD};
    out.resize(len);
    return out;
}

// The folder's entries with their contents, to show that a failed run wrote nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[e.path().string()] = e.is_regular_file() ? read_whole_file(e.path().string()) : "<dir>";
    return files;
}

class Cmdmint : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_user_key = EVP_RSA_gen(1024);
        ASSERT_NE(shared_user_key, nullptr);
    }
    static void TearDownTestSuite() { EVP_PKEY_free(shared_user_key); }

    void SetUp() override {
        ASSERT_EQ(cmdmint({"maker-key", "--no-passphrase", maker_dir}).status, 0);
        user_public = dir.write("user_public.pem", pem_of(shared_user_key, false));
        user_private = dir.write("user_private.pem", pem_of(shared_user_key, true));
        body = std::string(vok::join_pem_body(read_whole_file(user_public)).view());
    }

    static EVP_PKEY* shared_user_key;
    TempDir dir{"vok-cmdmint"};
    std::string maker_dir = dir.file("maker");
    std::string maker_private = maker_dir + "/maker_private.pem";
    std::string maker_public = maker_dir + "/pub.key";
    std::string user_public, user_private, body;
};
EVP_PKEY* Cmdmint::shared_user_key = nullptr;

TEST_F(Cmdmint, MakerKeyWritesAnOwnerOnlyPrivateKeyAndItsXpub) {
    struct stat st {};
    ASSERT_EQ(stat(maker_private.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(maker_public.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);

    const std::string xpub = read_whole_file(maker_public);
    EXPECT_EQ(xpub.size(), 111u);
    EXPECT_EQ(xpub.substr(0, 4), "xpub");
    EXPECT_EQ(xpub.find('\n'), std::string::npos);
    auto key = vok::bip32_sec::parse_maker_key(xpub);
    ASSERT_TRUE(key) << key.error();
    auto payload = vok::bip32_sec::base58check_decode(xpub);
    ASSERT_TRUE(payload);
    EXPECT_EQ(Bytes(payload->begin() + 4, payload->begin() + 13), Bytes(9, 0));  // depth, fingerprint, child

    // OpenSSL reads the private key as secp256k1, and it is the key behind pub.key.
    const std::string pem = read_whole_file(maker_private);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    Pkey maker(read_private_pem(pem));
    ASSERT_TRUE(maker);
    char group[32] = {};
    std::size_t group_len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(maker.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len),
              1);
    EXPECT_EQ(std::string(group, group_len), "secp256k1");
    EVP_PKEY_set_utf8_string_param(maker.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
    unsigned char point[65];
    std::size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(maker.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len),
              1);
    EXPECT_EQ(Bytes(point, point + point_len), Bytes(key->point.begin(), key->point.end()));

    // A second key is a new key, and an existing one is never overwritten.
    const std::string other = dir.file("other");
    ASSERT_EQ(cmdmint({"maker-key", "--no-passphrase", other}).status, 0);
    EXPECT_NE(read_whole_file(other + "/pub.key"), xpub);
    const auto before = snapshot(dir.path());
    const Process again = cmdmint({"maker-key", "--no-passphrase", maker_dir});
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(Cmdmint, RequestVerifiesAndDecryptsToThePlainCommand) {
    const struct {
        std::string user_key, scheme, plain;
        bool forced = false;  // a command that cmdgate would not run, signed with --force
    } cases[] = {
        {body, "", "vok://pacman/install?apps=vim%20git"},
        {user_public, "", "vok://maintenance?issues=a,b", true},
        {body, "x-vok", std::string(62, 'x'), true},  // the longest command for a 1024-bit key
        {body, "", "", true},
        {body, "", "\xFF\xFE not UTF-8", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"request", "--maker-key", maker_private, "--user-key", c.user_key};
        if (!c.scheme.empty()) args.insert(args.end(), {"--scheme", c.scheme});
        if (c.forced) args.emplace_back("--force");
        args.push_back(c.plain);
        const Process run = cmdmint(args);
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.forced) {
            EXPECT_EQ(run.err.rfind("cmdmint: warning: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find("; signed anyway (--force)\n"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        // SCHEME ":/" certificate (86 characters) "?cmd=" ciphertext (171 characters) LF
        const std::string scheme = c.scheme.empty() ? "vok" : c.scheme;
        const std::string prefix = scheme + ":/";
        ASSERT_EQ(run.out.size(), prefix.size() + 86 + 5 + 171 + 1) << run.out;
        EXPECT_EQ(run.out.substr(0, prefix.size()), prefix);
        EXPECT_EQ(run.out.substr(prefix.size() + 86, 5), "?cmd=");
        EXPECT_EQ(run.out.back(), '\n');
        const std::string cert_text = run.out.substr(prefix.size(), 86);
        const std::string ct_text = run.out.substr(prefix.size() + 91, 171);
        auto cert = vok::base64_decode(cert_text, vok::Base64Alphabet::UrlSafe);
        auto ct = vok::base64_decode(ct_text, vok::Base64Alphabet::UrlSafe);
        ASSERT_TRUE(cert && ct) << run.out;
        std::ostringstream printed;
        auto verified = vok::bip32_sec::verify_certificate(*cert, *ct, maker_public, printed);
        EXPECT_TRUE(verified) << verified.error().text;
        EXPECT_EQ(printed.str(), "Success\n");
        EXPECT_EQ(decrypt_oaep(shared_user_key, *ct), Bytes(c.plain.begin(), c.plain.end()));
    }
}

TEST_F(Cmdmint, BadInputIsOneLineOnStandardErrorAndNothingElse) {
    Pkey ec_key(EVP_EC_gen("P-256"));
    const std::string ec_public = dir.write("ec_public.pem", pem_of(ec_key.get(), false));
    const std::string ec_private = dir.write("ec_private.pem", pem_of(ec_key.get(), true));
    const std::string a_file = dir.write("plain.txt", "hello");
    chmod(dir.write("locked.pem", read_whole_file(maker_private)).c_str(), 0);
    const bool root = geteuid() == 0;
    auto request = [&](const std::string& maker, const std::string& user,
                       const std::string& plain = "vok://pacman/install?apps=x") {
        return std::vector<std::string>{"request", "--maker-key", maker, "--user-key", user, plain};
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no subcommand", {}},
        {"unknown subcommand", {"sign"}},
        {"maker-key without a folder", {"maker-key"}},
        {"maker-key on a file", {"maker-key", "--no-passphrase", a_file}},
        {"maker-key into an existing key", {"maker-key", "--no-passphrase", maker_dir}},
        {"maker-key into an existing key, asking for a passphrase", {"maker-key", maker_dir}},
        {"maker-key without a terminal or a passphrase choice", {"maker-key", dir.file("new")}},
        {"maker-key with both passphrase choices",
         {"maker-key", "--no-passphrase", "--passphrase-file", a_file, dir.file("new")}},
        {"request without --maker-key", {"request", "--user-key", body, "vok://x"}},
        {"request without --user-key", {"request", "--maker-key", maker_private, "vok://x"}},
        {"request without a command", {"request", "--maker-key", maker_private, "--user-key", body}},
        {"option without its value", {"request", "--user-key", body, "vok://x", "--maker-key"}},
        {"unknown option", {"request", "--maker", maker_private, "--user-key", body, "vok://x"}},
        {"two commands", {"request", "--maker-key", maker_private, "--user-key", body, "vok://x", "vok://y"}},
        {"bad scheme", {"request", "--maker-key", maker_private, "--user-key", body, "--scheme", "v k", "vok://x"}},
        {"catalogue without a file", {"catalogue"}},
        {"catalogue with two files", {"catalogue", a_file, a_file}},
        {"maker key file missing", request(dir.file("nothing.pem"), body)},
        {"maker key unreadable", request(root ? dir.file("nothing.pem") : dir.file("locked.pem"), body)},
        {"maker key is the xpub", request(maker_public, body)},
        {"maker key is an RSA key", request(user_private, body)},
        {"maker key on another curve", request(ec_private, body)},
        {"user key body not base64", request(maker_private, body.substr(0, 100) + " " + body.substr(101))},
        {"user key body cut short", request(maker_private, body.substr(0, 200))},
        {"user key is a private key file", request(maker_private, user_private)},
        {"user key is not RSA", request(maker_private, ec_public)},
        {"user key file is not a key", request(maker_private, a_file)},
        {"command too long", request(maker_private, body, "vok://pacman/i?apps=" + std::string(43, 'x'))},
    };
    for (const auto& c : cases) {
        const auto before = snapshot(dir.path());
        const Process run = cmdmint(c.args);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_FALSE(run.err.empty()) << c.what;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": " << run.err;
        EXPECT_EQ(snapshot(dir.path()), before) << c.what;
    }
}

TEST(CmdmintCatalogue, ListsTheFixesAsCmdgateReadsThem) {
    TempDir dir{"vok-cmdmint"};
    const std::string path = dir.file("operation.yml");
    const struct {
        const char* what;
        std::string catalogue;
        std::string listing;
        std::string warnings = "";  // a name given twice is valid YAML for cmdgate, but worth a word
    } cases[] = {
        {"names in byte order, other keys ignored, the later duplicate wins",
         "version: 1\n"
         "issues:\n"
         "  b: echo \"fix-b $((6 * 7))\"\n"
         "  a: echo fix-a\n"
         "  \" spaced \": echo fix-spaced\n"
         "  7: 8\n"
         "  a: echo later\n"
         "notes: [anything, {at: all}]\n",
         "\" spaced \": \"echo fix-spaced\"\n"
         "\"7\": \"8\"\n"
         "\"a\": \"echo later\"\n"
         "\"b\": \"echo \\\"fix-b $((6 * 7))\\\"\"\n",
         "cmdmint: warning: " + path + ": the fix \"a\" is named on lines 4 and 7; cmdgate uses the entry on line 7\n"},
        {"each name given more than once, once a line",
         "issues:\n  b: 1\n  \"a\": 2\n  b: 3\n  'a': 4\n  b: 5\n  c: 6\n",
         "\"a\": \"4\"\n\"b\": \"5\"\n\"c\": \"6\"\n",
         "cmdmint: warning: " + path +
             ": the fix \"b\" is named on lines 2, 4 and 6; cmdgate uses the entry on line 6\n"
             "cmdmint: warning: " +
             path + ": the fix \"a\" is named on lines 3 and 5; cmdgate uses the entry on line 5\n"},
        {"scalars as written, aliases followed, controls escaped",
         "issues:\n"
         "  ~: &cmd null\n"
         "  yes: *cmd\n"
         "  multi: |\n"
         "    line one\n"
         "    line\ttwo\n"
         "  \"bell\\a\": \"back\\\\slash\"\n"
         "  caf\xC3\xA9: x\n",
         "\"bell\\u0007\": \"back\\\\slash\"\n"
         "\"caf\xC3\xA9\": \"x\"\n"
         "\"multi\": \"line one\\nline\\ttwo\\n\"\n"
         "\"yes\": \"null\"\n"
         "\"~\": \"null\"\n"},
        {"a sequence of one mapping", "- {a: x}\n", "\"a\": \"x\"\n"},
        {"no fixes", "issues: {}\n", ""},
    };
    for (const auto& c : cases) {
        const Process run = cmdmint({"catalogue", dir.write("operation.yml", c.catalogue)});
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, c.listing) << c.what;
        EXPECT_EQ(run.err, c.warnings) << c.what;
    }
}

TEST(CmdmintCatalogue, RefusesWhatCmdgateRefusesWithItsDiagnostic) {
    TempDir dir{"vok-cmdmint"};
    std::filesystem::create_directory(dir.file("folder.yml"));
    const struct {
        const char* what;
        std::optional<std::string> catalogue;  // nothing: no such file
        std::string path = "operation.yml";
    } cases[] = {
        {"missing", std::nullopt},
        {"a folder", std::nullopt, "folder.yml"},
        {"not UTF-8", "issues:\n  a: echo \xFF\n"},
        {"syntax error", "issues: {a: echo fix-a\n"},
        {"empty", ""},
        {"two documents", "issues: {a: x}\n---\nissues: {}\n"},
        {"issues missing", "issue: {a: x}\n"},
        {"issues twice", "issues: {a: x}\nissues: {b: y}\n"},
        {"issues null", "issues: ~\n"},
        {"issues a sequence", "issues: [a]\n"},
        {"name not a scalar", "issues:\n  [a]: x\n"},
        {"command not a scalar", "issues:\n  a: [echo, x]\n"},
        {"top-level scalar", "echo fix-a\n"},
        {"sequence of two", "- {a: x}\n- {b: y}\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.path);
        ::unlink(path.c_str());
        if (c.catalogue) dir.write(c.path, *c.catalogue);
        auto loaded = vok::request::load_catalogue(path);
        ASSERT_FALSE(loaded) << c.what;
        const Process run = cmdmint({"catalogue", path});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "cmdmint: " + loaded.error().text + "\n") << c.what;
    }
}

TEST(CmdmintUsage, HelpListsEverySubcommand) {
    const Process run = cmdmint({"--help"});
    EXPECT_EQ(run.status, 0);
    const std::string passphrase = "[--passphrase-file FILE|- | --passphrase-fd N]";
    EXPECT_EQ(run.out, "usage: cmdmint maker-key " + passphrase + " [--no-passphrase] DIR\n" +
                           "       cmdmint request --maker-key FILE " + passphrase +
                           " (--user-key BODY|FILE | --user-keys LIST [--jobs N]) [--catalogue FILE] [--force]"
                           " [--output FILE] [--scheme NAME] PLAIN\n"
                           "       cmdmint catalogue [--strict] FILE\n"
                           "       cmdmint pub-key --maker-key FILE " +
                           passphrase + "\n       cmdmint check-pub-key [--maker-key FILE " + passphrase +
                           "] PUBKEY\n");
    // Each subcommand has its own, whatever else is on the line.
    for (const char* sub : {"maker-key", "request", "catalogue", "pub-key", "check-pub-key"}) {
        const Process help = cmdmint({sub, "--bogus", "--help"});
        EXPECT_EQ(help.status, 0) << sub;
        EXPECT_EQ(help.out.rfind("usage: cmdmint " + std::string(sub) + " ", 0), 0u) << help.out;
        EXPECT_NE(run.out.find(help.out.substr(7, help.out.find('\n') - 7)), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "") << sub;
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"sign"}, {"catalogue"}}) {
        const Process bad = cmdmint(args);
        EXPECT_EQ(bad.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(bad.out, "");
    }
}

}  // namespace
