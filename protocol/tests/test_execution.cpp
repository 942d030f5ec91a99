#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "package_lines.h"
#include "request/execution.h"
#include "request/package_tools.h"
#include "request/transcript.h"
#include "test_support.h"

namespace {

using vok::Failure;
using vok::Result;
using vok::Unit;
using vok::request::ACTION_PATHS;
using vok::request::PACKAGE_TOOLS;
using vok::request::run_plain_command;
using vok::request::run_shell_command;
using vok::request::shell_quote;
using vok::request::ShellStatus;
using vok::request::split_package_names;

using vok::test::EXPECTED_PACKAGE_LINES;
using vok::test::plain_command;
using vok::test::TempDir;

// Records each command line instead of running it, and what had been printed by then; the
// transcript printer writes what the steps say.
struct Recorder {
    std::ostringstream out, err;
    vok::request::TranscriptPrinter printer{out, err};
    std::vector<std::string> lines;
    std::vector<std::string> printed_before;
    // Counted from 0, so the default of -1 matches no call.
    int fail_at = -1;  // index of the call that fails

    vok::request::ShellRunner runner() {
        return [this](const std::string& line) -> Result<ShellStatus, Failure> {
            printed_before.push_back(out.str());
            lines.push_back(line);
            if (static_cast<int>(lines.size()) - 1 == fail_at) return vok::err(Failure::fatal("cannot start sh"));
            return ShellStatus{};
        };
    }
};

struct DispatchCase {
    std::string plain;
    std::string printed;
    std::vector<std::string> lines;
};

// Each case gets a fresh Recorder, so output cannot carry over from one to the next. All cases are
// expected to succeed, including those that print a complaint: only the printed text and the
// recorded lines tell them apart.
void expect_dispatch(const std::vector<DispatchCase>& cases, const std::string& catalogue) {
    for (const auto& c : cases) {
        Recorder rec;
        auto done = run_plain_command(c.plain, catalogue, rec.printer, rec.runner());
        ASSERT_TRUE(done.ok()) << c.plain << ": " << done.error().text;
        EXPECT_EQ(rec.out.str(), c.printed) << c.plain;
        EXPECT_EQ(rec.lines, c.lines) << c.plain;
        // Every progress line is out before the command line runs.
        for (const auto& before : rec.printed_before) EXPECT_EQ(before, c.printed) << c.plain;
    }
}

TEST(Dispatch, PackageCommandLines) {
    std::vector<DispatchCase> cases;
    for (const auto& row : EXPECTED_PACKAGE_LINES) {
        const std::string line(row.line);
        const std::string without_apps = "vok://" + std::string(row.operation) + std::string(row.path);
        // Where names are taken, the line in the table already ends with the space before the
        // first name. Without an apps pair such an action does nothing, whereas an update runs the
        // same line whether or not a list is given.
        if (row.takes_names) {
            cases.push_back(
                {plain_command(row, "firefox,vlc"), "Installing: firefox vlc\n", {line + "'firefox' 'vlc'"}});
            cases.push_back({without_apps, "", {}});
        } else {
            cases.push_back({without_apps, "", {line}});
            cases.push_back({plain_command(row, "ignored"), "", {line}});
        }
    }
    // Capitals in the scheme are fine; user, port, fragment and other pairs are ignored.
    cases.push_back(
        {"VoK://u:pw@pacman:99/i?x=1&apps=a#frag", "Installing: a\n", {"konsole -e pkexec pacman -S --noconfirm 'a'"}});
    // The catalogue path does not exist, so success here shows that package operations do not
    // depend on the catalogue.
    expect_dispatch(cases, "/nonexistent/operation.yml");
}

// Every row of the package tool table has its hand-written lines here, so a new tool or action
// cannot go untested.
TEST(Dispatch, EveryToolAndActionHasExpectedLines) {
    for (const auto& tool : PACKAGE_TOOLS) {
        for (const auto& action : ACTION_PATHS) {
            int rows = 0;
            for (const auto& row : EXPECTED_PACKAGE_LINES) {
                rows += row.operation == tool.operation && row.path == action.path;
            }
            // Zero would mean a combination without an expected line, and two or more a duplicate
            // row, so the count has to be exactly one.
            EXPECT_EQ(rows, 1) << tool.operation << action.path;
        }
    }
}

// The end-to-end tests put this folder first on PATH; every program of the table must be the
// recording stand-in there, or a run would reach the real tool.
TEST(Dispatch, EveryToolProgramHasItsStandIn) {
    const std::filesystem::path standins = std::filesystem::path(VOK_SOURCE_DIR) / "protocol/tests/standins";
    for (const auto& tool : PACKAGE_TOOLS) {
        const auto program = standins / std::string(tool.program);
        std::error_code ec;
        // Compares the files that the paths resolve to, not their contents, so a copy of the
        // script would fail. With the error code argument, a missing program gives false instead
        // of an exception.
        EXPECT_TRUE(std::filesystem::equivalent(program, standins / "package-tool", ec))
            << program << " should be a link to package-tool";
    }
}

// A name that begins with "-" would reach the tool as an option (under pkexec, as root); a NUL
// would cut the shell line inside a quoted word. Update takes no names and ignores the list.
TEST(Dispatch, NamesThatAreOptionsOrHoldNulRunNothing) {
    std::vector<DispatchCase> cases;
    for (const auto& row : EXPECTED_PACKAGE_LINES) {
        const std::string line(row.line);
        if (!row.takes_names) {
            // The same lists that stop an install must leave an update unaffected, since its line
            // never includes them.
            for (const char* apps : {"--hookdir=/tmp/h,--config=/tmp/c", "a%00b"}) {
                cases.push_back({plain_command(row, apps), "", {line}});
            }
            continue;
        }
        // Names are judged after decoding and splitting: "a+-b" becomes "a -b", whose second name
        // is "-b", and %09 is a tab that separates in the same way. One bad name refuses the whole
        // list, so in "a,-b" the good name a is not installed either.
        for (const char* apps : {"--hookdir=/tmp/h,--config=/tmp/c", "a,-b", "-", "a+-b", "a%09-b", ",--", "a%00b",
                                 "%00", "a,b%00", "%00,a"}) {
            cases.push_back({plain_command(row, apps), "Invalid package name.\n", {}});
        }
        // A "-" anywhere but at the start is part of an ordinary name.
        cases.push_back({plain_command(row, "a-b,c-"), "Installing: a-b c-\n", {line + "'a-b' 'c-'"}});
    }
    expect_dispatch(cases, "/nonexistent/operation.yml");
}

// The progress line and the shell line treat the list differently. For ",a,,b," the printed text
// keeps a space for each comma, giving " a  b ", while the split drops the empty pieces and quotes
// just a and b. A present but empty apps still runs the tool, with no names after the trailing
// space; leaving the pair out altogether runs nothing.
TEST(Dispatch, PackageLists) {
    const std::string pre = "konsole -e pkexec pacman -S --noconfirm";
    expect_dispatch(
        {
            // Progress line: commas become spaces, nothing else changes.
            {"vok://pacman/i?apps=a,", "Installing: a \n", {pre + " 'a'"}},
            {"vok://pacman/i?apps=,a,,b,", "Installing:  a  b \n", {pre + " 'a' 'b'"}},
            {"vok://pacman/i?apps=a+%20b%09c%0Ad", "Installing: a  b\tc\nd\n", {pre + " 'a' 'b' 'c' 'd'"}},
            {"vok://pacman/i?apps=", "Installing: \n", {pre + " "}},
            {"vok://pacman/i?apps=,,%20", "Installing:    \n", {pre + " "}},
            // Shell characters stay inside one quoted word.
            {"vok://pacman/i?apps=a;rm%20x", "Installing: a;rm x\n", {pre + " 'a;rm' 'x'"}},
            {"vok://pacman/i?apps=it's", "Installing: it's\n", {pre + " 'it'\\''s'"}},
            {"vok://pacman/i?apps=$(id),`id`", "Installing: $(id) `id`\n", {pre + " '$(id)' '`id`'"}},
            // The last pair of a name wins; percent-escapes and "+" are decoded.
            {"vok://pacman/i?apps=a&apps=b%2Cc", "Installing: b c\n", {pre + " 'b' 'c'"}},
            {"vok://pacman/i?apps=%E2%82%AC", "Installing: \xE2\x82\xAC\n", {pre + " '\xE2\x82\xAC'"}},
        },
        "/nonexistent/operation.yml");
}

// These requests succeed in silence. Paths are matched exactly, so capitals or a trailing slash
// make an unknown one, and a foreign scheme or a URL without a host is passed over rather than
// reported.
TEST(Dispatch, NothingHappens) {
    expect_dispatch(
        {
            {"vok://pacman/install", "", {}},          // no apps
            {"vok://zup/r?ops=a", "", {}},             // no apps
            {"vok://pacman/install/?apps=a", "", {}},  // unknown path
            {"vok://pacman/INSTALL?apps=a", "", {}},
            {"vok://pacman?apps=a", "", {}},  // empty path
            {"vok://kiv/?apps=a", "", {}},
            {"vok://os/anything?apps=a&ops=b", "", {}},
            {"vok://downgrade/i?apps=a", "", {}},
            {"https://pacman/install?apps=a", "", {}},  // other scheme
            {"voks://pacman/install?apps=a", "", {}},
            {"vok:pacman/install?apps=a", "", {}},  // no host
            {"vok:/pacman/install?apps=a", "", {}},
        },
        "/nonexistent/operation.yml");
}

// The host is compared as written, with capitals significant and escapes left alone: "pac%6Dan" is
// not turned into pacman, and it is echoed undecoded.
TEST(Dispatch, UnknownOperations) {
    expect_dispatch(
        {
            {"vok://PACMAN/install?apps=a", "INVALID OPERATION: PACMAN\n", {}},
            {"vok://Maintenance?ops=a", "INVALID OPERATION: Maintenance\n", {}},
            {"vok://apt/install?apps=a", "INVALID OPERATION: apt\n", {}},
            {"vok://pac%6Dan/i?apps=a", "INVALID OPERATION: pac%6Dan\n", {}},
            {"vok:///install?apps=a", "INVALID OPERATION: \n", {}},  // an empty host is a host
        },
        "/nonexistent/operation.yml");
}

// Text that has no scheme at all is an error, unlike a well-formed URL with another scheme, which
// is quietly ignored. Nothing may be printed or run before the failure is returned.
TEST(Dispatch, NotAUrlIsFatal) {
    for (const char* plain : {"", "pacman/install", "vok", "://x"}) {
        Recorder rec;
        auto done = run_plain_command(plain, "/nonexistent/operation.yml", rec.printer, rec.runner());
        ASSERT_FALSE(done.ok()) << plain;
        EXPECT_TRUE(done.error().is_fatal());
        EXPECT_EQ(rec.out.str(), "");
        EXPECT_TRUE(rec.lines.empty());
    }
}

TEST(Maintenance, RunsCatalogueEntriesInListOrder) {
    TempDir dir{"vok-exec"};
    const std::string catalogue = dir.write("operation.yml",
                                            "issues:\n"
                                            "  wifi: fix-wifi --now\n"
                                            "  sound: fix-sound\n"
                                            "  \" spaced name\": fix-spaced\n"
                                            "  7: 8\n");
    // Order and repetition follow the request, not the catalogue, so wifi named twice runs twice.
    // Names are matched exactly after decoding: "+spaced+name" gains the leading space that its
    // key has, while "spaced name" without it finds nothing. The bare numbers 7 and 8 serve as
    // text, and of two ops pairs the last counts.
    expect_dispatch(
        {
            {"vok://maintenance?ops=wifi,sound,,wifi", "", {"fix-wifi --now", "fix-sound", "fix-wifi --now"}},
            {"vok://maintenance/ignored/path?ops=sound&ops=7", "", {"8"}},
            {"vok://maintenance?ops=+spaced+name,spaced name", "", {"fix-spaced"}},
            {"vok://maintenance?ops=%20spaced%20name", "", {"fix-spaced"}},
            {"vok://maintenance?ops=unknown,WIFI,wifi%20,fix-wifi --now", "", {}},
            {"vok://maintenance?ops=", "", {}},
            {"vok://maintenance", "", {}},
        },
        catalogue);

    // An entry with the empty name is what the empty pieces find.
    const std::string with_empty = dir.write("empty.yml", "issues:\n  \"\": fix-empty\n  a: fix-a\n");
    // Unlike package lists, this list keeps its empty pieces: ",a," gives "", "a" and "", and so
    // three lines, while an empty ops is one empty piece. In the earlier catalogue, which has no
    // empty name, such pieces find nothing.
    expect_dispatch({{"vok://maintenance?ops=,a,", "", {"fix-empty", "fix-a", "fix-empty"}},
                     {"vok://maintenance?ops=", "", {"fix-empty"}}},
                    with_empty);
}

TEST(Maintenance, CatalogueFailuresAreFatalBeforeAnythingRuns) {
    TempDir dir{"vok-exec"};
    const std::string broken = dir.write("broken.yml", "issues: [a, b]\n");
    // A file that is absent, one whose issues are a list where a mapping is needed, and a folder
    // in place of a file. Even a request with no ops must fail on them, so the catalogue has to be
    // read whether or not anything is asked of it.
    for (const std::string& catalogue : {dir.path() + "/missing.yml", broken, dir.path()}) {
        for (const char* plain : {"vok://maintenance", "vok://maintenance?ops=a"}) {
            Recorder rec;
            auto done = run_plain_command(plain, catalogue, rec.printer, rec.runner());
            ASSERT_FALSE(done.ok()) << catalogue << " " << plain;
            EXPECT_TRUE(done.error().is_fatal());
            EXPECT_TRUE(rec.lines.empty());
        }
    }
}

TEST(Maintenance, ShellFailureStopsLaterFixes) {
    TempDir dir{"vok-exec"};
    const std::string catalogue = dir.write("operation.yml", "issues: {a: fix-a, b: fix-b, c: fix-c}\n");
    Recorder rec;
    // The second call fails. Its line is still recorded, since the attempt was made, but fix-c
    // must not follow.
    rec.fail_at = 1;
    auto done = run_plain_command("vok://maintenance?ops=a,b,c", catalogue, rec.printer, rec.runner());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"fix-a", "fix-b"}));
}

// The observer is asked once, just before the first command line; a refusal there runs nothing
// and prints nothing of the operation. Requests that run nothing never ask.
TEST(Dispatch, AdmissionComesBeforeTheFirstCommandLine) {
    struct Gate : vok::request::RequestObserver {
        bool admit_all = true;
        int asked = 0;
        std::vector<vok::request::Step> steps;
        void step(const vok::request::Step& s) override { steps.push_back(s); }
        vok::request::Admission admit() override {
            ++asked;
            if (admit_all) return vok::request::Admitted{};
            return vok::request::Replayed{"before"};
        }
    };
    TempDir dir{"vok-exec"};
    const std::string catalogue = dir.write("operation.yml", "issues: {a: fix-a, b: fix-b}\n");
    struct Case {
        const char* plain;
        int asked;
        std::size_t lines;  // when admitted
    } cases[] = {
        {"vok://pacman/i?apps=a", 1, 1},       {"vok://kiv/u", 1, 1},
        {"vok://maintenance?ops=x,a,b", 1, 2}, {"vok://maintenance?ops=x", 0, 0},
        {"vok://pacman/i?apps=-a", 0, 0},      {"vok://pacman/i", 0, 0},
        {"vok://apt/i?apps=a", 0, 0},          {"vok://os/x", 0, 0},
    };
    for (const auto& c : cases) {
        for (bool admit : {true, false}) {
            Gate gate;
            gate.admit_all = admit;
            std::vector<std::string> lines;
            auto done = run_plain_command(c.plain, catalogue, gate, [&](const std::string& line) {
                lines.push_back(line);
                return Result<ShellStatus, Failure>(ShellStatus{});
            });
            ASSERT_TRUE(done.ok()) << c.plain;
            EXPECT_EQ(gate.asked, c.asked) << c.plain;
            EXPECT_EQ(lines.size(), admit ? c.lines : 0u) << c.plain;
            if (!admit && c.asked > 0) {
                ASSERT_EQ(gate.steps.size(), 1u) << c.plain;
                EXPECT_TRUE(std::holds_alternative<vok::request::Replayed>(gate.steps[0])) << c.plain;
            }
        }
    }
}

// Space, comma, tab and newline separate, and a run of them yields no empty name. For a quote
// inside a word, shell_quote closes the quoted part, adds an escaped quote and opens a new part,
// so a'b becomes 'a'\''b'; an empty word still needs its pair of quotes to count as an argument.
TEST(PackageNames, SplitAndQuote) {
    EXPECT_EQ(split_package_names(" a,b\t\tc\n,d  "), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(split_package_names(", \t\n,").empty());
    // Carriage returns and other bytes belong to the name.
    EXPECT_EQ(split_package_names("a\rb;c"), (std::vector<std::string>{"a\rb;c"}));
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
}

// The quoted word, read back by a real shell, is the name itself, whatever it holds.
TEST(ShellCommand, QuotedWordsReachTheProgramLiterally) {
    TempDir dir{"vok-exec"};
    for (const std::string word :
         {"plain", "a;b", "it's", "''", "$HOME", "$(touch pwned)", "`touch pwned`", "a\\b", "\\'", "*", "~", "a\"b",
          "x&&touch pwned", "a|b>c", "!1", "-rf", "\xE2\x82\xAC", "\x01\x7F"}) {
        // The format '%s' adds no newline and leaves backslashes in the word alone, so the file
        // must hold exactly the bytes of the word.
        auto ran = run_shell_command("printf '%s' " + shell_quote(word) + " > '" + dir.path() + "/out'");
        ASSERT_TRUE(ran.ok()) << ran.error().text;
        EXPECT_EQ(dir.read("out"), word);
    }
    struct stat st;
    // Words such as "$(touch pwned)" would create this file if the shell evaluated them. The
    // child's current folder is the test's own, so that is looked at as well as the temporary one.
    EXPECT_NE(::stat((dir.path() + "/pwned").c_str(), &st), 0);
    EXPECT_NE(::stat("pwned", &st), 0);
}

TEST(ShellCommand, ChildInheritsEnvironmentAndFolder) {
    TempDir dir{"vok-exec"};
    ASSERT_EQ(::setenv("VOK_EXEC_TEST", "from the parent", 1), 0);
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The output path is relative, so the file lands in the temporary folder only if the child
    // starts in the parent's current folder.
    auto ran = run_shell_command("printf '%s|%s' \"$VOK_EXEC_TEST\" \"$(pwd -P)\" > out");
    // Done before the result is judged, so that a failed assertion about the command cannot leave
    // later tests in the temporary folder.
    ASSERT_EQ(::chdir(before), 0);
    ::unsetenv("VOK_EXEC_TEST");
    ASSERT_TRUE(ran.ok()) << ran.error().text;
    char real[4096];
    // pwd -P prints the path with symbolic links resolved, and the temporary folder may be reached
    // through one, so the expected path is resolved too.
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(dir.read("out"), std::string("from the parent|") + real);
}

// Reads the hexadecimal mask after a field's colon in the text of /proc/self/status. A missing
// field gives all ones, so the checks for zero fail instead of passing by accident.
unsigned long long status_mask(const std::string& status, const std::string& field) {
    auto at = status.find(field + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

TEST(ShellCommand, NoSignalBlockedAndSigpipeDefault) {
    TempDir dir{"vok-exec"};
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // The parent blocks two signals and, just below, ignores SIGPIPE. Both settings normally pass
    // through fork and exec, so the child can be free of them only if run_shell_command resets
    // them.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    // exec: the shell itself becomes cat, so its masks are the ones the shell started with
    // (a waiting shell may block signals around its own forks).
    auto ran = run_shell_command("exec cat /proc/self/status > '" + dir.path() + "/status'");
    (void)std::signal(SIGPIPE, old_pipe);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(ran.ok()) << ran.error().text;

    const std::string status = dir.read("status");
    EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << status;
    // Signal N is bit N - 1 of the mask, so SIGPIPE, 13 on Linux, is the bit 0x1000. The other
    // bits are not judged, since the test process may itself have been started with signals
    // ignored.
    EXPECT_EQ(status_mask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;
}

// A shell killed by a signal is reported as 128 plus its number, so SIGKILL gives 137; there it is
// the sh itself that dies, as $$ is its own process. By shell convention 127 means a program not
// found and 126 one found but not executable, as with /dev/null.
TEST(ShellCommand, ExitStatusIsReportedAndReapedChildCountsAsEnded) {
    struct Case {
        const char* line;
        ShellStatus status;
    } cases[] = {
        {"true", {0}},
        {"exit 3", {3}},
        {"kill -KILL $$", {128 + SIGKILL}},
        {"no-such-program-here 2>/dev/null", {127}},
        {"/dev/null 2>/dev/null", {126}},
    };
    for (const auto& c : cases) {
        auto ran = run_shell_command(c.line);
        ASSERT_TRUE(ran.ok()) << c.line << ": " << ran.error().text;
        EXPECT_EQ(*ran, c.status) << c.line << ": " << ran->code;
    }

    // With SIGCHLD ignored the kernel reaps the child and the wait finds it gone.
    TempDir dir{"vok-exec"};
    auto old = std::signal(SIGCHLD, SIG_IGN);
    auto ran = run_shell_command("sleep 0.1; echo done > '" + dir.path() + "/done'");
    (void)std::signal(SIGCHLD, old);
    ASSERT_TRUE(ran.ok()) << ran.error().text;
    // With the child already reaped there is no exit status to collect, so the call succeeds but
    // marks the status as unknown.
    EXPECT_FALSE(ran->known);
    EXPECT_EQ(dir.read("done"), "done\n");  // it was awaited, not left running
}

TEST(ShellCommand, ShellThatCannotStartIsFatal) {
    TempDir dir{"vok-exec"};
    const char* old = std::getenv("PATH");
    // Kept as a copy, since changing PATH may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    // The shell is looked up through PATH, so pointing it at a folder that does not exist makes
    // the start itself fail. That is an error of the call, unlike a missing program inside the
    // line, which is an ordinary status of 127.
    ASSERT_EQ(::setenv("PATH", (dir.path() + "/nothing-here").c_str(), 1), 0);
    auto ran = run_shell_command("true");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(ran.ok());
    EXPECT_TRUE(ran.error().is_fatal());
    // The message has to carry the system's reason, so that a missing shell can be told from other
    // failures to start.
    EXPECT_NE(ran.error().text.find("No such file"), std::string::npos) << ran.error().text;
}

}  // namespace
