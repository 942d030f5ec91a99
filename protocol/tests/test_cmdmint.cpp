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

#include <algorithm>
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
#include "der_writer.h"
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

// cmdmint under `sh -c SCRIPT`, with $0 the program and $1... the `args`.
Process cmdmint_in_shell(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", script, CMDMINT};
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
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
        auto verified = vok::bip32_sec::verify_certificate(*cert, *ct, maker_public);
        ASSERT_TRUE(verified) << verified.error().diagnostic();
        EXPECT_TRUE(verified->verified);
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
        {"list and passphrase both on standard input",
         {"request", "--maker-key", maker_private, "--passphrase-file", "-", "--user-keys", "-", "vok://zup/u"}},
        {"list and passphrase descriptor both standard input",
         {"request", "--maker-key", maker_private, "--passphrase-fd", "0", "--user-keys", "-", "vok://zup/u"}},
        {"passphrase descriptor not a number",
         {"request", "--maker-key", maker_private, "--passphrase-fd", "x", "--user-key", body, "vok://zup/u"}},
        {"passphrase file and descriptor",
         {"request", "--maker-key", maker_private, "--passphrase-fd", "3", "--passphrase-file", a_file, "--user-key",
          body, "vok://zup/u"}},
        {"pub-key without --maker-key", {"pub-key"}},
        {"check-pub-key without a file", {"check-pub-key"}},
        {"check-pub-key with a passphrase but no maker key", {"check-pub-key", "--passphrase-file", a_file, a_file}},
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

// What cmdgate would refuse or do nothing for is not signed: one line, before the maker key is
// read (a missing key file is never reached), status 1 and nothing on standard output. Each
// case is held to cmdgate's own reading in the request pipeline's tests; here the tool's side.
TEST_F(Cmdmint, ACommandCmdgateWouldNotRunIsNotSigned) {
    const std::string catalogue = dir.write("operation.yml", "issues:\n  dns: echo dns\n  ntp: echo ntp\n");
    const struct {
        const char* what;
        std::string plain;
        std::string fault;  // after "cmdmint: not signed: "
        bool with_catalogue = false;
    } cases[] = {
        {"plain words", "hello world",
         "the command is not an absolute URL (missing-scheme-non-relative-URL); cmdgate would end with status 101"},
        {"nothing", "",
         "the command is not an absolute URL (missing-scheme-non-relative-URL); cmdgate would end with status 101"},
        {"a misspelt tool", "vok://pacmna/i?apps=vim",
         "the operation \"pacmna\" is not one cmdgate knows; it would refuse it (INVALID OPERATION)"},
        {"another scheme", "https://pacman/i?apps=vim",
         "the command's scheme is \"https\", not \"vok\"; cmdgate would do nothing"},
        {"no operation", "vok:pacman",
         "the command names no operation (vok://OPERATION/...); cmdgate would do nothing"},
        {"no action", "vok://pacman/instal?apps=vim",
         "the path \"/instal\" is no package action (/install, /i, /remove, /r, /update, /u); cmdgate would do "
         "nothing"},
        {"no apps", "vok://pacman/i",
         "the command names no package (apps=NAME,...); cmdgate would install or remove nothing"},
        {"empty apps", "vok://zup/r?apps=,%20",
         "the command names no package (apps=NAME,...); cmdgate would install or remove nothing"},
        {"an option as a name", "vok://kiv/i?apps=vim,--root=/",
         "the package name \"--root=/\" begins with \"-\" or holds a NUL; cmdgate would refuse it (Invalid package "
         "name.)"},
        {"an operation that does nothing", "vok://downgrade/x", "the operation \"downgrade\" does nothing in cmdgate"},
        {"no fix named", "vok://maintenance?issues=dns",
         "the command names no fix (ops=NAME,...); cmdgate would do nothing"},
        {"a fix not in the catalogue", "vok://maintenance?ops=dns,dnss",
         "the fix \"dnss\" is not in " + catalogue + "; cmdgate would skip it", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"request", "--maker-key", dir.file("no-such-key.pem"), "--user-key", body};
        if (c.with_catalogue) args.insert(args.end(), {"--catalogue", catalogue});
        args.push_back(c.plain);
        const Process run = cmdmint(args);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "cmdmint: not signed: " + c.fault + " (--force signs it anyway)\n") << c.what;

        // --force signs it, with the fault as a warning.
        args[2] = maker_private;
        args.insert(args.begin() + 1, "--force");
        const Process forced = cmdmint(args);
        EXPECT_EQ(forced.status, 0) << c.what << ": " << forced.err;
        EXPECT_EQ(forced.out.rfind("vok:/", 0), 0u) << c.what;
        EXPECT_EQ(forced.err, "cmdmint: warning: " + c.fault + "; signed anyway (--force)\n") << c.what;
    }
    // What runs passes, with or without the catalogue; without one any fix name passes.
    for (const std::string& plain : {std::string("vok://pacman/i?apps=vim,git"), std::string("vok://zup/u"),
                                     std::string("vok://maintenance?ops=ntp,dns")}) {
        const Process run =
            cmdmint({"request", "--maker-key", maker_private, "--catalogue", catalogue, "--user-key", body, plain});
        EXPECT_EQ(run.status, 0) << plain << ": " << run.err;
        EXPECT_EQ(run.err, "") << plain;
    }
    const Process unchecked =
        cmdmint({"request", "--maker-key", maker_private, "--user-key", body, "vok://maintenance?ops=dnss"});
    EXPECT_EQ(unchecked.status, 0) << unchecked.err;
    // Too long for any user key: one message, before anything is read.
    const Process too_long = cmdmint({"request", "--force", "--maker-key", dir.file("no-such-key.pem"), "--user-keys",
                                      dir.file("no-such-list"), "vok://zup/u?x=" + std::string(1969, 'x')});
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.err,
              "cmdmint: the command is 1983 bytes; no user key takes more than 1982 (a 1024-bit key takes 62)\n");
    // A list gets the one message, not one per user.
    const std::string list = dir.write("list.tsv", "a\t" + body + "\nb\t" + body + "\n");
    const Process listed = cmdmint({"request", "--maker-key", maker_private, "--user-keys", list, "vok://pacmna/u"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(lines_of(listed.err).size(), 1u) << listed.err;
}

// One key under two names is minted but warned of, once for each later line.
TEST_F(Cmdmint, TheSameKeyUnderTwoNamesIsWarnedOf) {
    EVP_PKEY* other = EVP_RSA_gen(1024);
    const std::string other_body(vok::join_pem_body(pem_of(other, false)).view());
    EVP_PKEY_free(other);
    const std::string list = dir.write("list.tsv", "a\t" + body + "\nb\t" + other_body + "\n# c\nc\t" + body + "\nd\t" +
                                                       other_body + "\ne\t" + body + "\n");
    const Process run = cmdmint({"request", "--maker-key", maker_private, "--user-keys", list, "vok://zup/u"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 5u);
    EXPECT_EQ(run.err, "cmdmint: warning: " + list + ":4: the same key as line 1\ncmdmint: warning: " + list +
                           ":5: the same key as line 2\ncmdmint: warning: " + list + ":6: the same key as line 1\n");
}

// The body of an RSA key with modulus `n` and exponent `e` (big-endian, top byte nonzero).
std::string rsa_body(const std::string& n, const std::string& e) {
    using vok::test::tlv;
    auto integer = [](std::string v) {
        if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
        return tlv(0x02, v);
    };
    const std::string algorithm = tlv(0x30, std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 13));
    const std::string der = tlv(0x30, algorithm + tlv(0x03, std::string(1, '\0') + tlv(0x30, integer(n) + integer(e))));
    const Bytes bytes(der.begin(), der.end());
    return vok::base64_encode(bytes, vok::Base64Alphabet::Standard, true);
}

// User keys outside the limits are bad lines with their own reasons, counted in bits.
TEST_F(Cmdmint, UserKeysOutsideTheLimitsAreRefusedLineByLine) {
    EVP_PKEY* small = EVP_RSA_gen(512);
    const std::string small_body(vok::join_pem_body(pem_of(small, false)).view());
    EVP_PKEY_free(small);
    auto odd = [](std::size_t bytes, char top) {
        std::string n(bytes, '\x5A');
        n.front() = top;
        n.back() = '\x01';
        return n;
    };
    const std::string n1024 = odd(128, '\x80');
    const std::string list = dir.write("list.tsv", "ok\t" + body + "\nsmall\t" + small_body + "\nbytes\t" +
                                                       rsa_body(odd(128, '\x01'), "\x03") + "\nhuge\t" +
                                                       rsa_body(odd(2049, '\x01'), "\x03") + "\nwide-e\t" +
                                                       rsa_body(n1024, odd(128, '\x81')) + "\n");
    const Process run = cmdmint({"request", "--maker-key", maker_private, "--user-keys", list, "vok://zup/u"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string at = "cmdmint: " + list + ":";
    const std::string not_rsa = ": the key body is not an RSA public key: ";
    EXPECT_EQ(run.err, at + "2" + not_rsa + "the modulus has 512 bits, fewer than 1024\n" + at + "3" + not_rsa +
                           "the modulus has 1017 bits, fewer than 1024\n" + at + "4" + not_rsa +
                           "the modulus has 16385 bits, more than 16384\n" + at + "5" + not_rsa +
                           "the public exponent is not below the modulus\n");
}

// --output FILE: the whole result or, on any failure, the file as it was (no half file, no
// temporary left beside it).
TEST_F(Cmdmint, OutputFileIsAllOrNothing) {
    const std::string out = dir.write("urls.tsv", "the old result\n");
    const std::string good = dir.write("good.tsv", "a\t" + body + "\nb\t" + body + "\n");
    const std::string bad = dir.write("bad.tsv", "a\t" + body + "\nb\tnot a key\n");
    const std::string plain = "vok://pacman/i?apps=vim";
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = entries();

    const Process failed =
        cmdmint({"request", "--maker-key", maker_private, "--user-keys", bad, "--output", out, plain});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(read_whole_file(out), "the old result\n");
    EXPECT_EQ(entries(), before);

    const Process listed =
        cmdmint({"request", "--maker-key", maker_private, "--user-keys", good, "--output", out, plain});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    const auto lines = lines_of(read_whole_file(out));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("a\tvok:/", 0), 0u);
    EXPECT_EQ(lines[1].rfind("b\tvok:/", 0), 0u);
    EXPECT_EQ(entries(), before);

    const Process one = cmdmint({"request", "--maker-key", maker_private, "--user-key", body, "--output", out, plain});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(read_whole_file(out).rfind("vok:/", 0), 0u);
    EXPECT_EQ(lines_of(read_whole_file(out)).size(), 1u);

    // A disk that fills up (the file size limit, with SIGXFSZ ignored so that write() fails
    // instead; standard error goes through a pipe, which the limit spares): the old file stays,
    // and no temporary is left.
    const std::string old_result = read_whole_file(out);
    for (const char* which : {"--user-key", "--user-keys"}) {
        const std::string users = std::string(which) == "--user-key" ? body : good;
        const Process full = cmdmint_in_shell(
            "{ ulimit -f 0; trap '' XFSZ; TMPDIR=\"$3\" \"$0\" request --maker-key \"$1\" " + std::string(which) +
                " \"$2\" --output \"$4\" 'vok://zup/u'; echo \"status $?\"; } 2>&1 | cat >&2",
            {maker_private, users, dir.path(), out});
        EXPECT_NE(full.err.find("File too large\nstatus 1\n"), std::string::npos) << which << ": " << full.err;
        EXPECT_EQ(read_whole_file(out), old_result) << which;
        EXPECT_EQ(entries(), before) << which;
    }

    // A folder that cannot take the temporary file: nothing is read or signed.
    const Process nowhere = cmdmint(
        {"request", "--maker-key", maker_private, "--user-key", body, "--output", dir.file("no/such/dir/f"), plain});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.out, "");
}

// pub-key gives the pub.key that maker-key wrote, byte for byte; check-pub-key holds a file to
// what cmdgate reads and to a maker key, and says why a file fails.
TEST_F(Cmdmint, PubKeyAndCheckPubKeyTieAPubKeyToItsMakerKey) {
    const std::string xpub = read_whole_file(maker_public);
    const Process derived = cmdmint({"pub-key", "--maker-key", maker_private});
    EXPECT_EQ(derived.status, 0) << derived.err;
    EXPECT_EQ(derived.out, xpub);

    const Process belongs = cmdmint({"check-pub-key", "--maker-key", maker_private, maker_public});
    EXPECT_EQ(belongs.status, 0) << belongs.err;
    EXPECT_EQ(belongs.out, maker_public + ": a maker key, fingerprint SHA256:" + sha256_hex(xpub) + "\n" +
                               maker_public + ": belongs to " + maker_private + "\n");

    ASSERT_EQ(cmdmint({"maker-key", "--no-passphrase", dir.file("other")}).status, 0);
    const Process foreign =
        cmdmint({"check-pub-key", "--maker-key", dir.file("other/maker_private.pem"), maker_public});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "cmdmint: " + maker_public + " does not belong to " + dir.file("other/maker_private.pem") +
                               ": cmdgate would refuse every request it signs\n");

    std::string tprv = xpub;
    tprv.replace(1, 3, "prv");
    const struct {
        const char* what;
        std::string text;
        std::string reason;
    } bad[] = {
        {"the private key", read_whole_file(maker_private),
         "is a private key, not a pub.key; ship the pub.key that cmdmint maker-key wrote beside it"},
        {"with a line feed", xpub + "\n",
         "holds a line end, which cmdgate does not take: the file must be the key text alone"},
        {"with CR LF", xpub + "\r\n",
         "holds a line end, which cmdgate does not take: the file must be the key text alone"},
        {"an extended private key", tprv, "is an extended private key, not a pub.key"},
        {"empty", "", "is empty"},
        {"cut short", xpub.substr(0, 110), "is not a maker key: "},
    };
    for (const auto& c : bad) {
        const std::string path = dir.write("pub.key", c.text);
        const Process run = cmdmint({"check-pub-key", path});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err.rfind("cmdmint: " + path + " " + c.reason, 0), 0u) << c.what << ": " << run.err;
        // cmdgate's reader agrees.
        EXPECT_FALSE(vok::bip32_sec::verify_certificate(Bytes(64, 1), Bytes(1, 0), path)) << c.what;
    }
}

TEST(CmdmintCatalogue, StrictFailsOnAnyWarning) {
    TempDir dir{"vok-cmdmint"};
    const struct {
        const char* what;
        std::string catalogue;
        std::string warning;  // empty: none, and --strict passes
    } cases[] = {
        {"clean", "issues:\n  a: echo a\n  b: echo b\n", ""},
        {"a doubled name", "issues:\n  a: echo a\n  a: echo again\n",
         "the fix \"a\" is named on lines 2 and 3; cmdgate uses the entry on line 3"},
        {"an empty command", "issues:\n  a: \"\"\n",
         "the fix \"a\" has an empty command; cmdgate would run nothing for it"},
        {"a blank command", "issues:\n  a: \" \\t\"\n",
         "the fix \"a\" has an empty command; cmdgate would run nothing for it"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("operation.yml", c.catalogue);
        const Process lenient = cmdmint({"catalogue", path});
        EXPECT_EQ(lenient.status, 0) << c.what;
        const Process strict = cmdmint({"catalogue", "--strict", path});
        if (c.warning.empty()) {
            EXPECT_EQ(strict.status, 0) << c.what;
            EXPECT_EQ(strict.out, lenient.out) << c.what;
            continue;
        }
        EXPECT_EQ(lenient.err, "cmdmint: warning: " + path + ": " + c.warning + "\n") << c.what;
        EXPECT_EQ(strict.status, 1) << c.what;
        EXPECT_EQ(strict.out, "") << c.what;
        EXPECT_EQ(strict.err, lenient.err + "cmdmint: " + path + ": 1 warning, and --strict takes none\n") << c.what;
    }
}

// The catalogue example of cmdmint(1), taken from the page itself, passes the strict check and
// cmdgate's loader, and a request for its fixes is signed when held to it.
TEST(CmdmintManual, TheCatalogueExampleRuns) {
    const std::string page = read_whole_file(std::string(VOK_SOURCE_DIR) + "/docs/man/cmdmint.1");
    const std::string begin = ".\\\" catalogue example\n.Bd -literal -offset indent\n";
    const std::size_t at = page.find(begin);
    ASSERT_NE(at, std::string::npos) << "cmdmint.1 lost its catalogue example";
    const std::size_t end = page.find(".Ed\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string example = page.substr(at + begin.size(), end - at - begin.size());
    // mdoc escapes: \e is a backslash, \& nothing.
    for (std::size_t i; (i = example.find("\\&")) != std::string::npos;) example.erase(i, 2);
    for (std::size_t i; (i = example.find("\\e")) != std::string::npos;) example.replace(i, 2, "\\");
    TempDir dir{"vok-cmdmint"};
    const std::string path = dir.write("operation.yml", example);
    const Process strict = cmdmint({"catalogue", "--strict", path});
    EXPECT_EQ(strict.status, 0) << strict.err;
    auto db = vok::request::load_catalogue(path);
    ASSERT_TRUE(db) << db.error().text;
    EXPECT_GE(db->issues.size(), 2u);
    ASSERT_EQ(cmdmint({"maker-key", "--no-passphrase", dir.file("k")}).status, 0);
    EVP_PKEY* user = EVP_RSA_gen(1024);
    const std::string user_public = dir.write("user.pem", pem_of(user, false));
    EVP_PKEY_free(user);
    std::string ops;
    for (const auto& [name, command] : vok::request::list_issues(*db)) ops += (ops.empty() ? "" : ",") + name;
    const Process signed_for = cmdmint({"request", "--maker-key", dir.file("k/maker_private.pem"), "--catalogue", path,
                                        "--user-key", user_public, "vok://maintenance?ops=" + ops});
    EXPECT_EQ(signed_for.status, 0) << signed_for.err;
}

TEST(CmdmintUsage, HelpListsEverySubcommand) {
    const Process run = cmdmint({"--help"});
    EXPECT_EQ(run.status, 0);
    const std::string passphrase = "[--passphrase-file FILE|- | --passphrase-fd N]";
    EXPECT_EQ(run.out, "usage: cmdmint maker-key " + passphrase + " [--no-passphrase] DIR\n" +
                           "       cmdmint maker-key --pkcs11 URI DIR\n"
                           "       cmdmint request --maker-key FILE|URI " +
                           passphrase +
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
