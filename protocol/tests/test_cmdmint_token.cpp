// cmdmint with the maker key in a PKCS#11 token, SoftHSM2's, in a token folder of the test's
// own: the key made on a fresh token, a list minted with it and each URL carried out by the real
// cmdgate, the private key unreadable through the token's own interface, and the faults a
// maker meets told plainly.
#include <gtest/gtest.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "bip32_sec/bip32_sec.h"
#include "common/pem.h"
#include "request/request_url.h"
#include "test_support.h"

namespace {

const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string CMDGATE = VOK_CMDGATE_E2E;
const std::string DATA_DIR = VOK_E2E_DATA_DIR;
const std::string MODULE = VOK_SOFTHSM2_MODULE;
const std::string SOFTHSM2_UTIL = VOK_SOFTHSM2_UTIL;
const std::string STANDINS = std::string(VOK_SOURCE_DIR) + "/protocol/tests/standins";
const std::string PLAIN = "vok://maintenance?ops=a";
constexpr const char* PIN = "246810";

using vok::test::read_whole_file;
using vok::test::RunOptions;
using vok::test::TempDir;

struct Process {
    int status = -1;
    std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fresh SoftHSM2 token ("vok-maker") in the test's folder, and users with keydesk's key files.
class Token : public ::testing::Test {
protected:
    static constexpr int USERS = 3;

    void SetUp() override {
        ::mkdir(dir.file("tokens").c_str(), 0700);
        ::mkdir(dir.file("home").c_str(), 0700);
        conf = dir.write("softhsm2.conf", "directories.tokendir = " + dir.file("tokens") +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n");
        env["SOFTHSM2_CONF"] = conf;
        env["HOME"] = dir.file("home");
        const Process init =
            run({SOFTHSM2_UTIL, "--init-token", "--free", "--label", "vok-maker", "--pin", PIN, "--so-pin", "13579"});
        ASSERT_EQ(init.status, 0) << init.err;
        pin_file = dir.write("pin", std::string(PIN) + "\n");
        for (int i = 0; i < USERS; ++i) {
            homes.push_back(dir.file("user" + std::to_string(i)));
            ::mkdir(homes.back().c_str(), 0700);
            ASSERT_TRUE(vok::keydesk::write_user_keys(homes.back()));
            bodies.push_back(
                std::string(vok::join_pem_body(read_whole_file(homes.back() + "/.vok/user_public.pem")).view()));
        }
    }

    Process run(const std::vector<std::string>& argv) const {
        RunOptions options;
        options.env = env;
        const auto ran = vok::test::run_process(argv, options);
        Process p;
        if (ran.started) p.status = ran.exited() ? ran.exit_code : 128 + ran.signal;
        p.out = ran.out;
        p.err = ran.err;
        return p;
    }
    Process cmdmint(std::vector<std::string> args) const {
        args.insert(args.begin(), CMDMINT);
        return run(args);
    }

    TempDir dir{"vok-token"};
    std::string conf, pin_file;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> homes, bodies;
};

// The token's objects as any PKCS#11 program sees them, through SoftHSM2's module itself.
class TokenView {
public:
    // SoftHSM2 reads its configuration's path from the environment when the module starts.
    explicit TokenView(const std::string& conf) {
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        module_ = p11_kit_module_load(MODULE.c_str(), P11_KIT_MODULE_UNMANAGED);
        if (!module_ || p11_kit_module_initialize(module_) != CKR_OK) return;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (module_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count < 1) return;
        for (CK_ULONG i = 0; i < count && !open_; ++i) {
            CK_TOKEN_INFO info;
            if (module_->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
                std::string(reinterpret_cast<const char*>(info.label), 9) != "vok-maker")
                continue;
            open_ = module_->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session_) == CKR_OK;
        }
        if (open_)
            logged_in_ = module_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(PIN)),
                                          6) == CKR_OK;
    }
    TokenView(const TokenView&) = delete;
    TokenView& operator=(const TokenView&) = delete;
    ~TokenView() {
        if (open_) module_->C_CloseSession(session_);
        if (module_) {
            p11_kit_module_finalize(module_);
            p11_kit_module_release(module_);
        }
    }
    bool ready() const { return logged_in_; }

    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS wanted) {
        CK_ATTRIBUTE tmpl{CKA_CLASS, &wanted, sizeof wanted};
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG n = 0;
        module_->C_FindObjectsInit(session_, &tmpl, 1);
        module_->C_FindObjects(session_, found.data(), found.size(), &n);
        module_->C_FindObjectsFinal(session_);
        found.resize(n);
        return found;
    }
    // The attribute's value and the call's result.
    std::pair<CK_RV, std::vector<CK_BYTE>> get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        std::vector<CK_BYTE> value(256);
        CK_ATTRIBUTE a{type, value.data(), value.size()};
        const CK_RV rv = module_->C_GetAttributeValue(session_, object, &a, 1);
        value.resize(rv == CKR_OK ? a.ulValueLen : 0);
        return {rv, value};
    }

private:
    CK_FUNCTION_LIST* module_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    bool open_ = false, logged_in_ = false;
};

TEST_F(Token, AKeyMadeOnTheTokenMintsALinkForEachUserThatCmdgateCarriesOut) {
    const std::string uri = "pkcs11:token=vok-maker;object=release?module-path=" + MODULE;
    const Process made = cmdmint({"maker-key", "--pkcs11", uri + "&pin-value=" + PIN, dir.file("maker")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pub_key = read_whole_file(dir.file("maker/pub.key"));
    ASSERT_TRUE(vok::bip32_sec::parse_maker_key(pub_key)) << pub_key;
    // Its path and fingerprint are printed, as for a key file: the SHA-256 that sha256sum shows.
    const auto summed = vok::test::run_process({"/usr/bin/sha256sum", dir.file("maker/pub.key")});
    ASSERT_GE(summed.out.size(), 64u);
    EXPECT_EQ(made.out,
              "pub.key: " + dir.file("maker/pub.key") + "\nfingerprint: SHA256:" + summed.out.substr(0, 64) + "\n");
    // A second key under the same label is refused, and no pub.key is written for it.
    const Process again = cmdmint({"maker-key", "--pkcs11", uri + "&pin-value=" + PIN, dir.file("again")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "cmdmint: the token vok-maker already holds a key pkcs11:token=vok-maker;object=release\n");
    struct stat st {};
    EXPECT_NE(::stat(dir.file("again/pub.key").c_str(), &st), 0);

    ::mkdir(DATA_DIR.c_str(), 0755);
    vok::test::write_whole_file(DATA_DIR + "/pub.key", pub_key);
    vok::test::write_whole_file(DATA_DIR + "/operation.yml", "issues:\n  a: echo fix-a\n");
    // Each user twice more under other names: enough signatures that, unless s is brought to
    // the lower half, some would be refused (each lands in the upper half by chance, one in two).
    std::string list;
    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round)
        for (int i = 0; i < USERS; ++i)
            list += "u" + std::to_string(i) + "-" + std::to_string(round) + "\t" + bodies[i] + "\n";
    const std::string list_path = dir.write("users.tsv", list);
    // The modules p11-kit knows (SoftHSM2's among them), the PIN from a file.
    const std::string signing_uri = "pkcs11:token=vok-maker;object=release?pin-source=file:" + pin_file;
    const Process minted =
        cmdmint({"request", "--maker-key", signing_uri, "--user-keys", list_path, "--jobs", "3", PLAIN});
    ASSERT_EQ(minted.status, 0) << minted.err;
    const auto out = lines_of(minted.out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(ROUNDS * USERS));

    const std::string key_path = dir.write("pub.key", pub_key);
    const char* path = std::getenv("PATH");
    for (std::size_t line = 0; line < out.size(); ++line) {
        const std::string url = out[line].substr(out[line].find('\t') + 1);
        auto parts = vok::request::split_request_url(url);
        ASSERT_TRUE(parts && parts->command_text) << url;
        auto certificate = vok::request::decode_request_text(*vok::request::certificate_text(parts->path));
        auto ciphertext = vok::request::decode_request_text(*parts->command_text);
        ASSERT_TRUE(certificate && ciphertext) << url;
        auto verified = vok::bip32_sec::verify_certificate(*certificate, *ciphertext, key_path);
        EXPECT_TRUE(verified && verified->verified) << "line " << line + 1;
        if (line >= USERS) continue;  // cmdgate itself for the first link of each user
        const int own = static_cast<int>(line);
        for (const int home : {own, (own + 1) % USERS}) {
            RunOptions gate;
            gate.env["HOME"] = homes[home];
            gate.env["PATH"] = STANDINS + ":" + (path ? path : "/usr/bin:/bin");
            const auto o = vok::test::run_process({CMDGATE, url}, gate);
            const std::string cert_line = "cert path: " + url.substr(4, url.find('?') - 4) + "\n";
            EXPECT_EQ(o.out, cert_line + "Success\n" +
                                 (home == own ? "fix-a\n" : "Unable to decrypt command.\ndecryption error\n"))
                << "user " << own << " at home " << home << ": " << o.err;
        }
    }

    // The private key stays in the token: sensitive, never extractable, its value refused.
    TokenView view(conf);
    ASSERT_TRUE(view.ready());
    const auto keys = view.find(CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(view.get(keys[0], CKA_VALUE).first, CKR_ATTRIBUTE_SENSITIVE);
    for (const auto& [attribute, expected] :
         {std::pair{CKA_SENSITIVE, CK_TRUE}, std::pair{CKA_ALWAYS_SENSITIVE, CK_TRUE},
          std::pair{CKA_EXTRACTABLE, CK_FALSE}, std::pair{CKA_NEVER_EXTRACTABLE, CK_TRUE}}) {
        const auto [rv, value] = view.get(keys[0], attribute);
        ASSERT_EQ(rv, CKR_OK) << attribute;
        ASSERT_EQ(value.size(), 1u);
        EXPECT_EQ(value[0], expected) << attribute;
    }
    // And the public key object is the pub.key's.
    const auto publics = view.find(CKO_PUBLIC_KEY);
    ASSERT_EQ(publics.size(), 1u);
    EXPECT_EQ(view.get(publics[0], CKA_EC_PARAMS).second,
              (std::vector<CK_BYTE>{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}));
}

TEST_F(Token, FaultsAreToldWithoutThePin) {
    const std::string token = "pkcs11:token=vok-maker;object=release";
    const std::string module = "module-path=" + MODULE;
    ASSERT_EQ(
        cmdmint({"maker-key", "--pkcs11", token + "?" + module + "&pin-source=" + pin_file, dir.file("maker")}).status,
        0);
    const std::string user = bodies[0];
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"a wrong PIN",
         {"request", "--maker-key", token + "?pin-value=111111&" + module, "--user-key", user, PLAIN},
         1,
         "cmdmint: wrong PIN for the token vok-maker\n"},
        {"no PIN and no terminal",
         {"request", "--maker-key", token + "?" + module, "--user-key", user, PLAIN},
         1,
         "cmdmint: the token vok-maker needs a PIN and there is no terminal to ask on: give pin-source or pin-value in "
         "the URI\n"},
        {"no such key",
         {"request", "--maker-key", "pkcs11:token=vok-maker;object=other?pin-value=" + std::string(PIN), "--user-key",
          user, PLAIN},
         1,
         "cmdmint: no EC private key on the token vok-maker matches pkcs11:token=vok-maker;object=other\n"},
        {"no such token",
         {"request", "--maker-key", "pkcs11:token=elsewhere?pin-value=1", "--user-key", user, PLAIN},
         1,
         "cmdmint: no token matches pkcs11:token=elsewhere\n"},
        {"a PIN among the path attributes",
         {"request", "--maker-key", "pkcs11:token=elsewhere;pin-value=111111;object=x", "--user-key", user, PLAIN},
         1,
         "cmdmint: no token matches pkcs11:token=elsewhere;object=x\n"},
        {"not a URI",
         {"request", "--maker-key", "pkcs11:token=%zz", "--user-key", user, PLAIN},
         1,
         "cmdmint: not a PKCS#11 URI: " + std::string(p11_kit_uri_message(P11_KIT_URI_BAD_ENCODING)) + "\n"},
        {"a passphrase file for a token",
         {"request", "--maker-key", token, "--passphrase-file", pin_file, "--user-key", user, PLAIN},
         2,
         "cmdmint: --passphrase-file goes with a key file, not a token\n"},
        {"a new key without a label",
         {"maker-key", "--pkcs11", "pkcs11:token=vok-maker?pin-value=" + std::string(PIN), dir.file("nolabel")},
         1,
         "cmdmint: the URI names no object (object=LABEL) for the new key\n"},
        {"a pub.key already there",
         {"maker-key", "--pkcs11", token + "2?pin-value=" + std::string(PIN), dir.file("maker")},
         1,
         "cmdmint: " + dir.file("maker/pub.key") + " already exists\n"},
    };
    for (const auto& c : cases) {
        const Process p = cmdmint(c.args);
        EXPECT_EQ(p.status, c.status) << c.what << ": " << p.err;
        EXPECT_EQ(p.out, "") << c.what;
        EXPECT_EQ(p.err, c.err) << c.what;
        EXPECT_EQ(p.err.find("111111"), std::string::npos) << c.what;
        EXPECT_EQ(p.err.find(PIN), std::string::npos) << c.what;
    }
}

// The PIN asked on the terminal when the URI gives none, without echo, as the passphrase is.
TEST_F(Token, WithoutAPinInTheUriItIsAskedOnTheTerminal) {
    const std::string uri = "pkcs11:token=vok-maker;object=release?module-path=" + MODULE;
    ASSERT_EQ(cmdmint({"maker-key", "--pkcs11", uri + "&pin-source=" + pin_file, dir.file("maker")}).status, 0);
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string script = "exec \"$0\" request --maker-key \"$1\" --user-key \"$2\" \"$4\" > \"$3\"";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), CMDMINT.c_str(), uri.c_str(), bodies[0].c_str(),
                dir.file("url").c_str(), PLAIN.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string shown;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) < 0) break;
        if ((p.revents & POLLIN) == 0) {
            if (p.revents & (POLLHUP | POLLERR)) break;
            continue;
        }
        char buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
        if (!answered && shown.find("PIN for token vok-maker: ") != std::string::npos) {
            const std::string line = std::string(PIN) + "\n";
            answered = ::write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        }
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_TRUE(answered) << shown;
    EXPECT_EQ(shown.find(PIN), std::string::npos) << shown;
    EXPECT_EQ(dir.read("url").rfind("vok:/", 0), 0u) << shown;
}

}  // namespace
