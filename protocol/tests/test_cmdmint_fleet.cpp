// cmdmint for many users and with a protected maker key, as processes: a list minted in one run
// and each URL carried out by the real cmdgate for its own user, bad lists refused whole, the
// encrypted maker key read by OpenSSL's own tools and Python's cryptography, the passphrase
// asked on a terminal without echo.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "bip32_sec/bip32_sec.h"
#include "common/pem.h"
#include "test_support.h"

namespace {

const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string CMDGATE = VOK_CMDGATE_E2E;
const std::string DATA_DIR = VOK_E2E_DATA_DIR;
const std::string STANDINS = std::string(VOK_SOURCE_DIR) + "/protocol/tests/standins";
const std::string PLAIN = "vok://maintenance?ops=a";

using vok::test::read_whole_file;
using vok::test::RunOptions;
using vok::test::TempDir;

struct Process {
    int status = -1;
    std::string out, err;
};

Process run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    const auto ran = vok::test::run_process(argv, options);
    Process p;
    if (ran.started) p.status = ran.exited() ? ran.exit_code : 128 + ran.signal;
    p.out = ran.out;
    p.err = ran.err;
    return p;
}

Process cmdmint(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), CMDMINT);
    return run(args, options);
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A maker key (with a passphrase in a file) and users with keydesk's own key files.
class Fleet : public ::testing::Test {
protected:
    static constexpr int USERS = 5;

    void SetUp() override {
        passphrase_file = dir.write("passphrase", "correct horse battery staple\n");
        const Process made = cmdmint({"maker-key", "--passphrase-file", passphrase_file, dir.file("maker")});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(made.err, "");
        for (int i = 0; i < USERS; ++i) {
            homes.push_back(dir.file("home" + std::to_string(i)));
            ::mkdir(homes.back().c_str(), 0700);
            ASSERT_TRUE(vok::keydesk::write_user_keys(homes.back()));
            bodies.push_back(
                std::string(vok::join_pem_body(read_whole_file(homes.back() + "/.vok/user_public.pem")).view()));
        }
    }

    std::vector<std::string> request(const std::string& list, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"request",       "--maker-key", maker_private, "--passphrase-file",
                                      passphrase_file, "--user-keys", list};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(PLAIN);
        return args;
    }

    TempDir dir{"vok-fleet"};
    std::string passphrase_file;
    std::string maker_private = dir.file("maker/maker_private.pem");
    std::vector<std::string> homes, bodies;
};

TEST_F(Fleet, OneRunMintsForEveryUserInOrderAndCmdgateCarriesOutEach) {
    ::mkdir(DATA_DIR.c_str(), 0755);
    vok::test::write_whole_file(DATA_DIR + "/pub.key", read_whole_file(dir.file("maker/pub.key")));
    vok::test::write_whole_file(DATA_DIR + "/operation.yml", "issues:\n  a: echo fix-a\n");
    // Comments, blank lines, a CR LF line and a last line without a line end; names as given.
    const std::vector<std::string> names{"zed", "alice smith", "b\xC3\xB6rk", " #3 (a comment starts its line)", "eve"};
    std::string list = "# the fleet\n\n";
    for (int i = 0; i < USERS; ++i)
        list += names[i] + "\t" + bodies[i] + (i == 1 ? "\r\n" : i == 2 ? "\n  \t\n" : i + 1 < USERS ? "\n" : "");
    const std::string list_path = dir.write("users.tsv", list);
    const char* path = std::getenv("PATH");

    for (const std::string jobs : {"1", "3", ""}) {
        const bool from_stdin = jobs.empty();
        RunOptions options;
        if (from_stdin) options.input = list;
        const Process minted =
            cmdmint(request(from_stdin ? "-" : list_path,
                            from_stdin ? std::vector<std::string>{} : std::vector<std::string>{"--jobs", jobs}),
                    options);
        ASSERT_EQ(minted.status, 0) << minted.err;
        EXPECT_EQ(minted.err, "");  // no progress line when standard error is not a terminal
        const auto out = lines_of(minted.out);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(USERS)) << minted.out;
        for (int i = 0; i < USERS; ++i) {
            const std::string& line = out[i];
            ASSERT_EQ(line.substr(0, names[i].size() + 1), names[i] + "\t") << line;
            const std::string url = line.substr(names[i].size() + 1);
            const std::string cert_line = "cert path: " + url.substr(4, url.find('?') - 4) + "\n";
            for (int home = 0; home < USERS; ++home) {
                RunOptions gate;
                gate.env["HOME"] = homes[home];
                gate.env["PATH"] = STANDINS + ":" + (path ? path : "/usr/bin:/bin");
                const Process o = run({CMDGATE, url}, gate);
                EXPECT_EQ(o.status, 0) << o.err;
                // Carried out for its own user; another user's key cannot open it.
                EXPECT_EQ(o.out, cert_line + "Success\n" +
                                     (home == i ? "fix-a\n" : "Unable to decrypt command.\ndecryption error\n"))
                    << names[i] << " at home " << home;
                if (home != i && home != (i + 1) % USERS) break;  // one other user is enough
            }
        }
    }
}

TEST_F(Fleet, ABadListPrintsEveryBadLineAndNoUrlAtAll) {
    const std::string good = "ok\t" + bodies[0] + "\n";
    std::string many;  // more lines than one unit of work, so that earlier ones are minted first
    for (int i = 0; i < 700; ++i) many += "u" + std::to_string(i) + "\t" + bodies[i % USERS] + "\n";
    const struct {
        const char* what;
        std::string list;
        std::string err;  // exactly, with LIST for the list's path
    } cases[] = {
        {"a tab missing", good + "nobody " + bodies[1] + "\n",
         "cmdmint: LIST:2: no tab between the name and the key body\n"},
        {"an empty name", "\t" + bodies[1] + "\n" + good, "cmdmint: LIST:1: the name before the tab is empty\n"},
        {"a body that is not base64", good + "x\t" + bodies[1].substr(0, 215) + "*\n",
         "cmdmint: LIST:2: the key body is not base64: invalid character at offset 215\n"},
        {"a body cut short", good + "x\t" + bodies[1].substr(0, 200) + "\n",
         "cmdmint: LIST:2: the key body is not an RSA public key: the SubjectPublicKeyInfo is not a SEQUENCE\n"},
        {"a body with a space after it", good + "x\t" + bodies[1] + " \n",
         "cmdmint: LIST:2: the key body is not base64: last group holds a single character at offset 216\n"},
        {"a name twice, and again", good + "x\t" + bodies[1] + "\nok\t" + bodies[2] + "\n# ok\nok\t" + bodies[3] + "\n",
         "cmdmint: LIST:3: the name is also on line 1\ncmdmint: LIST:5: the name is also on line 1\n"},
        {"three faults, in line order", "a\n" + good + "b\tAAAA\n\t\n" + good,
         "cmdmint: LIST:1: no tab between the name and the key body\n"
         "cmdmint: LIST:3: the key body is not an RSA public key: the SubjectPublicKeyInfo is not a SEQUENCE\n"
         "cmdmint: LIST:5: the name is also on line 2\n"},
        {"the last of 700 lines bad", many + "late\n", "cmdmint: LIST:701: no tab between the name and the key body\n"},
        {"a line too long", good + std::string(70000, 'x') + "\n",
         "cmdmint: LIST:2: the line is longer than 65536 bytes\n"},
        {"an empty list", "", "cmdmint: LIST: no users in the list\n"},
        {"nothing but comments and blank lines", "# none yet\n\n \t\r\n", "cmdmint: LIST: no users in the list\n"},
    };
    for (const auto& c : cases) {
        const std::string list = dir.write("list.tsv", c.list);
        const Process run = cmdmint(request(list, {"--jobs", "4"}));
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        std::string expected = c.err;
        for (std::size_t at; (at = expected.find("LIST")) != std::string::npos;) expected.replace(at, 4, list);
        EXPECT_EQ(run.err, expected) << c.what;
    }

    // A command too long for the users' keys is a fault of each line.
    const std::string list = dir.write("list.tsv", good + "x\t" + bodies[1] + "\n");
    auto args = request(list);
    args.back() = "vok://maintenance?ops=" + std::string(41, 'x');
    const Process too_long = cmdmint(args);
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.out, "");
    EXPECT_EQ(too_long.err, "cmdmint: " + list + ":1: the command is 63 bytes; this key takes at most 62\ncmdmint: " +
                                list + ":2: the command is 63 bytes; this key takes at most 62\n");
}

TEST_F(Fleet, ListOptionsAreChecked) {
    const std::string list = dir.write("list.tsv", "ok\t" + bodies[0] + "\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"--jobs 0", request(list, {"--jobs", "0"}), 2},
        {"--jobs not a number", request(list, {"--jobs", "4x"}), 2},
        {"--jobs too many", request(list, {"--jobs", "100000"}), 2},
        {"--jobs without a list",
         {"request", "--maker-key", maker_private, "--user-key", bodies[0], "--jobs", "2", PLAIN},
         2},
        {"--user-key and --user-keys",
         {"request", "--maker-key", maker_private, "--user-key", bodies[0], "--user-keys", list, PLAIN},
         2},
        {"a list that is not there", request(dir.file("missing.tsv")), 1},
        {"a list that is a folder", request(dir.path()), 1},
    };
    for (const auto& c : cases) {
        const Process run = cmdmint(c.args);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << c.what << ": " << run.err;
    }
}

TEST_F(Fleet, TheEncryptedMakerKeyIsPbes2WithScryptAndAes256AndOpensslReadsIt) {
    const std::string pem = read_whole_file(maker_private);
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n", 0), 0u);
    EXPECT_EQ(pem.find("passphrase"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(maker_private.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Process parsed = run({"/usr/bin/openssl", "asn1parse", "-in", maker_private});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    for (const char* part : {":PBES2", ":scrypt", ":aes-256-cbc"})
        EXPECT_NE(parsed.out.find(part), std::string::npos) << part << "\n" << parsed.out;

    // Both independent readers open it with the passphrase and find the key behind pub.key.
    auto maker = vok::bip32_sec::parse_maker_key(read_whole_file(dir.file("maker/pub.key")));
    ASSERT_TRUE(maker);
    std::string point_hex;
    for (const auto b : maker->point) {
        static constexpr char HEX[] = "0123456789abcdef";
        point_hex += HEX[b >> 4];
        point_hex += HEX[b & 15];
    }
    const Process ec = run({"/usr/bin/openssl", "ec", "-in", maker_private, "-passin", "file:" + passphrase_file,
                            "-conv_form", "compressed", "-pubout", "-outform", "DER"});
    ASSERT_EQ(ec.status, 0) << ec.err;
    ASSERT_GE(ec.out.size(), 33u);
    EXPECT_EQ(ec.out.substr(ec.out.size() - 33), std::string(maker->point.begin(), maker->point.end()));
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "k = s.load_pem_private_key(open(sys.argv[1], 'rb').read(), password=sys.argv[2].encode())\n"
        "print(k.curve.name, k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint).hex())\n";
    const Process py = run({"/usr/bin/python3", "-c", script, maker_private, "correct horse battery staple"});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "secp256k1 " + point_hex + "\n");
    const Process wrong = run({"/usr/bin/python3", "-c", script, maker_private, "correct horse battery stapler"});
    EXPECT_NE(wrong.status, 0);
}

TEST_F(Fleet, AWrongPassphraseOrADamagedFileMintsNothing) {
    const std::string list = dir.write("list.tsv", "ok\t" + bodies[0] + "\n");
    const std::string pem = read_whole_file(maker_private);
    const std::string wrong = dir.write("wrong", "correct horse battery stapler\n");
    auto with_key = [&](const std::string& key, const std::string& passphrase) {
        return std::vector<std::string>{"request",  "--maker-key", key,       "--passphrase-file",
                                        passphrase, "--user-key",  bodies[0], PLAIN};
    };
    // The first line without its LF is the passphrase, as OpenSSL reads "-pass file:".
    for (const char* same : {"correct horse battery staple", "correct horse battery staple\nmore\n"}) {
        const Process ok = cmdmint(with_key(maker_private, dir.write("same", same)));
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(ok.out.rfind("vok:/", 0), 0u);
    }
    const Process bad = cmdmint(with_key(maker_private, wrong));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "cmdmint: wrong passphrase for " + maker_private + "\n");
    const Process bad_list =
        cmdmint({"request", "--maker-key", maker_private, "--passphrase-file", wrong, "--user-keys", list, PLAIN});
    EXPECT_EQ(bad_list.status, 1);
    EXPECT_EQ(bad_list.out, "");
    EXPECT_EQ(bad_list.err, "cmdmint: wrong passphrase for " + maker_private + "\n");

    // Cut after its first line, in its body, at a line end, before its last line: never read,
    // and never mistaken for a wrong passphrase.
    const std::size_t end_line = pem.rfind("-----END");
    for (const std::size_t cut : {std::size_t{39}, pem.size() / 2, pem.find("\r\n", 100) + 2, end_line}) {
        const std::string cut_file = dir.write("cut.pem", pem.substr(0, cut));
        const Process run = cmdmint(with_key(cut_file, passphrase_file));
        EXPECT_EQ(run.status, 1) << cut;
        EXPECT_EQ(run.out, "") << cut;
        EXPECT_EQ(run.err.find("wrong passphrase"), std::string::npos) << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    }
    // A blank line after the end is no damage.
    const Process padded = cmdmint(with_key(dir.write("padded.pem", pem + "\n\n"), passphrase_file));
    EXPECT_EQ(padded.status, 0) << padded.err;

    // No passphrase and no terminal to ask on.
    const Process asked = cmdmint({"request", "--maker-key", maker_private, "--user-key", bodies[0], PLAIN});
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.out, "");
    EXPECT_EQ(asked.err, "cmdmint: " + maker_private +
                             " is encrypted and there is no terminal to ask for the passphrase: give "
                             "--passphrase-file FILE\n");
    const Process empty = cmdmint(with_key(maker_private, dir.write("empty", "\n")));
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
}

TEST(FleetMakerKey, NoPassphraseWritesThePlainFormWithAWarning) {
    TempDir dir{"vok-fleet"};
    const Process plain = cmdmint({"maker-key", "--no-passphrase", dir.file("k")});
    EXPECT_EQ(plain.status, 0);
    const std::string pub_key = read_whole_file(dir.file("k/pub.key"));
    EXPECT_EQ(plain.out, "private key: " + dir.file("k") + "/maker_private.pem (not encrypted)\npub.key: " +
                             dir.file("k") + "/pub.key\nfingerprint: SHA256:" + sha256_hex(pub_key) + "\n");
    EXPECT_EQ(plain.err, "cmdmint: warning: " + dir.file("k") +
                             "/maker_private.pem is not encrypted; whoever reads it can sign requests for every "
                             "user\n");
    EXPECT_EQ(read_whole_file(dir.file("k/maker_private.pem")).rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);

    const Process none = cmdmint({"maker-key", dir.file("n")});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "cmdmint: no terminal to ask for the passphrase: give --passphrase-file FILE, or --no-passphrase for an "
              "unencrypted key\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("n")));
}

// A program on a pseudo-terminal of its own (its controlling terminal, so /dev/tty), fed one
// answer per prompt; everything the terminal showed comes back.
struct TerminalRun {
    int status = -1;
    std::string shown;
};

TerminalRun on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& answers) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) break;
        if (p.revents & POLLIN) {
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            run.shown.append(buf, static_cast<std::size_t>(n));
            // Each prompt ends in ": "; the answer goes in once echo is off, so it must not show.
            const std::size_t prompts = [&] {
                std::size_t count = 0;
                for (std::size_t at = 0; (at = run.shown.find(": ", at)) != std::string::npos; at += 2) ++count;
                return count;
            }();
            if (answered < answers.size() && prompts > answered) {
                const std::string line = answers[answered++] + "\n";
                (void)!::write(master, line.data(), line.size());
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            break;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    ::close(master);
    return run;
}

TEST(FleetMakerKey, ThePassphraseIsAskedTwiceOnTheTerminalWithoutEcho) {
    TempDir dir{"vok-fleet"};
    const std::string key_dir = dir.file("k");
    const std::string key = key_dir + "/maker_private.pem";

    const TerminalRun differ = on_terminal({CMDMINT, "maker-key", key_dir}, {"first try", "second try"});
    EXPECT_EQ(differ.status, 1) << differ.shown;
    EXPECT_NE(differ.shown.find("the two passphrases differ"), std::string::npos) << differ.shown;
    EXPECT_FALSE(std::filesystem::exists(key));

    const TerminalRun made = on_terminal({CMDMINT, "maker-key", key_dir}, {"s3cret words", "s3cret words"});
    EXPECT_EQ(made.status, 0) << made.shown;
    EXPECT_NE(made.shown.find("Passphrase for " + key + ": "), std::string::npos) << made.shown;
    EXPECT_NE(made.shown.find("Again: "), std::string::npos) << made.shown;
    EXPECT_EQ(made.shown.find("s3cret"), std::string::npos) << made.shown;
    EXPECT_EQ(read_whole_file(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);

    // request asks once, and only because the key is encrypted.
    TempDir home{"vok-fleet-home"};
    ASSERT_TRUE(vok::keydesk::write_user_keys(home.path()));
    const std::string user = home.path() + "/.vok/user_public.pem";
    const TerminalRun minted =
        on_terminal({CMDMINT, "request", "--maker-key", key, "--user-key", user, PLAIN}, {"s3cret words"});
    EXPECT_EQ(minted.status, 0) << minted.shown;
    EXPECT_EQ(minted.shown.find("s3cret"), std::string::npos) << minted.shown;
    EXPECT_NE(minted.shown.find("vok:/"), std::string::npos) << minted.shown;
    const TerminalRun wrong =
        on_terminal({CMDMINT, "request", "--maker-key", key, "--user-key", user, PLAIN}, {"not it"});
    EXPECT_EQ(wrong.status, 1) << wrong.shown;
    EXPECT_NE(wrong.shown.find("cmdmint: wrong passphrase for " + key), std::string::npos) << wrong.shown;
    EXPECT_EQ(wrong.shown.find("vok:/"), std::string::npos) << wrong.shown;
}

TEST(FleetProgress, ATerminalSeesTheProgressLine) {
    TempDir dir{"vok-fleet"};
    ASSERT_EQ(cmdmint({"maker-key", "--no-passphrase", dir.file("k")}).status, 0);
    ASSERT_TRUE(vok::keydesk::write_user_keys(dir.path()));
    const std::string body(vok::join_pem_body(read_whole_file(dir.path() + "/.vok/user_public.pem")).view());
    std::string list;
    for (int i = 0; i < 300; ++i) list += "u" + std::to_string(i) + "\t" + body + "\n";
    const std::string list_path = dir.write("list.tsv", list);
    // On the terminal: output and the final progress line (standard output goes to a file).
    const TerminalRun run = on_terminal(
        {"/bin/sh", "-c", "exec \"$0\" request --maker-key \"$1\" --user-keys \"$2\" vok://os/x --force > \"$3\"",
         CMDMINT, dir.file("k/maker_private.pem"), list_path, dir.file("out.tsv")},
        {});
    EXPECT_EQ(run.status, 0) << run.shown;
    // The share of the file read so far, as the list is read only once.
    EXPECT_NE(run.shown.find("minted 300 (100%), "), std::string::npos) << run.shown;
    EXPECT_EQ(lines_of(read_whole_file(dir.file("out.tsv"))).size(), 300u);
}

}  // namespace
