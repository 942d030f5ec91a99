// What a request came to: the record its steps add up to, the transcript cmdgate prints from
// them, and the record of handled links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "bin/cmdgate-notify/handled.h"
#include "request/result_texts.h"
#include "request/transcript.h"
#include "test_support.h"

namespace {

using namespace vok::request;
using namespace vok::notify;

RequestRecord record_of(const std::vector<Step>& steps) {
    RequestRecord record;
    for (const auto& s : steps) add_step(record, s);
    return record;
}

const Step PATH = CertificatePathRead{"/c2ln"};
const Step VERIFIED = CertificateChecked{true, {}};

Step install(PackageAction action, std::vector<std::string> names, const std::string& tool = "pacman") {
    return PackageStarting{tool, action, tool, "", std::move(names)};
}

// The record is what the steps say, whatever order of evidence: a failure outweighs what ran.
TEST(Record, VerdictFollowsTheSteps) {
    EXPECT_EQ(record_of({PATH, VERIFIED}).verdict, Verdict::NothingToRun);
    EXPECT_EQ(record_of({PATH, VERIFIED, FixStarting{"a"}}).verdict, Verdict::Ran);
    EXPECT_EQ(record_of({PATH, VERIFIED, FixStarting{"a"}, Failed{}}).verdict, Verdict::Failed);
    EXPECT_EQ(record_of({PATH, VERIFIED, Replayed{}}).verdict, Verdict::Replayed);
    const auto r = record_of({PATH, VERIFIED, install(PackageAction::Install, {"a"}), TerminalEnded{{5}}});
    ASSERT_TRUE(r.package);
    EXPECT_EQ(r.package->terminal, ShellStatus{5});
    EXPECT_EQ(r.certificate_path, "/c2ln");
}

TEST(Transcript, EachStepPrintsCmdgatesLines) {
    std::ostringstream out, err;
    TranscriptPrinter printer(out, err);
    for (const auto& s :
         std::vector<Step>{PATH, VERIFIED, PackageStarting{"zup", PackageAction::Remove, "zup", ",a,b", {"a", "b"}},
                           TerminalEnded{{0}}, FixStarting{"x"}, FixEnded{"x", {1}}, Replayed{"then"},
                           Refused{RefusalReason::NoPath, {}, {}}, Refused{RefusalReason::InvalidOperation, "apt", {}},
                           Refused{RefusalReason::DecryptionFailure, "decryption error", {}},
                           PackageStarting{"zup", PackageAction::Update, "zup", "ignored", {}}})
        printer.step(s);
    EXPECT_EQ(out.str(),
              "cert path: /c2ln\nSuccess\nInstalling:  a b\nINVALID OPERATION: apt\n"
              "Unable to decrypt command.\ndecryption error\n");
    EXPECT_EQ(err.str(), "");
    printer.step(Failed{FailureKind::NoPrivateKey, "cannot open k"});
    EXPECT_EQ(err.str(), std::string(texts::FAILURE_PREFIX) + "cannot open k\n");
}

TEST(HandledRecord, LinesAndPaths) {
    const std::string digest(64, 'a');
    const std::string text = "2026-12-20T15:18:13Z " + digest + " ran installed\thello\tpacman exit status 0\n" +
                             "2026-12-20T15:18:14Z " + std::string(64, 'b') + " started \t\t\n" + "garbage line\n" +
                             "2026-12-20T15:18:15Z " + std::string(63, 'c') + "X ran fixes-done\t\t\n" +
                             "2026-12-20T15:18:16Z " + std::string(64, 'd') + " not-run no-key\t\t";  // cut short
    const auto entries = parse_handled_record(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, "2026-12-20T15:18:13Z");
    EXPECT_EQ(entries[0].digest, digest);
    EXPECT_EQ(entries[0].state, LinkState::Ran);
    EXPECT_EQ(entries[0].kind, "installed");
    EXPECT_EQ(entries[0].names, "hello");
    EXPECT_EQ(entries[0].detail, "pacman exit status 0");
    EXPECT_EQ(entries[1].state, LinkState::Started);
    EXPECT_EQ(entries[1].kind, "");

    EXPECT_EQ(handled_record_path("/state", std::string("/home/u")), "/state/vok/handled");
    EXPECT_EQ(handled_record_path("relative", std::string("/home/u")), "/home/u/.local/state/vok/handled");
    EXPECT_EQ(handled_record_path(nullptr, std::string("/home/u")), "/home/u/.local/state/vok/handled");
    EXPECT_EQ(handled_record_path(nullptr, std::nullopt), std::nullopt);
    EXPECT_EQ(digest_hex({0x00, 0x9F, 0xFF}).substr(0, 6), "009fff");
}

// Claims on a real file: the first enters the link, a later one finds it spent; a link settled
// as not run is claimed again; a torn line is skipped.
TEST(HandledRecord, ClaimFindsSpentLinksAndReclaimsOnesThatRanNothing) {
    vok::test::TempDir dir{"vok-handled"};
    const std::string path = dir.path() + "/state/vok/handled";
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    {
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok()) << record.error();
        auto first = record->claim(a, "2026-12-20T15:18:13Z");
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_FALSE(*first);
        ASSERT_TRUE(record->settle(LinkState::Ran, "fix-failed", "x y", "fix y exit status 3").ok());
        EXPECT_FALSE(record->claim(b, "2026-12-20T15:18:14Z").value());
        ASSERT_TRUE(record->settle(LinkState::NotRun, "cancelled", "hello", "pkexec pacman exit status 126").ok());
    }
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/state/vok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string text = vok::test::read_whole_file(path);
    vok::test::write_whole_file(path, text + "2026-12-20T15:18:15Z " + c.substr(0, 10));  // torn
    {
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok());
        auto again = record->claim(a, "2026-12-21T00:00:00Z");
        ASSERT_TRUE(again.ok() && *again);
        EXPECT_EQ((*again)->time, "2026-12-20T15:18:13Z");
        EXPECT_EQ((*again)->kind, "fix-failed");
        EXPECT_EQ((*again)->names, "x y");
        // The link that ran nothing runs again, and counts from now.
        EXPECT_FALSE(record->claim(b, "2026-12-21T00:00:01Z").value());
        ASSERT_TRUE(record->settle(LinkState::Ran, "installed", "hello", "").ok());
    }
    const auto entries = read_handled_record(path, 10);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].digest, b);  // newest first
    EXPECT_EQ((*entries)[0].time, "2026-12-21T00:00:01Z");
    EXPECT_EQ((*entries)[0].state, LinkState::Ran);
    EXPECT_EQ((*entries)[1].kind, "fix-failed");
    EXPECT_EQ(read_handled_record(path, 1).value().size(), 1u);
    EXPECT_TRUE(read_handled_record(dir.path() + "/absent", 10).value().empty());
}

}  // namespace
