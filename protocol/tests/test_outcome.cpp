// The record a request's steps add up to: each step has its place, and the verdict follows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "request/outcome.h"

namespace {

using namespace vok::request;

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
    EXPECT_EQ(record_of({PATH, VERIFIED, Refused{RefusalReason::InvalidOperation, "apt", {}}}).verdict,
              Verdict::Refused);
    EXPECT_EQ(record_of({PATH, VERIFIED, Refused{}, Failed{}}).verdict, Verdict::Failed);
    const auto r = record_of({PATH, VERIFIED, install(PackageAction::Install, {"a"}), TerminalEnded{{5}}});
    ASSERT_TRUE(r.package);
    EXPECT_EQ(r.package->terminal, ShellStatus{5});
    EXPECT_EQ(r.certificate_path, "/c2ln");
}

TEST(Record, FixesKeepTheirOrderAndStatus) {
    const auto r = record_of({PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0}}, FixStarting{"b"}});
    ASSERT_EQ(r.fixes.size(), 2u);
    EXPECT_EQ(r.fixes[0].name, "a");
    EXPECT_EQ(r.fixes[0].status, ShellStatus{0});
    EXPECT_EQ(r.fixes[1].name, "b");
    EXPECT_FALSE(r.fixes[1].status);  // still running when the record was read
}

// A damaged key file is a decryption refusal of its own kind, kept as the record's refusal.
TEST(Record, KeepsTheDecryptionFailureKind) {
    const std::array<std::uint8_t, 32> digest{1, 2, 3};
    const auto r =
        record_of({PATH, CertificateChecked{true, digest},
                   Refused{RefusalReason::DecryptionFailure, "internal error", DecryptionFailure::KeyDamaged}});
    EXPECT_EQ(r.verdict, Verdict::Refused);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->decryption, DecryptionFailure::KeyDamaged);
    ASSERT_TRUE(r.certificate);
    EXPECT_EQ(r.certificate->command_digest, digest);
}

// The recorder passes every step and the admission question on, and keeps what it saw.
TEST(Record, RecordingObserverPassesEverythingOn) {
    class Next : public RequestObserver {
    public:
        void step(const Step&) override { ++steps; }
        Admission admit() override { return Replayed{"earlier"}; }
        int steps = 0;
    } next;
    RecordingObserver recorder(next);
    recorder.step(PATH);
    recorder.step(VERIFIED);
    EXPECT_EQ(next.steps, 2);
    EXPECT_TRUE(std::holds_alternative<Replayed>(recorder.admit()));
    EXPECT_EQ(recorder.record().certificate_path, "/c2ln");
    EXPECT_EQ(recorder.record().verdict, Verdict::NothingToRun);
}

}  // namespace
