// The handler's notifications: every outcome in plain words with its urgency and record state,
// the question before the terminal, the lines made safe to show, and the terminal's command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/cmdgate-notify/notification.h"
#include "request/execution.h"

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

Step package(PackageAction action, std::vector<std::string> names, const std::string& tool = "pacman") {
    return PackageStarting{tool, action, tool, "", std::move(names)};
}

RunFacts exited(bool elevated = true) { return {TerminalEnd::Exited, elevated, {}}; }
RunFacts ended(TerminalEnd end) { return {end, true, {}}; }

constexpr std::string_view AGAIN = "You can open the link again.";

// Every row of the handler's table: the steps of a run and what the handler learnt, then what
// the user is told and what the record keeps.
TEST(Notification, EveryOutcomeInPlainWords) {
    const auto install_a_b = package(PackageAction::Install, {"firefox", "vlc"});
    struct Case {
        const char* name;
        std::vector<Step> steps;
        RunFacts facts;
        OutcomeKind kind;
        std::string summary, body;
        Urgency urgency;
        LinkState state;
    } cases[] = {
        {"installed",
         {PATH, VERIFIED, install_a_b, TerminalEnded{{0}}},
         exited(),
         OutcomeKind::Installed,
         "Packages installed",
         "firefox, vlc",
         Urgency::Normal,
         LinkState::Ran},
        {"removed",
         {PATH, VERIFIED, package(PackageAction::Remove, {"vlc"}), TerminalEnded{{0}}},
         exited(),
         OutcomeKind::Removed,
         "Packages removed",
         "vlc",
         Urgency::Normal,
         LinkState::Ran},
        {"updated, without pkexec",
         {PATH, VERIFIED, package(PackageAction::Update, {}, "kiv"), TerminalEnded{{0}}},
         exited(false),
         OutcomeKind::Updated,
         "Packages updated",
         "kiv updated this machine\u2019s packages.",
         Urgency::Normal,
         LinkState::Ran},
        {"the tool failed",
         {PATH, VERIFIED, install_a_b, TerminalEnded{{1}}},
         exited(),
         OutcomeKind::ToolFailed,
         "The package tool failed",
         "firefox, vlc\npacman stopped with an error (status 1).\nIts messages are in the terminal window.",
         Urgency::Normal,
         LinkState::Ran},
        {"126 of a tool run without pkexec is the tool's",
         {PATH, VERIFIED, package(PackageAction::Update, {}, "kiv"), TerminalEnded{{126}}},
         exited(false),
         OutcomeKind::ToolFailed,
         "The package tool failed",
         "kiv stopped with an error (status 126).\nIts messages are in the terminal window.",
         Urgency::Normal,
         LinkState::Ran},
        {"password prompt cancelled",
         {PATH, VERIFIED, install_a_b, TerminalEnded{{126}}},
         exited(),
         OutcomeKind::Cancelled,
         "Cancelled",
         "firefox, vlc\nThe password prompt was cancelled.\nNothing was installed. " + std::string(AGAIN),
         Urgency::Normal,
         LinkState::NotRun},
        {"not authorised",
         {PATH, VERIFIED, package(PackageAction::Remove, {"vlc"}), TerminalEnded{{127}}},
         exited(),
         OutcomeKind::NotAuthorised,
         "Not allowed",
         "vlc\nThis account may not remove packages on this machine.\nNothing was removed. " + std::string(AGAIN),
         Urgency::Normal,
         LinkState::NotRun},
        {"tool missing",
         {PATH, VERIFIED, package(PackageAction::Update, {}, "kiv"), TerminalEnded{{0, false}}},
         ended(TerminalEnd::ToolMissing),
         OutcomeKind::ToolMissing,
         "Package tool not installed",
         "kiv is not installed on this machine.\nNothing was updated. " + std::string(AGAIN),
         Urgency::Normal,
         LinkState::NotRun},
        {"no terminal",
         {PATH, VERIFIED, install_a_b, TerminalEnded{{0, false}}},
         ended(TerminalEnd::NoTerminal),
         OutcomeKind::TerminalNotStarted,
         "No terminal window",
         "The terminal window (konsole) could not be opened.\nNothing was installed. " + std::string(AGAIN),
         Urgency::Critical,
         LinkState::NotRun},
        {"window closed before the end",
         {PATH, VERIFIED, install_a_b, TerminalEnded{{0, false}}},
         ended(TerminalEnd::WindowClosed),
         OutcomeKind::WindowClosed,
         "Terminal closed early",
         "firefox, vlc\nThe terminal window was closed before pacman ended, so what it did is not known.\n"
         "The link counts as used.",
         Urgency::Normal,
         LinkState::Ran},
        {"fixes, all status 0",
         {PATH, VERIFIED, FixStarting{"wifi"}, FixEnded{"wifi", {0}}, FixStarting{"sound"}, FixEnded{"sound", {0}}},
         {},
         OutcomeKind::FixesDone,
         "Fixes done",
         "wifi, sound",
         Urgency::Normal,
         LinkState::Ran},
        {"a failing fix, named, with its last line",
         {PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0}}, FixStarting{"b"}, FixEnded{"b", {3}}},
         {TerminalEnd::Unknown, false, "no \x1B[31mdisk"},
         OutcomeKind::FixFailed,
         "A fix failed",
         "The fix \u201Cb\u201D did not succeed.\nIt said: no  [31mdisk",
         Urgency::Normal,
         LinkState::Ran},
        {"a fix whose status is not known is no success",
         {PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0, false}}},
         {},
         OutcomeKind::FixFailed,
         "A fix failed",
         "The fix \u201Ca\u201D did not succeed.",
         Urgency::Normal,
         LinkState::Ran},
        {"nothing to run",
         {PATH, VERIFIED},
         {},
         OutcomeKind::NothingToDo,
         "Nothing to do",
         "The link is genuine but asks for nothing this machine does.",
         Urgency::Low,
         LinkState::NotRun},
        {"invalid certificate",
         {PATH, NOT_VERIFIED, Refused{RefusalReason::InvalidCertificate, "cryptographic error", {}}},
         {},
         OutcomeKind::NotSigned,
         "Link refused",
         "This link was not signed by NORVAK, so nothing ran.",
         Urgency::Normal,
         LinkState::NotRun},
        {"decryption failure",
         {PATH, VERIFIED, Refused{RefusalReason::DecryptionFailure, "decryption error", {}}},
         {},
         OutcomeKind::OtherKey,
         "Link refused",
         "This link was made for another VOK key, so nothing ran.",
         Urgency::Normal,
         LinkState::NotRun},
        {"damaged key file",
         {PATH, VERIFIED, Refused{RefusalReason::DecryptionFailure, "the key's primes", DecryptionFailure::KeyDamaged}},
         {},
         OutcomeKind::KeyDamaged,
         "VOK key damaged",
         "Your VOK key file is damaged, so this link cannot be read. Open VOK to make a new key.",
         Urgency::Critical,
         LinkState::NotRun},
        {"no certificate",
         {PATH, Refused{RefusalReason::NoCertificate, {}, {}}},
         {},
         OutcomeKind::Incomplete,
         "Link refused",
         "This link is incomplete, so nothing ran.",
         Urgency::Normal,
         LinkState::NotRun},
        {"no path at all",
         {CertificatePathRead{""}, Refused{RefusalReason::NoPath, {}, {}}},
         {},
         OutcomeKind::Incomplete,
         "Link refused",
         "This link is incomplete, so nothing ran.",
         Urgency::Normal,
         LinkState::NotRun},
        {"invalid operation",
         {PATH, VERIFIED, Refused{RefusalReason::InvalidOperation, "apt", {}}},
         {},
         OutcomeKind::NotAnOperation,
         "Link refused",
         "This link asks for something VOK does not do, so nothing ran.",
         Urgency::Normal,
         LinkState::NotRun},
        {"invalid package name, named",
         {PATH, VERIFIED, Refused{RefusalReason::InvalidPackageName, "-rf", {}}},
         {},
         OutcomeKind::BadPackageName,
         "Link refused",
         "\u201C-rf\u201D is not a valid package name, so nothing ran.",
         Urgency::Normal,
         LinkState::NotRun},
        {"no private key file",
         {PATH, VERIFIED, Failed{FailureKind::NoPrivateKey, "cannot open /h/.vok/user_private.pem"}},
         {},
         OutcomeKind::NoKey,
         "No VOK key yet",
         "There is no VOK key on this machine yet. Open VOK and press START.",
         Urgency::Critical,
         LinkState::NotRun},
        {"other failure, after a fix ran",
         {PATH, VERIFIED, FixStarting{"a"}, FixEnded{"a", {0}}, FixStarting{"b"},
          Failed{FailureKind::Other, "cannot start sh"}},
         {},
         OutcomeKind::Failed,
         "Link not handled",
         "The link is damaged or this machine could not handle it.",
         Urgency::Critical,
         LinkState::Ran},
        {"record of handled links unusable",
         {PATH, VERIFIED, Failed{FailureKind::HandledRecord, "cannot open /s/vok/handled: Permission denied"}},
         {},
         OutcomeKind::RecordUnusable,
         "Link not handled",
         "VOK could not use its list of handled links, so nothing ran.",
         Urgency::Critical,
         LinkState::NotRun},
        {"replayed link",
         {PATH, VERIFIED, Replayed{"2026-12-20 15:18:13"}},
         {},
         OutcomeKind::AlreadyUsed,
         "Link already used",
         "It was handled on 2026-12-20 15:18:13 and runs only once.",
         Urgency::Normal,
         LinkState::Ran},
    };
    for (const auto& c : cases) {
        const auto record = record_of(c.steps);
        EXPECT_EQ(outcome_kind(record, c.facts), c.kind) << c.name;
        const auto note = notification_for(record, c.facts);
        EXPECT_EQ(note.summary, c.summary) << c.name;
        EXPECT_EQ(note.body, c.body) << c.name;
        EXPECT_EQ(note.urgency, c.urgency) << c.name;
        EXPECT_EQ(note.summary, summary_of(c.kind)) << c.name;
        EXPECT_EQ(state_of(c.kind), c.state) << c.name;
        EXPECT_EQ(kind_from_name(kind_name(c.kind)), c.kind) << c.name;
        // "VOK" is the app name: no summary says it again.
        EXPECT_EQ(note.summary.find("VOK:"), std::string::npos) << c.name;
    }
}

// The technical detail never reaches the notification; it goes to standard error and history.
TEST(Notification, TechnicalDetailStaysOutOfTheBody) {
    struct Case {
        std::vector<Step> steps;
        RunFacts facts;
        std::string detail;
    } cases[] = {
        {{PATH, VERIFIED, Refused{RefusalReason::DecryptionFailure, "unused bits at offset 53", {}}},
         {},
         "Unable to decrypt command. (unused bits at offset 53)"},
        {{PATH, VERIFIED, package(PackageAction::Install, {"a"}), TerminalEnded{{127}}},
         exited(),
         "pkexec pacman exit status 127"},
        {{PATH, VERIFIED, package(PackageAction::Install, {"a"}), TerminalEnded{{0, false}}},
         ended(TerminalEnd::NoTerminal),
         "konsole is not on PATH or ended before it ran the command"},
        {{PATH, VERIFIED, FixStarting{"b"}, FixEnded{"b", {3}}}, {}, "fix b exit status 3"},
        {{PATH, VERIFIED, Failed{FailureKind::NoPrivateKey, "cannot open /h/k"}}, {}, "cannot open /h/k"},
    };
    for (const auto& c : cases) {
        const auto record = record_of(c.steps);
        EXPECT_EQ(technical_detail(record, c.facts), c.detail);
        EXPECT_EQ(notification_for(record, c.facts).body.find(c.detail), std::string::npos) << c.detail;
    }
    EXPECT_EQ(record_names(record_of({PATH, VERIFIED, package(PackageAction::Install, {"a", "b"})})), "a b");
    EXPECT_EQ(record_names(record_of({PATH, VERIFIED, package(PackageAction::Update, {}, "zup")})), "zup");
    EXPECT_EQ(record_names(record_of({PATH, VERIFIED, FixStarting{"x"}, FixEnded{"x", {0}}})), "x");
}

TEST(Notification, AskingBeforeTheTerminalAndRunningFix) {
    const auto ask =
        asking_notification(PackageStarting{"pacman", PackageAction::Install, "pacman", "", {"hello"}}, true);
    EXPECT_EQ(ask.summary, "The maker asks to install packages");
    EXPECT_EQ(ask.body, "hello\nConfirm in the terminal window.");
    EXPECT_EQ(ask.urgency, Urgency::Critical);
    const auto follow = asking_notification(PackageStarting{"kiv", PackageAction::Update, "kiv", "", {}}, false);
    EXPECT_EQ(follow.summary, "The maker asks to update packages");
    EXPECT_EQ(follow.body, "kiv\nFollow it in the terminal window.");
    EXPECT_EQ(follow.urgency, Urgency::Normal);
    const auto running = running_notification("wifi\xE2\x80\xAE");
    EXPECT_EQ(running.summary, "Running a fix");
    EXPECT_EQ(running.body, "\u201Cwifi \u201D\nThis may take a while.");
}

TEST(Notification, AnUnknownKindIsNeverShownAsSuccess) {
    const auto ran = record_of({PATH, VERIFIED, package(PackageAction::Install, {"a"}), TerminalEnded{{0}}});
    const auto unknown = static_cast<OutcomeKind>(0x7F);
    const auto note = notification_for(unknown, ran);
    EXPECT_EQ(note.summary, "Link not handled");
    EXPECT_EQ(note.urgency, Urgency::Critical);
    EXPECT_EQ(note.body, "VOK could not tell what became of this link.");
    EXPECT_EQ(summary_of(unknown), "Link not handled");
    EXPECT_EQ(state_of(unknown), LinkState::Ran);

    auto odd = ran;
    odd.verdict = static_cast<Verdict>(0x7F);
    EXPECT_EQ(outcome_kind(odd), OutcomeKind::Failed);
    odd = record_of({PATH, VERIFIED, Refused{static_cast<RefusalReason>(0x7F), {}, {}}});
    EXPECT_EQ(outcome_kind(odd), OutcomeKind::Failed);
    // Nothing ran, but without a verified certificate that is no "nothing to do".
    EXPECT_EQ(outcome_kind(record_of({PATH})), OutcomeKind::Failed);
    // A package line with no status and nothing learnt is no success either.
    EXPECT_EQ(
        outcome_kind(record_of({PATH, VERIFIED, package(PackageAction::Install, {"a"}), TerminalEnded{{0, false}}})),
        OutcomeKind::WindowClosed);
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
                              package(PackageAction::Install, {"a\xE2\x80\xAE"
                                                               "b",
                                                               "c\nd"}),
                              TerminalEnded{{0}}});
    EXPECT_EQ(notification_for(r, exited()).body, "a b, c d");
}

// The handler's terminal runs the same program with the same arguments as cmdgate's line.
TEST(TerminalCommand, IsCmdgatesLineWithoutTheTerminal) {
    const std::vector<std::string> names = {"a b", "it's"};
    for (const auto& tool : PACKAGE_TOOLS) {
        for (auto action : {PackageAction::Install, PackageAction::Remove, PackageAction::Update}) {
            const auto words = package_command_words(tool, action, names);
            std::string line(TERMINAL_PREFIX);
            const std::size_t fixed = words.size() - (takes_package_names(action) ? names.size() : 0);
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (i > 0) line += ' ';
                line += i < fixed ? words[i] : shell_quote(words[i]);
            }
            std::string cmdgate(package_line(tool, action));
            if (takes_package_names(action)) cmdgate += shell_quote(names[0]) + ' ' + shell_quote(names[1]);
            EXPECT_EQ(line, cmdgate) << tool.operation;
            EXPECT_EQ(words[words.front() == "pkexec" ? 1 : 0], tool.program) << tool.operation;
        }
    }
}

}  // namespace
