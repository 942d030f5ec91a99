// What the URL handler makes of a request: the notification it shows. (The record of steps and
// cmdgate's transcript: test_outcome.cpp, test_transcript.cpp; the record of handled links:
// test_handled.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bin/cmdgate-notify/notification.h"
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
const Step NOT_VERIFIED = CertificateChecked{false, {}};

Step install(PackageAction action, std::vector<std::string> names, const std::string& tool = "pacman") {
    return PackageStarting{tool, action, tool, "", std::move(names)};
}

// Every row of the handler's table: the steps of a run, then what the user is told.
TEST(Notification, EveryOutcomeInPlainWords) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        OutcomeKind kind;
        std::string summary, body;
        Urgency urgency;
    } cases[] = {
        {"install started",
         {PATH, VERIFIED, install(PackageAction::Install, {"firefox", "vlc"}), TerminalEnded{{0}}},
         OutcomeKind::Installing,
         "VOK: installing packages",
         "firefox, vlc\nFollow it in the terminal window.",
         Urgency::Normal},
        {"remove started (its line says \"Installing: \")",
         {PATH, VERIFIED, install(PackageAction::Remove, {"vlc"}), TerminalEnded{{0}}},
         OutcomeKind::Removing,
         "VOK: removing packages",
         "vlc\nFollow it in the terminal window.",
         Urgency::Normal},
        {"update started, the tool's own status not counted",
         {PATH, VERIFIED, install(PackageAction::Update, {}, "kiv"), TerminalEnded{{1}}},
         OutcomeKind::Updating,
         "VOK: updating packages",
         "kiv\nFollow it in the terminal window.",
         Urgency::Normal},
        {"terminal not found",
         {PATH, VERIFIED, install(PackageAction::Install, {"a"}), TerminalEnded{{127}}},
         OutcomeKind::TerminalNotStarted,
         "VOK: request failed",
         "The terminal program konsole could not be started.\nsh status 127",
         Urgency::Critical},
        {"terminal not executable",
         {PATH, VERIFIED, install(PackageAction::Update, {}), TerminalEnded{{126}}},
         OutcomeKind::TerminalNotStarted,
         "VOK: request failed",
         "The terminal program konsole could not be started.\nsh status 126",
         Urgency::Critical},
        {"fixes, all status 0",
         {PATH, VERIFIED, FixStarting{"wifi"}, FixEnded{"wifi", {0}}, FixStarting{"sound"}, FixEnded{"sound", {0}}},
         OutcomeKind::FixesDone,
         "VOK: fixes done",
         "wifi, sound",
         Urgency::Normal},
        {"a fix with status 3, the first failing one named",
         {PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0}}, FixStarting{"b"}, FixEnded{"b", {3}}, FixStarting{"c"},
          FixEnded{"c", {4}}},
         OutcomeKind::FixFailed,
         "VOK: a fix failed",
         "The fix \u201Cb\u201D ended with status 3.",
         Urgency::Critical},
        {"a fix whose status is not known is no success",
         {PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0, false}}},
         OutcomeKind::FixFailed,
         "VOK: a fix failed",
         "The fix \u201Ca\u201D ended, with no status to tell.",
         Urgency::Critical},
        {"nothing to run",
         {PATH, VERIFIED},
         OutcomeKind::NothingToDo,
         "VOK: nothing to do",
         "The request was genuine but asks for nothing this machine runs.",
         Urgency::Low},
        {"invalid certificate",
         {PATH, NOT_VERIFIED, Refused{RefusalReason::InvalidCertificate, "cryptographic error", {}}},
         OutcomeKind::NotSigned,
         "VOK: request refused",
         "This link was not signed by NORVAK.\nInvalid certificate: cryptographic error",
         Urgency::Critical},
        {"decryption failure",
         {PATH, VERIFIED, Refused{RefusalReason::DecryptionFailure, "decryption error", {}}},
         OutcomeKind::OtherKey,
         "VOK: request refused",
         "This link was made for another VOK key.\nUnable to decrypt command. (decryption error)",
         Urgency::Critical},
        {"no certificate",
         {PATH, Refused{RefusalReason::NoCertificate, {}, {}}},
         OutcomeKind::Incomplete,
         "VOK: request refused",
         "This link is incomplete.\nCertificate signed by NORVAK is required.",
         Urgency::Critical},
        {"no path at all",
         {CertificatePathRead{""}, Refused{RefusalReason::NoPath, {}, {}}},
         OutcomeKind::Incomplete,
         "VOK: request refused",
         "This link is incomplete.\nThe link has no certificate.",
         Urgency::Critical},
        {"no command",
         {PATH, Refused{RefusalReason::NoCommand, {}, {}}},
         OutcomeKind::Incomplete,
         "VOK: request refused",
         "This link is incomplete.\nEncrypted command required.",
         Urgency::Critical},
        {"invalid operation",
         {PATH, VERIFIED, Refused{RefusalReason::InvalidOperation, "apt", {}}},
         OutcomeKind::NotAnOperation,
         "VOK: request refused",
         "This request asks for an operation VOK does not run.\nINVALID OPERATION: apt",
         Urgency::Critical},
        {"invalid package name",
         {PATH, VERIFIED, Refused{RefusalReason::InvalidPackageName, {}, {}}},
         OutcomeKind::BadPackageName,
         "VOK: request refused",
         "Invalid package name.",
         Urgency::Critical},
        {"no private key file",
         {PATH, VERIFIED, Failed{FailureKind::NoPrivateKey, "cannot open /h/.vok/user_private.pem"}},
         OutcomeKind::NoKey,
         "VOK: request failed",
         "There is no VOK key on this machine yet. Open VOK and press START.\ncannot open /h/.vok/user_private.pem",
         Urgency::Critical},
        {"other failure, after a fix ran",
         {PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0}}, FixStarting{"b"},
          Failed{FailureKind::Other, "cannot start sh"}},
         OutcomeKind::Failed,
         "VOK: request failed",
         "The link is damaged or this machine could not handle it.\ncannot start sh",
         Urgency::Critical},
        {"record of handled links unusable",
         {PATH, VERIFIED, Failed{FailureKind::HandledRecord, "cannot open /s/vok/handled: Permission denied"}},
         OutcomeKind::RecordUnusable,
         "VOK: request failed",
         "The record of handled links could not be used, so nothing ran.\ncannot open /s/vok/handled: Permission "
         "denied",
         Urgency::Critical},
        {"replayed link",
         {PATH, VERIFIED, Replayed{"2026-12-20 15:18:13"}},
         OutcomeKind::AlreadyUsed,
         "VOK: link already used",
         "It was handled on 2026-12-20 15:18:13 and runs only once.",
         Urgency::Normal},
    };
    for (const auto& c : cases) {
        const auto record = record_of(c.steps);
        EXPECT_EQ(outcome_kind(record), c.kind) << c.name;
        const auto note = notification_for(record);
        EXPECT_EQ(note.summary, c.summary) << c.name;
        EXPECT_EQ(note.body, c.body) << c.name;
        EXPECT_EQ(note.urgency, c.urgency) << c.name;
        EXPECT_EQ(note.summary, summary_of(c.kind)) << c.name;
        EXPECT_EQ(kind_from_name(kind_name(c.kind)), c.kind) << c.name;
    }
}

TEST(Notification, AnUnknownKindIsNeverShownAsSuccess) {
    const auto ran = record_of({PATH, VERIFIED, install(PackageAction::Install, {"a"}), TerminalEnded{{0}}});
    const auto unknown = static_cast<OutcomeKind>(0x7F);
    const auto note = notification_for(unknown, ran);
    EXPECT_EQ(note.summary, "VOK: request failed");
    EXPECT_EQ(note.urgency, Urgency::Critical);
    EXPECT_EQ(note.body, "VOK could not tell what became of this request.");
    EXPECT_EQ(summary_of(unknown), "VOK: request failed");

    // A verdict or a reason this code does not know, inside a record, reads as a failure too.
    auto odd = ran;
    odd.verdict = static_cast<Verdict>(0x7F);
    EXPECT_EQ(outcome_kind(odd), OutcomeKind::Failed);
    odd = record_of({PATH, VERIFIED, Refused{static_cast<RefusalReason>(0x7F), {}, {}}});
    EXPECT_EQ(outcome_kind(odd), OutcomeKind::Failed);
    // Nothing ran, but without a verified certificate that is no "nothing to do".
    EXPECT_EQ(outcome_kind(record_of({PATH})), OutcomeKind::Failed);
}

// What reaches the notification is one readable line: nothing that hides or reorders text.
TEST(Notification, ShownLinesHideNothing) {
    struct Case {
        std::string in, shown;
    } cases[] = {
        {"plain \xE2\x82\xAC text", "plain \xE2\x82\xAC text"},
        {"tab\there\r\x1B[31m\x7F", "tab here  [31m "},
        {"c1 \xC2\x85 \xC2\x9F \xC2\xA0", "c1     \xC2\xA0"},                       // NBSP stays
        {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls   ps  "},                           // U+2028, U+2029
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "   "},                                // LRM, RLM, ALM
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "     "},  // U+202A..U+202E
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "    "},               // U+2066..U+2069
        {"\xE2\x80\xA9x\xE2\x80\xAFy", " x\xE2\x80\xAFy"},                          // U+202F is a space
        {"bad \xFF\xC3( byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD( byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_line(c.in), c.shown) << c.in;

    const std::string long_name(300, 'n');
    EXPECT_EQ(shown_line(long_name), std::string(MAX_SHOWN_CHARACTERS, 'n') + "\u2026");
    // A package name cannot add a line or hide the rest of the body.
    const auto r = record_of({PATH, VERIFIED,
                              install(PackageAction::Install, {"a\xE2\x80\xAE"
                                                               "b",
                                                               "c\nd"})});
    EXPECT_EQ(notification_for(r).body, "a b, c d\nFollow it in the terminal window.");
}

}  // namespace
