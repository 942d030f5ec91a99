// The real cmdgate program (its test build, which reads pub.key and operation.yml from the
// build's e2e-data folder) run as a process against a temporary HOME, a fresh maker key,
// requests minted by cmdmint, and stand-ins for the terminal, pkexec and the package tools.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "common/base64.h"
#include "package_lines.h"
#include "request/request_url.h"
#include "test_support.h"
#include "user_key_files.h"

namespace {

// The program under test comes from its own macro, while cmdmint is taken from the general program
// folder.
const std::string CMDGATE = VOK_CMDGATE_E2E;
const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
// One fixed folder for the whole run, not a temporary one. Tests change its files in place, so
// they depend on running one after another and on SetUp putting the files back.
const std::string DATA_DIR = VOK_E2E_DATA_DIR;
const std::string STANDINS = std::string(VOK_SOURCE_DIR) + "/protocol/tests/standins";
// What the terminal stand-in writes to standard output when it starts: cmdgate's lines must
// all come before it.
const std::string TERMINAL_LINE = "terminal window opened\n";

using vok::test::read_whole_file;
using vok::test::write_whole_file;

// The default status of -1 differs from the 0 and 101 the tests expect, so a program that never
// started cannot pass for a normal result.
struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
    std::string log;  // what the stand-ins recorded
};

// One block of the stand-ins' log.
std::string record(const std::string& program, std::initializer_list<std::string> args) {
    // A header line with the program, then one line per argument: record("zup", {"-u"}) gives "==
    // zup", "-u". An argument with spaces stays on one line, so wrong word splitting shows up as a
    // difference.
    std::string text = "== " + program + "\n";
    for (const auto& a : args) text += a + "\n";
    return text;
}

class Fixture {
public:
    // The order matters. The folders come first because keys are written into them and run() uses
    // `work` as its current folder; cmdmint must then create the maker key before pub.key can be
    // read and installed.
    Fixture() {
        root = scratch_.path();
        home = root + "/home";
        other_home = root + "/other";
        // Gets no user keys below, which makes it the HOME for the case without a private key
        // file.
        empty_home = root + "/empty";
        work = root + "/work";
        for (const auto& d : {home, other_home, empty_home, work, root + "/maker"}) ::mkdir(d.c_str(), 0700);
        ::mkdir(DATA_DIR.c_str(), 0755);
        // Problems are recorded with ADD_FAILURE because GoogleTest's fatal assertions cannot be
        // used in a constructor.
        if (auto r = vok::keydesk::write_user_keys(home); !r) ADD_FAILURE() << r.error();
        if (auto r = vok::keydesk::write_user_keys(other_home); !r) ADD_FAILURE() << r.error();
        auto made = run({CMDMINT, "maker-key", "--no-passphrase", root + "/maker"}, {});
        if (made.status != 0) ADD_FAILURE() << "cmdmint maker-key: " << made.err;
        // Kept in memory so that install_data can restore the file after a test has deleted or
        // altered it.
        pub_key = read_whole_file(root + "/maker/pub.key");
        install_data();
    }

    // Puts the maker key and a catalogue in place in the data folder the test build reads.
    void install_data(const std::string& catalogue = DEFAULT_CATALOGUE) const {
        // Both files are rewritten on every call, so a custom catalogue also comes with the proper
        // maker key.
        write_whole_file(DATA_DIR + "/pub.key", pub_key);
        write_whole_file(DATA_DIR + "/operation.yml", catalogue);
    }

    // A request URL from cmdmint: certificate path and "cmd" for `plain`, for the user at `for_home`;
    // --force, since these tests send cmdgate what it must refuse or do nothing for.
    std::string mint(const std::string& plain, const std::optional<std::string>& for_home = std::nullopt) const {
        auto minted = run({CMDMINT, "request", "--force", "--maker-key", root + "/maker/maker_private.pem",
                           "--user-key", for_home.value_or(home) + "/.vok/user_public.pem", plain},
                          {});
        EXPECT_EQ(minted.status, 0) << minted.err;
        std::string url = minted.out;
        while (!url.empty() && url.back() == '\n') url.pop_back();
        return url;
    }

    // Runs cmdgate with `args`, the stand-ins first on PATH and HOME at the fixture's home.
    Outcome cmdgate(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        // The program goes in front as argv[0]; `args` was taken by value, so the caller's list is
        // unchanged.
        args.insert(args.begin(), CMDGATE);
        const char* path = std::getenv("PATH");
        // emplace leaves an existing key alone, so a value passed by the caller wins. A case that
        // passes PATH or HOME replaces the default set here.
        env.emplace("PATH", STANDINS + ":" + (path ? path : "/usr/bin:/bin"));
        env.emplace("HOME", home);
        env.emplace("VOK_STANDIN_LOG", root + "/standins.log");
        // Passed without its final line feed, although the expected output includes one.
        env.emplace("VOK_STANDIN_TERMINAL_OUTPUT", TERMINAL_LINE.substr(0, TERMINAL_LINE.size() - 1));
        ::unlink((root + "/standins.log").c_str());
        Outcome o = run(args, env);
        o.log = read_whole_file(root + "/standins.log");
        return o;
    }
    Outcome cmdgate1(const std::string& request, std::map<std::string, std::string> env = {}) const {
        return cmdgate({request}, std::move(env));
    }

    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
        vok::test::RunOptions options;
        options.env.insert(env.begin(), env.end());
        // A known current folder, so a file made by a package name that ran as a command would
        // appear here, where a test looks for it.
        options.cwd = work;
        const auto ran = vok::test::run_process(args, options);
        Outcome o;
        if (!ran.started) {
            ADD_FAILURE() << "cannot start " << args[0];
            return o;
        }
        o.status = ran.exit_code;
        o.out = ran.out;
        o.err = ran.err;
        return o;
    }

    static inline const std::string DEFAULT_CATALOGUE =
        "version: 1\n"
        "issues:\n"
        "  a: echo fix-a\n"
        "  b: echo \"fix-b $((6 * 7))\"\n"
        "  \" spaced \": echo fix-spaced\n"
        "  tool: konsole -e zup -u\n"
        "notes: [anything, {at: all}]\n";

    vok::test::TempDir scratch_{"vok-cmdgate-e2e"};
    std::string root, home, other_home, empty_home, work, pub_key;
};

// The two texts of a minted request, taken apart by the request URL module; the cases below
// also write request URLs by hand, so a fault shared by that module's two directions shows.
struct Parts {
    std::string cert, cmd;
};
Parts split(const std::string& url) {
    auto request = vok::request::split_request_url(url);
    if (!request) ADD_FAILURE() << url << ": " << request.error();
    if (!request) return {};
    auto cert = vok::request::certificate_text(request->path);
    if (!cert || !request->command_text) ADD_FAILURE() << "not a minted request: " << url;
    return {std::string(cert.value_or("")), request->command_text.value_or("")};
}
std::string join(const std::string& cert, const std::string& cmd) {
    return vok::request::join_request_url(vok::request::REQUEST_SCHEME, cert, cmd);
}

// The same signature with s replaced by n - s: valid maths, but in the upper half.
std::string high_s(const std::string& cert_text) {
    static const std::array<std::uint8_t, 32> ORDER = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                                       0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
    auto cert = vok::request::decode_request_text(cert_text).value();
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
        int d = ORDER[i] - cert[32 + i] - borrow;
        borrow = d < 0;
        cert[32 + i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return vok::request::encode_request_text(cert);
}

// Shares one Fixture across the suite, so keys are generated once. Isolation between tests comes
// from SetUp, which reinstalls the maker key and the default catalogue because some tests delete
// or replace them.
class Cmdgate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fx = new Fixture(); }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override { fx->install_data(); }
    // The printed line shows the certificate in its encoded form, after the slash that starts the
    // URL's path.
    static std::string cert_line(const std::string& url) { return "cert path: /" + split(url).cert + "\n"; }
    static inline Fixture* fx = nullptr;
};

// A refusal explains itself on standard output and exits with 0, unlike a failure report, which
// exits with 101. The cases also fix the order of the checks: a missing cmd is reported even when
// the certificate is not base64, and "Success" refers to the certificate and precedes decryption.
TEST_F(Cmdgate, RefusalsEndWithStatusZero) {
    const std::string good = fx->mint("vok://os/x");
    const Parts p = split(good);
    // A different plain command gives another genuine certificate. Put with the first command it
    // must fail, which shows that a certificate is bound to its own command.
    const Parts other = split(fx->mint("vok://os/y"));
    const std::string for_other_user = fx->mint("vok://os/x", fx->other_home);

    struct Case {
        const char* name;
        std::string request;
        std::string out;
    } cases[] = {
        {"empty path", "vok://maker", "cert path: \n"},
        {"empty path with a query", "vok://maker?cmd=" + p.cmd, "cert path: \n"},
        {"path without a slash", "vok:" + p.cert + "?cmd=" + p.cmd,
         "cert path: " + p.cert + "\nCertificate signed by NORVAK is required.\n"},
        {"no cmd", "vok:/" + p.cert, "cert path: /" + p.cert + "\nEncrypted command required.\n"},
        {"no cmd, other pairs", "vok:/" + p.cert + "?cmdx=1&CMD=2",
         "cert path: /" + p.cert + "\nEncrypted command required.\n"},
        {"no cmd, certificate not base64", "vok:/not*base64!",
         "cert path: /not*base64!\nEncrypted command required.\n"},
        {"certificate of another command", join(other.cert, p.cmd),
         "cert path: /" + other.cert + "\nFailed\nInvalid certificate\ncryptographic error\n"},
        {"certificate with high s", join(high_s(p.cert), p.cmd),
         "cert path: /" + high_s(p.cert) + "\nFailed\nInvalid certificate\ncryptographic error\n"},
        {"command for another user's key", for_other_user,
         cert_line(for_other_user) + "Success\nUnable to decrypt command.\ndecryption error\n"},
    };
    for (const auto& c : cases) {
        auto o = fx->cmdgate1(c.request);
        EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
        EXPECT_EQ(o.out, c.out) << c.name;
        EXPECT_EQ(o.err, "") << c.name;
        // An empty log shows that no terminal, pkexec or package tool was reached.
        EXPECT_EQ(o.log, "") << c.name;
    }
}

// A key file that reads but whose numbers do not belong together (a prime of another key in
// it) is a refusal with the decryption's own reason line, not a crash and not a failure report.
TEST_F(Cmdgate, DamagedKeyFileIsARefusal) {
    const std::string damaged = fx->root + "/damaged";
    ::mkdir(damaged.c_str(), 0700);
    ::mkdir((damaged + "/.vok").c_str(), 0700);
    write_whole_file(damaged + "/.vok/user_private.pem",
                     vok::test::with_foreign_prime(read_whole_file(fx->home + "/.vok/user_private.pem"),
                                                   read_whole_file(fx->other_home + "/.vok/user_private.pem")));
    const std::string url = fx->mint("vok://pacman/i?apps=a");
    auto o = fx->cmdgate1(url, {{"HOME", damaged}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, cert_line(url) + "Success\nUnable to decrypt command.\ninternal error\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.log, "");
}

// The expected standard output shows how far each run got: nothing for an unusable argument, the
// certificate path for undecodable parts, and "Success" once the certificate has been accepted.
TEST_F(Cmdgate, FailureReports) {
    // Names a package operation because the case without sh has to get as far as starting the
    // command line.
    const std::string good = fx->mint("vok://pacman/i?apps=a");
    const Parts p = split(good);
    const std::string not_utf8 = fx->mint("vok://os/\xFF\xFE");
    const std::string not_url = fx->mint("pacman/install");
    // Both characters belong to standard base64 but not to the URL form used here, and in a query
    // `+` additionally means a space.
    std::string plus = p.cmd, slash = p.cmd;
    plus[0] = '+';
    slash[0] = '/';

    // Certificate lengths follow from base64: 64 bytes take 86 characters. One more "A" makes 87,
    // which decodes to 65 bytes; "AAA" makes 89, leaving a lone last character; the first 84
    // decode to 63.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;         // all of standard output: what comes before the failure
        // An empty string matches any text, so such a case asks just for some output on standard
        // error.
        std::string diagnostic;  // part of standard error
        std::map<std::string, std::string> env = {};
    } cases[] = {
        {"no argument", {}, "", "absolute URL"},
        {"empty argument", {""}, "", "absolute URL"},
        {"not a URL", {"pacman/install"}, "", "absolute URL"},
        {"argument not UTF-8", {"vok:/\xC3\x28?cmd=x"}, "", "UTF-8"},
        {"certificate not base64", {join(p.cert + "!", p.cmd)}, "cert path: /" + p.cert + "!\n", "certificate"},
        {"certificate with a lone last character",
         {join(p.cert + "AAA", p.cmd)},
         "cert path: /" + p.cert + "AAA\n",
         "certificate"},
        {"certificate of 65 bytes", {join(p.cert + "A", p.cmd)}, "cert path: /" + p.cert + "A\n", ""},
        {"cmd not base64", {join(p.cert, p.cmd + "*")}, cert_line(good), "encrypted command"},
        {"cmd with + (a space)", {join(p.cert, plus)}, cert_line(good), "encrypted command"},
        {"cmd with /", {join(p.cert, slash)}, cert_line(good), "encrypted command"},
        {"both undecodable", {join("%", "%")}, "cert path: /%\n", "certificate"},
        {"empty certificate", {join("", p.cmd)}, "cert path: /\n", ""},
        {"short certificate", {join(p.cert.substr(0, 84), p.cmd)}, "cert path: /" + p.cert.substr(0, 84) + "\n", ""},
        {"no private key file", {good}, cert_line(good) + "Success\n", "", {{"HOME", fx->empty_home}}},
        {"plain command not UTF-8",
         {not_utf8},
         cert_line(not_utf8) + "Success\n",
         "Invalid UTF-8 sequence: invalid utf-8 sequence at byte 9"},
        {"plain command not a URL", {not_url}, cert_line(not_url) + "Success\n", "absolute URL"},
        {"no sh on PATH", {good}, cert_line(good) + "Success\nInstalling: a\n", "sh", {{"PATH", STANDINS}}},
    };
    for (const auto& c : cases) {
        auto o = fx->cmdgate(c.args, c.env);
        EXPECT_EQ(o.status, 101) << c.name;
        EXPECT_EQ(o.out, c.out) << c.name;
        EXPECT_NE(o.err, "") << c.name;
        EXPECT_NE(o.err.find(c.diagnostic), std::string::npos) << c.name << ": " << o.err;
        EXPECT_EQ(o.log, "") << c.name;
    }
}

// The key file is read after the certificate path is printed and before the signature is accepted,
// so "Success" must not appear. Its content has to match exactly: even one added line feed is
// refused.
TEST_F(Cmdgate, MakerKeyFileProblemsAreFailureReports) {
    const std::string good = fx->mint("vok://os/x");
    struct Case {
        const char* name;
        std::optional<std::string> pub_key;  // nothing: no file
    } cases[] = {
        {"missing", std::nullopt},
        {"trailing line feed", fx->pub_key + "\n"},
        {"not UTF-8", "\xFF" + fx->pub_key},
        {"private key prefix", "xprv" + fx->pub_key.substr(4)},
    };
    for (const auto& c : cases) {
        ::unlink((DATA_DIR + "/pub.key").c_str());
        // The file was just removed, so a case without a value runs with no key file at all.
        if (c.pub_key) write_whole_file(DATA_DIR + "/pub.key", *c.pub_key);
        auto o = fx->cmdgate1(good);
        EXPECT_EQ(o.status, 101) << c.name;
        EXPECT_EQ(o.out, cert_line(good)) << c.name;
        EXPECT_NE(o.err, "") << c.name;
    }
}

// What the stand-ins record when the shell runs `line` followed by `names` as quoted words:
// konsole -e and pkexec each record their arguments and run the rest; the tool only records.
std::string standin_log(std::string_view line, const std::vector<std::string>& names) {
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < line.size();) {
        // At the last word find returns npos; taking the smaller value ends the word at the end of
        // the line. The next start then lies past the end and stops the loop.
        auto space = std::min(line.find(' ', at), line.size());
        if (space > at) argv.emplace_back(line.substr(at, space - at));
        at = space + 1;
    }
    argv.insert(argv.end(), names.begin(), names.end());
    std::string log;
    // For "konsole -e pkexec zup -r" with the name "only", `program` goes from 0 to 2 to 3. That
    // gives three blocks, for konsole, pkexec and zup, each with the words that follow it.
    for (std::size_t program = 0;;) {
        log += "== " + argv[program] + "\n";
        for (std::size_t i = program + 1; i < argv.size(); ++i) log += argv[i] + "\n";
        // Without -e the terminal has nothing to run, so its block is the last one.
        if (argv[program] == "konsole" && program + 1 < argv.size() && argv[program + 1] == "-e") {
            program += 2;
        } else if (argv[program] == "pkexec") {
            program += 1;
        } else {
            return log;
        }
    }
}

TEST_F(Cmdgate, EveryPackageCommandLine) {
    // Shell characters stay in their names; spaces, tabs and commas separate names.
    const std::string apps = "a;b,it's,$HOME%09x+`id`";
    // The progress line is made from the decoded list with commas turned into spaces. The tab
    // stays a tab here, although it separates names just as a space does.
    const std::string progress = "Installing: a;b it's $HOME\tx `id`\n";
    const std::vector<std::string> names = {"a;b", "it's", "$HOME", "x", "`id`"};

    struct Case {
        std::string plain;
        std::string printed;
        std::string log;
    };
    std::vector<Case> cases;
    // The expected lines come from a shared table, so a row added there is tested here without
    // further changes.
    for (const auto& row : vok::test::EXPECTED_PACKAGE_LINES) {
        if (row.takes_names) {
            cases.push_back({vok::test::plain_command(row, apps), progress, standin_log(row.line, names)});
        } else {
            // Such a row is still given the list of names, to show that it neither prints nor
            // passes them on.
            cases.push_back({vok::test::plain_command(row, apps), "", standin_log(row.line, {})});
        }
    }
    // Empty names are dropped from the command, but their commas still show as spaces in the
    // progress line, hence the double space before "only" and the one after it.
    cases.push_back(
        {"vok://zup/r?apps=,only,", "Installing:  only \n", standin_log("konsole -e pkexec zup -r", {"only"})});
    // The scheme may be in capitals; the host may not, as a later test shows with PACMAN.
    cases.push_back(
        {"VOK://pacman/i?apps=a", "Installing: a\n", standin_log("konsole -e pkexec pacman -S --noconfirm", {"a"})});
    // An unquoted ${IFS} would expand to a separator, so this name would run touch if the shell
    // ever saw it outside quotes.
    cases.push_back({"vok://pacman/i?apps=;touch${IFS}pwned;", "Installing: ;touch${IFS}pwned;\n",
                     standin_log("konsole -e pkexec pacman -S --noconfirm", {";touch${IFS}pwned;"})});
    for (const auto& c : cases) {
        const std::string url = fx->mint(c.plain);
        auto o = fx->cmdgate1(url);
        EXPECT_EQ(o.status, 0) << c.plain << "\n" << o.err;
        // The terminal line must come last although both programs write to the same output, so
        // cmdgate has to flush its own lines before it starts the command.
        EXPECT_EQ(o.out, cert_line(url) + "Success\n" + c.printed + TERMINAL_LINE) << c.plain;
        EXPECT_EQ(o.log, c.log) << c.plain;
    }
    // Checks the effect directly, in the folder the command ran in, as well as through the log.
    struct stat st;
    EXPECT_NE(::stat((fx->work + "/pwned").c_str(), &st), 0) << "a package name ran as a command";
}

// Names that would reach the tool as options, or cut the shell line: nothing runs. Update
// takes no names and ignores the list.
TEST_F(Cmdgate, PackageNamesThatAreOptionsOrHoldNulRunNothing) {
    for (const auto& row : vok::test::EXPECTED_PACKAGE_LINES) {
        // One bad name stops the whole request: in "a,%00" the name "a" is fine, yet it is not
        // installed. The third list has the NUL inside a name instead of on its own.
        for (const char* apps : {"--hookdir=/tmp/h,--config=/tmp/c", "a,%00", "b%00c"}) {
            const std::string plain = vok::test::plain_command(row, apps);
            const std::string url = fx->mint(plain);
            auto o = fx->cmdgate1(url);
            EXPECT_EQ(o.status, 0) << plain << "\n" << o.err;
            // The refusal replaces the "Installing:" line, so names are checked before any
            // progress is printed.
            EXPECT_EQ(o.out,
                      cert_line(url) + "Success\n" + (row.takes_names ? "Invalid package name.\n" : TERMINAL_LINE))
                << plain;
            EXPECT_EQ(o.log, row.takes_names ? "" : standin_log(row.line, {})) << plain;
        }
    }
}

// An unknown host is named in a message, while a known host with an unknown path, a missing list
// or another scheme ends silently. In both situations the certificate was accepted and the status
// is 0.
TEST_F(Cmdgate, NothingRunsForOtherOperations) {
    struct Case {
        std::string plain;
        std::string printed;
    } cases[] = {
        {"vok://os/anything?apps=a&ops=a", ""},
        {"vok://downgrade/i?apps=a", ""},
        {"vok://pacman/install", ""},
        {"vok://pacman/install/?apps=a", ""},
        {"vok://kiv?apps=a", ""},
        {"https://pacman/install?apps=a", ""},
        {"vok:pacman/install?apps=a", ""},
        {"vok://PACMAN/install?apps=a", "INVALID OPERATION: PACMAN\n"},
        {"vok://apt/install?apps=a", "INVALID OPERATION: apt\n"},
    };
    for (const auto& c : cases) {
        const std::string url = fx->mint(c.plain);
        auto o = fx->cmdgate1(url);
        EXPECT_EQ(o.status, 0) << c.plain << "\n" << o.err;
        EXPECT_EQ(o.out, cert_line(url) + "Success\n" + c.printed) << c.plain;
        EXPECT_EQ(o.log, "") << c.plain;
    }
}

// Names in `ops` are split at commas and looked up exactly after URL decoding: "+spaced+" becomes
// " spaced " and matches, "spaced" does not. Repeats run again, unknown names are skipped, and the
// terminal line between fix-a and fix-b shows that each fix finishes before the next starts.
TEST_F(Cmdgate, MaintenanceRunsCatalogueFixesInOrder) {
    struct Case {
        std::string plain;
        std::string printed;  // what the fixes print, after "Success"
        std::string log = "";
    } cases[] = {
        {"vok://maintenance?ops=a,b,,a", "fix-a\nfix-b 42\nfix-a\n"},
        {"vok://maintenance?ops=+spaced+,spaced,a", "fix-spaced\nfix-a\n"},
        {"vok://maintenance?ops=a,tool,b", "fix-a\n" + TERMINAL_LINE + "fix-b 42\n",
         record("konsole", {"-e", "zup", "-u"}) + record("zup", {"-u"})},
        // The request chooses among entries; text of its own never runs.
        {"vok://maintenance?ops=echo%20pwned,A,a%20", ""},
        {"vok://maintenance", ""},
        {"vok://maintenance?ops=", ""},
    };
    for (const auto& c : cases) {
        const std::string url = fx->mint(c.plain);
        auto o = fx->cmdgate1(url);
        EXPECT_EQ(o.status, 0) << c.plain << "\n" << o.err;
        EXPECT_EQ(o.out, cert_line(url) + "Success\n" + c.printed) << c.plain;
        EXPECT_EQ(o.log, c.log) << c.plain;
    }

    // Empty names are looked up like others, which the default catalogue cannot show because it
    // has no such entry. Here ",a," splits into "", "a" and "", so the empty entry runs twice.
    fx->install_data("issues:\n  '': echo fix-empty\n  a: echo fix-a\n");
    const std::string url = fx->mint("vok://maintenance?ops=,a,");
    auto o = fx->cmdgate1(url);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, cert_line(url) + "Success\nfix-empty\nfix-a\nfix-empty\n");
}

// The catalogue is loaded in full before any fix runs, so a fault anywhere in it blocks a good
// entry too. In the two-document case, for instance, the first document alone would be valid.
TEST_F(Cmdgate, CatalogueFailuresStopBeforeAnyFix) {
    const std::string with_ops = fx->mint("vok://maintenance?ops=a");
    // Has no fixes to run and must still fail, which shows that the catalogue is read before the
    // list of operations matters.
    const std::string without_ops = fx->mint("vok://maintenance");
    struct Case {
        const char* name;
        std::optional<std::string> catalogue;  // nothing: no file
        const char* diagnostic;
    } cases[] = {
        {"missing", std::nullopt, "No such file"},
        {"not UTF-8", "issues:\n  a: echo \xFF\n", "UTF-8"},
        {"syntax error", "issues: {a: echo fix-a\n", "YAML"},
        {"empty", "", "document"},
        {"two documents", "issues: {a: echo fix-a}\n---\nissues: {}\n", "more than one"},
        {"issues missing", "issue: {a: echo fix-a}\n", "issues"},
        {"issues twice", "issues: {a: echo fix-a}\nissues: {b: x}\n", "duplicate field `issues`"},
        {"issues null", "issues: ~\n", "issues"},
        {"issues a sequence", "issues: [a]\n", "issues"},
        {"command not a scalar", "issues:\n  a: [echo, fix-a]\n", "scalar"},
        {"top-level scalar", "echo fix-a\n", "mapping"},
    };
    for (const auto& c : cases) {
        ::unlink((DATA_DIR + "/operation.yml").c_str());
        if (c.catalogue) write_whole_file(DATA_DIR + "/operation.yml", *c.catalogue);
        for (const auto& url : {with_ops, without_ops}) {
            auto o = fx->cmdgate1(url);
            EXPECT_EQ(o.status, 101) << c.name;
            EXPECT_EQ(o.out, cert_line(url) + "Success\n") << c.name;
            EXPECT_NE(o.err.find(c.diagnostic), std::string::npos) << c.name << ": " << o.err;
        }
    }
    // Only "maintenance" reads the catalogue.
    ::unlink((DATA_DIR + "/operation.yml").c_str());
    // The catalogue is missing at this point, so a package update that works proves the file was
    // not needed.
    const std::string update = fx->mint("vok://zup/u");
    auto o = fx->cmdgate1(update);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.log, record("konsole", {"-e", "zup", "-u"}) + record("zup", {"-u"}));
}

// Each variant has to reach the same fix. The printed path keeps the text as sent, padding
// included, while the scheme, user, host and port of the request have no influence.
TEST_F(Cmdgate, RequestTextVariants) {
    const std::string url = fx->mint("vok://maintenance?ops=a");
    const Parts p = split(url);
    const std::string expected = "Success\nfix-a\n";
    struct Case {
        const char* name;
        std::string request;
        std::string path;
    } cases[] = {
        {"as minted", url, "/" + p.cert},
        {"padded", join(p.cert + "==", p.cmd + "="), "/" + p.cert + "=="},
        {"cmd padded only", join(p.cert, p.cmd + "%3D"), "/" + p.cert},
        {"cmd given twice, last wins", join(p.cert, "ju*nk&cmd=" + p.cmd), "/" + p.cert},
        {"other pairs and a fragment", join(p.cert, p.cmd + "&x=1&cmdx=2#frag"), "/" + p.cert},
        {"other scheme with an authority", "https://user@example.org:8443/" + p.cert + "?cmd=" + p.cmd, "/" + p.cert},
        {"extra arguments ignored", url, "/" + p.cert},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {c.request};
        // The case name doubles as the switch that adds a second argument, so renaming the case
        // would silently remove what it tests.
        if (std::string(c.name) == "extra arguments ignored") args.push_back("vok://ignored");
        auto o = fx->cmdgate(args);
        EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
        EXPECT_EQ(o.out, "cert path: " + c.path + "\n" + expected) << c.name;
    }
    // The counterpart of "last wins": a valid first cmd does not rescue an undecodable last one,
    // and the run fails before "Success".
    auto last_is_junk = fx->cmdgate1(join(p.cert, p.cmd + "&cmd=ju*nk"));
    EXPECT_EQ(last_is_junk.status, 101);
    EXPECT_EQ(last_is_junk.out, "cert path: /" + p.cert + "\n");
}

}  // namespace
