// check_plain_command against dispatch itself: for each command, the check says it runs exactly
// when run_plain_command (with a recording shell and a real catalogue file) runs every line the
// command asks for, and each other verdict matches what dispatch then does or prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "request/catalogue.h"
#include "request/execution.h"
#include "request/transcript.h"
#include "test_support.h"

namespace {

using vok::request::PlainVerdict;

struct Dispatched {
    bool fatal = false;
    std::string printed;
    std::vector<std::string> lines;
};

Dispatched dispatch(const std::string& plain, const std::string& catalogue_path) {
    Dispatched d;
    std::ostringstream out, err;
    vok::request::TranscriptPrinter printer(out, err);
    auto done = vok::request::run_plain_command(plain, catalogue_path, printer, [&](const std::string& line) {
        d.lines.push_back(line);
        return vok::Result<vok::request::ShellStatus, vok::Failure>(vok::request::ShellStatus{});
    });
    d.fatal = !done;
    d.printed = out.str();
    return d;
}

TEST(PlainCommandCheck, TellsWhatDispatchDoes) {
    vok::test::TempDir dir{"vok-plain-check"};
    const std::string path =
        dir.write("operation.yml", "issues:\n  dns: echo dns\n  ntp: echo ntp\n  \"\": echo empty\n");
    auto db = vok::request::load_catalogue(path);
    ASSERT_TRUE(db);
    const struct {
        std::string plain;
        PlainVerdict verdict;
        std::string detail;
    } cases[] = {
        {"vok://pacman/install?apps=vim%20git", PlainVerdict::Runs, ""},
        {"vok://kiv/r?apps=a&apps=b", PlainVerdict::Runs, ""},  // the last "apps" counts
        {"vok://zup/u", PlainVerdict::Runs, ""},
        {"vok://zup/u?apps=-x", PlainVerdict::Runs, ""},  // update takes no names
        {"vok://maintenance?ops=dns,ntp", PlainVerdict::Runs, ""},
        {"vok://maintenance?ops=", PlainVerdict::Runs, ""},                   // the empty name is in this catalogue
        {"VOK://PACMAN/i?apps=x", PlainVerdict::UnknownOperation, "PACMAN"},  // an opaque host keeps its case
        {"hello world", PlainVerdict::NotAUrl, "missing-scheme-non-relative-URL"},
        {"", PlainVerdict::NotAUrl, "missing-scheme-non-relative-URL"},
        {"https://pacman/i?apps=x", PlainVerdict::OtherScheme, "https"},
        {"vok:pacman", PlainVerdict::NoOperation, ""},
        {"vok://pacmna/i?apps=x", PlainVerdict::UnknownOperation, "pacmna"},
        {"vok://pacman/", PlainVerdict::UnknownAction, "/"},
        {"vok://pacman/i", PlainVerdict::NoPackageNames, ""},
        {"vok://pacman/i?apps=%2C", PlainVerdict::NoPackageNames, ""},
        {"vok://pacman/i?apps=ok,-rf", PlainVerdict::InvalidPackageName, "-rf"},
        {"vok://pacman/i?apps=a%00b", PlainVerdict::InvalidPackageName, std::string("a\0b", 3)},
        {"vok://os/x", PlainVerdict::NothingDefined, "os"},
        {"vok://downgrade/x", PlainVerdict::NothingDefined, "downgrade"},
        {"vok://maintenance", PlainVerdict::NoFixNamed, ""},
        {"vok://maintenance?ops=dns,dnss", PlainVerdict::UnknownFix, "dnss"},
    };
    for (const auto& c : cases) {
        const auto check = vok::request::check_plain_command(c.plain, &*db);
        EXPECT_EQ(check.verdict, c.verdict) << c.plain;
        EXPECT_EQ(check.detail, c.detail) << c.plain;
        const Dispatched d = dispatch(c.plain, path);
        switch (c.verdict) {
        case PlainVerdict::Runs:
            EXPECT_FALSE(d.fatal) << c.plain;
            EXPECT_FALSE(d.lines.empty()) << c.plain;
            break;
        case PlainVerdict::NotAUrl:
            EXPECT_TRUE(d.fatal) << c.plain;
            break;
        case PlainVerdict::UnknownOperation:
            EXPECT_EQ(d.printed, "INVALID OPERATION: " + c.detail + "\n") << c.plain;
            EXPECT_TRUE(d.lines.empty()) << c.plain;
            break;
        case PlainVerdict::InvalidPackageName:
            EXPECT_EQ(d.printed, "Invalid package name.\n") << c.plain;
            EXPECT_TRUE(d.lines.empty()) << c.plain;
            break;
        case PlainVerdict::NoPackageNames:
            // Dispatch runs nothing, or the tool's line with no name after it.
            for (const auto& line : d.lines) EXPECT_EQ(line.back(), ' ') << c.plain;
            break;
        case PlainVerdict::UnknownFix:
            EXPECT_EQ(d.lines, std::vector<std::string>{"echo dns"}) << c.plain;
            break;
        default:
            EXPECT_FALSE(d.fatal) << c.plain;
            EXPECT_TRUE(d.lines.empty()) << c.plain;
            EXPECT_EQ(d.printed, "") << c.plain;
        }
    }
    // Without a catalogue any fix name passes.
    EXPECT_EQ(vok::request::check_plain_command("vok://maintenance?ops=dnss", nullptr).verdict, PlainVerdict::Runs);
}

}  // namespace
