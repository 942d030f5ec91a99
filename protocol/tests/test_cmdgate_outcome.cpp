// What a request came to: the record its steps add up to, the transcript cmdgate prints from
// them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "request/result_texts.h"
#include "request/transcript.h"
#include "test_support.h"

namespace {

using namespace vok::request;

// Feeds the steps through add_step one by one into a default-constructed record, so the order of
// the list is the order of the run and each step meets what the earlier ones left behind.
RequestRecord record_of(const std::vector<Step>& steps) {
    RequestRecord record;
    for (const auto& s : steps) add_step(record, s);
    return record;
}

const Step PATH = CertificatePathRead{"/c2ln"};
const Step VERIFIED = CertificateChecked{true, {}};

// Builds a PackageStarting for whichever action is passed, removals and updates included. The tool
// fills both the first and the third field and the fourth stays empty, so the notification texts
// below cannot depend on that fourth field.
Step install(PackageAction action, std::vector<std::string> names, const std::string& tool = "pacman") {
    return PackageStarting{tool, action, tool, "", std::move(names)};
}

// The record is what the steps say, whatever order of evidence: a failure outweighs what ran.
TEST(Record, VerdictFollowsTheSteps) {
    EXPECT_EQ(record_of({PATH, VERIFIED}).verdict, Verdict::NothingToRun);
    // FixStarting alone moves the verdict from NothingToRun to Ran; no FixEnded is needed.
    EXPECT_EQ(record_of({PATH, VERIFIED, FixStarting{"a"}}).verdict, Verdict::Ran);
    // The later Failed replaces the Ran verdict that the started fix had already set.
    EXPECT_EQ(record_of({PATH, VERIFIED, FixStarting{"a"}, Failed{}}).verdict, Verdict::Failed);
    EXPECT_EQ(record_of({PATH, VERIFIED, Replayed{}}).verdict, Verdict::Replayed);
    const auto r = record_of({PATH, VERIFIED, install(PackageAction::Install, {"a"}), TerminalEnded{{5}}});
    // The package part exists only once a package step was added, so this must stop the test
    // before the next line dereferences it.
    ASSERT_TRUE(r.package);
    // TerminalEnded carries no package of its own; add_step stores its status in the package
    // started before it.
    EXPECT_EQ(r.package->terminal, ShellStatus{5});
    EXPECT_EQ(r.certificate_path, "/c2ln");
}

TEST(Transcript, EachStepPrintsCmdgatesLines) {
    std::ostringstream out, err;
    TranscriptPrinter printer(out, err);
    // This list is not a possible run. It lines up different steps to show which of them print:
    // the ends of the terminal and the fix, the fix's start, the replay, the NoPath refusal and
    // the update add nothing to either stream.
    for (const auto& s :
         std::vector<Step>{PATH, VERIFIED, PackageStarting{"zup", PackageAction::Remove, "zup", ",a,b", {"a", "b"}},
                           TerminalEnded{{0}}, FixStarting{"x"}, FixEnded{"x", {1}}, Replayed{"then"},
                           Refused{RefusalReason::NoPath, {}, {}}, Refused{RefusalReason::InvalidOperation, "apt", {}},
                           Refused{RefusalReason::DecryptionFailure, "decryption error", {}},
                           PackageStarting{"zup", PackageAction::Update, "zup", "ignored", {}}})
        printer.step(s);
    // The whole text is compared, so an extra line from a silent step would fail too. The removal
    // prints "Installing: " as well, followed by " a b", hence the two spaces. The decryption
    // refusal takes two lines here, where the notification puts the error in brackets on one.
    EXPECT_EQ(out.str(),
              "cert path: /c2ln\nSuccess\nInstalling:  a b\nINVALID OPERATION: apt\n"
              "Unable to decrypt command.\ndecryption error\n");
    // Refusals belong to the normal output. Only the Failed step that follows writes to the error
    // stream.
    EXPECT_EQ(err.str(), "");
    printer.step(Failed{FailureKind::NoPrivateKey, "cannot open k"});
    EXPECT_EQ(err.str(), std::string(texts::FAILURE_PREFIX) + "cannot open k\n");
}

}  // namespace
