// The maker key's passphrase as cmdmint reads it: on a pseudo-terminal of its own, where the
// signal keys and signals end the prompt at once and leave the terminal as it was; and from a
// file, standard input or a descriptor, line by line as the real openssl command reads
// "-pass file:".
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bin/cmdmint/passphrase.h"
#include "test_support.h"

namespace {

const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string OPENSSL = "/usr/bin/openssl";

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

// cmdmint on a pseudo-terminal that is its controlling terminal; the test keeps the terminal's
// own side open to read its settings after cmdmint has gone.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& args) {
        if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) return;
        ::tcgetattr(terminal_, &before_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(terminal_, TIOCSCTTY, 0);
            ::dup2(terminal_, 0);
            ::dup2(terminal_, 1);
            ::dup2(terminal_, 2);
            ::close(master_);
            const rlimit no_core{0, 0};  // SIGQUIT's core would land in the test's folder
            ::setrlimit(RLIMIT_CORE, &no_core);
            std::vector<char*> argv;
            argv.reserve(args.size() + 1);
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;
    ~OnTerminal() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(terminal_);
    }

    // Reads what the terminal shows until it holds `text` `times` times (or 20 s pass).
    bool wait_for(const std::string& text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count(text) < times) {
            if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
        }
        return true;
    }
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
    void signal(int sig) { ::kill(pid_, sig); }
    // The wait status once cmdmint has ended (at most 20 s); what was shown is read meanwhile.
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            (void)read_some();
        }
        return status_;
    }
    bool settings_as_before() const {
        termios now{};
        if (::tcgetattr(terminal_, &now) != 0) return false;
        return now.c_lflag == before_.c_lflag && now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag;
    }
    bool echo_now() const {
        termios now{};
        return ::tcgetattr(terminal_, &now) == 0 && (now.c_lflag & ECHO) != 0;
    }
    const std::string& shown() const { return shown_; }

private:
    // What the terminal shows within 100 ms; false once it has closed.
    bool read_some() {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) return true;
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        shown_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = shown_.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }
    int master_ = -1, terminal_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    termios before_{};
    std::string shown_;
};

TEST(PassphrasePrompt, EachSignalRestoresTheTerminalAndEndsCmdmintAsTheSignalWould) {
    TempDir dir{"vok-passphrase"};
    const struct {
        const char* what;
        int sig;
        std::string keys;    // typed instead of sending the signal
        bool again = false;  // at "Again: ", the first passphrase given
    } cases[] = {
        {"Ctrl-C", SIGINT, "half a passphrase\x03"},
        {"Ctrl-\\", SIGQUIT, "ab\x1c"},
        {"SIGINT", SIGINT, ""},
        {"SIGTERM", SIGTERM, ""},
        {"SIGHUP", SIGHUP, ""},
        {"SIGQUIT", SIGQUIT, ""},
        {"SIGTERM at the second prompt", SIGTERM, "", true},
        {"Ctrl-C at the second prompt", SIGINT, "x\x03", true},
    };
    for (const auto& c : cases) {
        const std::string key_dir =
            dir.file(std::string("k") + std::to_string(c.sig) + (c.keys.empty() ? "s" : "k") + (c.again ? "a" : ""));
        OnTerminal term({CMDMINT, "maker-key", key_dir});
        ASSERT_TRUE(term.wait_for("Passphrase for ")) << c.what << ": " << term.shown();
        if (c.again) {
            term.type("first one\n");
            ASSERT_TRUE(term.wait_for("Again: ")) << c.what << ": " << term.shown();
        }
        EXPECT_FALSE(term.echo_now()) << c.what;
        if (c.keys.empty())
            term.signal(c.sig);
        else
            term.type(c.keys);  // no Enter: the key alone must end the prompt
        const int status = term.wait();
        ASSERT_GE(status, 0) << c.what << ": still waiting; " << term.shown();
        EXPECT_TRUE(WIFSIGNALED(status)) << c.what << ": " << term.shown();
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.sig) << c.what;
        }
        EXPECT_TRUE(term.settings_as_before()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(key_dir + "/maker_private.pem")) << c.what;
    }
}

TEST(PassphrasePrompt, CtrlZIsNoPassphraseByteAndTheLineIsAskedAgain) {
    TempDir dir{"vok-passphrase"};
    const std::string key_dir = dir.file("k");
    OnTerminal term({CMDMINT, "maker-key", key_dir});
    ASSERT_TRUE(term.wait_for("Passphrase for ")) << term.shown();
    // The terminal drops "ab" with the signal; cmdmint, which cannot stop here (it is alone in
    // its session), asks again.
    term.type("ab\x1a");
    ASSERT_TRUE(term.wait_for("Passphrase for ", 2)) << term.shown();
    term.type("pass\n");
    ASSERT_TRUE(term.wait_for("Again: ")) << term.shown();
    term.type("pass\n");
    const int status = term.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << term.shown();
    EXPECT_TRUE(term.settings_as_before());
    // The passphrase is "pass", nothing of "ab" or the Ctrl-Z in it.
    const Process opened =
        run({OPENSSL, "pkey", "-in", key_dir + "/maker_private.pem", "-passin", "pass:pass", "-noout"});
    EXPECT_EQ(opened.status, 0) << opened.err;
}

TEST(PassphraseSources, LinesAreReadAsOpensslReadsPassFile) {
    TempDir dir{"vok-passphrase"};
    const std::string crlf = dir.write("crlf", "pass words\r\nsecond line\n");
    const std::string lf = dir.write("lf", "pass words\n");

    // cmdmint's key, opened by openssl with the same file: the CR is part of the passphrase.
    ASSERT_EQ(run({CMDMINT, "maker-key", "--passphrase-file", crlf, dir.file("k")}).status, 0);
    const std::string key = dir.file("k/maker_private.pem");
    EXPECT_EQ(run({OPENSSL, "pkey", "-in", key, "-passin", "file:" + crlf, "-noout"}).status, 0);
    EXPECT_NE(run({OPENSSL, "pkey", "-in", key, "-passin", "file:" + lf, "-noout"}).status, 0);

    // openssl's key (its default PBES2, PBKDF2 with HMAC-SHA-256), opened by cmdmint.
    const std::string plain = dir.file("plain.pem");
    ASSERT_EQ(run({OPENSSL, "pkey", "-in", key, "-passin", "file:" + crlf, "-out", plain}).status, 0);
    for (const std::string& scheme : {std::string("-v2prf"), std::string("-scrypt")}) {
        std::vector<std::string> args{
            OPENSSL, "pkcs8", "-topk8", "-in", plain, "-passout", "file:" + crlf, "-out", dir.file("openssl.pem")};
        if (scheme == "-scrypt")
            args.push_back("-scrypt");
        else
            args.insert(args.end(), {"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA512"});
        ASSERT_EQ(run(args).status, 0) << scheme;
        const Process same = run({CMDMINT, "check-pub-key", "--maker-key", dir.file("openssl.pem"), "--passphrase-file",
                                  crlf, dir.file("k/pub.key")});
        EXPECT_EQ(same.status, 0) << scheme << ": " << same.err;
        const Process other = run({CMDMINT, "check-pub-key", "--maker-key", dir.file("openssl.pem"),
                                   "--passphrase-file", lf, dir.file("k/pub.key")});
        EXPECT_EQ(other.status, 1) << scheme;
        EXPECT_EQ(other.err, "cmdmint: wrong passphrase for " + dir.file("openssl.pem") + "\n") << scheme;
    }

    // Standard input ("-") and a descriptor, each read to its first line only.
    const Process from_stdin = run({CMDMINT, "pub-key", "--maker-key", key, "--passphrase-file", "-"},
                                   RunOptions{{}, {}, "pass words\r\nmore"});
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, vok::test::read_whole_file(dir.file("k/pub.key")));
    const Process from_fd =
        run({"/bin/sh", "-c", "exec \"$0\" pub-key --maker-key \"$1\" --passphrase-fd 3 3<\"$2\"", CMDMINT, key, crlf});
    EXPECT_EQ(from_fd.status, 0) << from_fd.err;
    EXPECT_EQ(from_fd.out, from_stdin.out);
    const Process bad_fd = run({CMDMINT, "pub-key", "--maker-key", key, "--passphrase-fd", "9"});
    EXPECT_EQ(bad_fd.status, 1);
    EXPECT_EQ(bad_fd.err, "cmdmint: cannot read the passphrase from descriptor 9: Bad file descriptor\n");
}

// A key made before the CR was kept (its passphrase without the CR) still opens through the
// same CR LF file, once more without the CR and with a warning; a wrong passphrase stays wrong.
TEST(PassphraseSources, AKeyMadeWithoutTheCrOpensThroughACrLfFile) {
    TempDir dir{"vok-passphrase"};
    const std::string lf = dir.write("lf", "pass words\n");
    const std::string crlf = dir.write("crlf", "pass words\r\n");
    const std::string wrong = dir.write("wrong", "other words\r\n");
    ASSERT_EQ(run({CMDMINT, "maker-key", "--passphrase-file", lf, dir.file("k")}).status, 0);
    const std::string key = dir.file("k/maker_private.pem");
    const std::string pub = vok::test::read_whole_file(dir.file("k/pub.key"));
    const std::string warning = "cmdmint: warning: " + key +
                                " was opened with the passphrase's final CR dropped, as cmdmint before January 2027 "
                                "read passphrase files; keys made now keep the CR, as OpenSSL does\n";

    const Process from_file = run({CMDMINT, "pub-key", "--maker-key", key, "--passphrase-file", crlf});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, pub);
    EXPECT_EQ(from_file.err, warning);
    const Process from_fd =
        run({"/bin/sh", "-c", "exec \"$0\" pub-key --maker-key \"$1\" --passphrase-fd 3 3<\"$2\"", CMDMINT, key, crlf});
    EXPECT_EQ(from_fd.status, 0) << from_fd.err;
    EXPECT_EQ(from_fd.out, pub);
    EXPECT_EQ(from_fd.err, warning);
    const Process exact = run({CMDMINT, "pub-key", "--maker-key", key, "--passphrase-file", lf});
    EXPECT_EQ(exact.status, 0) << exact.err;
    EXPECT_EQ(exact.err, "");

    const Process bad = run({CMDMINT, "pub-key", "--maker-key", key, "--passphrase-file", wrong});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "cmdmint: wrong passphrase for " + key + "\n");
}

TEST(PassphraseSources, WhatOpensslWouldReadDifferentlyIsRefused) {
    using Kind = vok::cmdmint::PassphraseFault::Kind;
    const struct {
        std::string text;
        std::string passphrase;  // empty: refused with `kind`
        Kind kind = Kind::Empty;
    } cases[] = {
        {"pw\r\n", "pw\r"},
        {"pw", "pw"},
        {"pw\nrest", "pw"},
        {" pw \n", " pw "},
        {"\n", "", Kind::Empty},
        {"", "", Kind::Empty},
        {std::string("p\0w\n", 4), "", Kind::Malformed},
        {std::string(1023, 'x'), std::string(1023, 'x')},
        {std::string(1024, 'x') + "\n", "", Kind::Malformed},
    };
    for (const auto& c : cases) {
        auto got = vok::cmdmint::passphrase_from_line(c.text, "F");
        if (c.passphrase.empty()) {
            ASSERT_FALSE(got) << c.text.size();
            EXPECT_EQ(got.error().kind, c.kind) << c.text.size();
        } else {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->view(), c.passphrase);
        }
    }
}

}  // namespace
