#include "bin/cmdgate-notify/notification.h"

#include <array>

#include "common/utf8.h"
#include "request/result_texts.h"

namespace vok::notify {
using namespace vok::request;  // NOLINT(google-build-using-namespace): the pipeline's types throughout
namespace {

constexpr std::string_view REFUSED_SUMMARY = "Link refused";
constexpr std::string_view FAILED_SUMMARY = "Link not handled";
constexpr std::string_view AGAIN = "You can open the link again.";
constexpr std::string_view IN_TERMINAL = "Its messages are in the terminal window.";

struct KindRow {
    OutcomeKind kind;
    std::string_view name;  // in the record of handled links
    std::string_view summary;
    Urgency urgency;
    LinkState state;  // what the outcome leaves in the record, when it has an entry
};

// Critical only where the user has something to do; a refusal asks nothing of them.
constexpr std::array<KindRow, 22> KINDS = {{
    {OutcomeKind::Installed, "installed", "Packages installed", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::Removed, "removed", "Packages removed", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::Updated, "updated", "Packages updated", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::ToolFailed, "tool-failed", "The package tool failed", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::Cancelled, "cancelled", "Cancelled", Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::NotAuthorised, "not-authorised", "Not allowed", Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::ToolMissing, "tool-missing", "Package tool not installed", Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::TerminalNotStarted, "no-terminal", "No terminal window", Urgency::Critical, LinkState::NotRun},
    {OutcomeKind::WindowClosed, "window-closed", "Terminal closed early", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::FixesDone, "fixes-done", "Fixes done", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::FixFailed, "fix-failed", "A fix failed", Urgency::Normal, LinkState::Ran},
    {OutcomeKind::NothingToDo, "nothing", "Nothing to do", Urgency::Low, LinkState::NotRun},
    {OutcomeKind::NotSigned, "not-signed", REFUSED_SUMMARY, Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::OtherKey, "other-key", REFUSED_SUMMARY, Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::KeyDamaged, "key-damaged", "VOK key damaged", Urgency::Critical, LinkState::NotRun},
    {OutcomeKind::Incomplete, "incomplete", REFUSED_SUMMARY, Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::NotAnOperation, "bad-operation", REFUSED_SUMMARY, Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::BadPackageName, "bad-package-name", REFUSED_SUMMARY, Urgency::Normal, LinkState::NotRun},
    {OutcomeKind::NoKey, "no-key", "No VOK key yet", Urgency::Critical, LinkState::NotRun},
    {OutcomeKind::RecordUnusable, "record-unusable", FAILED_SUMMARY, Urgency::Critical, LinkState::NotRun},
    {OutcomeKind::Failed, "failed", FAILED_SUMMARY, Urgency::Critical, LinkState::Ran},
    {OutcomeKind::AlreadyUsed, "already-used", "Link already used", Urgency::Normal, LinkState::Ran},
}};

const KindRow* row_of(OutcomeKind kind) {
    for (const auto& row : KINDS) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

// pkexec's own statuses: the authentication dialog was dismissed, or polkit did not authorise.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORISED = 127;

OutcomeKind refusal_kind(const Refused& refused) {
    switch (refused.reason) {
    case RefusalReason::NoPath:
    case RefusalReason::NoCertificate:
    case RefusalReason::NoCommand:
        return OutcomeKind::Incomplete;
    case RefusalReason::InvalidCertificate:
        return OutcomeKind::NotSigned;
    case RefusalReason::DecryptionFailure:
        return refused.decryption == DecryptionFailure::KeyDamaged ? OutcomeKind::KeyDamaged : OutcomeKind::OtherKey;
    case RefusalReason::InvalidOperation:
        return OutcomeKind::NotAnOperation;
    case RefusalReason::InvalidPackageName:
        return OutcomeKind::BadPackageName;
    }
    return OutcomeKind::Failed;
}

OutcomeKind failure_kind(FailureKind kind) {
    switch (kind) {
    case FailureKind::NoPrivateKey:
        return OutcomeKind::NoKey;
    case FailureKind::HandledRecord:
        return OutcomeKind::RecordUnusable;
    case FailureKind::Other:
        return OutcomeKind::Failed;
    }
    return OutcomeKind::Failed;
}

OutcomeKind done_kind(PackageAction action) {
    switch (action) {
    case PackageAction::Install:
        return OutcomeKind::Installed;
    case PackageAction::Remove:
        return OutcomeKind::Removed;
    case PackageAction::Update:
        return OutcomeKind::Updated;
    }
    return OutcomeKind::Failed;
}

OutcomeKind package_kind(const PackageRun& run, const RunFacts& facts) {
    switch (facts.terminal) {
    case TerminalEnd::NoTerminal:
        return OutcomeKind::TerminalNotStarted;
    case TerminalEnd::ToolMissing:
        return OutcomeKind::ToolMissing;
    case TerminalEnd::WindowClosed:
        return OutcomeKind::WindowClosed;
    case TerminalEnd::Unknown:
    case TerminalEnd::Exited:
        break;
    }
    if (!run.terminal || !run.terminal->known) return OutcomeKind::WindowClosed;
    const int code = run.terminal->code;
    if (code == 0) return done_kind(run.started.action);
    if (facts.elevated && code == PKEXEC_DISMISSED) return OutcomeKind::Cancelled;
    if (facts.elevated && code == PKEXEC_NOT_AUTHORISED) return OutcomeKind::NotAuthorised;
    return OutcomeKind::ToolFailed;
}

OutcomeKind ran_kind(const RequestRecord& r, const RunFacts& facts) {
    if (r.package) return package_kind(*r.package, facts);
    for (const auto& fix : r.fixes) {
        if (!fix.status || !fix.status->is_zero()) return OutcomeKind::FixFailed;
    }
    return OutcomeKind::FixesDone;
}

std::string joined(const std::vector<std::string>& names, std::string_view between) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += between;
        text += name;
    }
    return text;
}

std::vector<std::string> fix_names(const std::vector<FixRun>& fixes) {
    std::vector<std::string> names;
    names.reserve(fixes.size());
    for (const auto& fix : fixes) names.push_back(fix.name);
    return names;
}

std::string quoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

const FixRun* first_failing_fix(const std::vector<FixRun>& fixes) {
    for (const auto& fix : fixes) {
        if (!fix.status || !fix.status->is_zero()) return &fix;
    }
    return nullptr;
}

std::string_view verb(PackageAction action) {
    switch (action) {
    case PackageAction::Install:
        return "install";
    case PackageAction::Remove:
        return "remove";
    case PackageAction::Update:
        return "update";
    }
    return "change";
}

// Sentences, each line made safe to show; empty lines are left out.
std::string body(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += '\n';
        text += shown_line(line);
    }
    return text;
}

std::string package_body(OutcomeKind kind, const RequestRecord& r) {
    const PackageStarting& s = r.package->started;
    const std::string names = joined(s.names, ", ");
    const std::string what = s.action == PackageAction::Update ? std::string() : names;
    const std::string nothing = "Nothing was " + std::string(past_tense(s.action)) + ". " + std::string(AGAIN);
    switch (kind) {
    case OutcomeKind::Installed:
    case OutcomeKind::Removed:
        return body({names});
    case OutcomeKind::Updated:
        return body({s.tool + " updated this machine\u2019s packages."});
    case OutcomeKind::ToolFailed:
        return body({what,
                     s.tool + " stopped with an error (status " + std::to_string(r.package->terminal->code) + ").",
                     IN_TERMINAL});
    case OutcomeKind::Cancelled:
        return body({what, "The password prompt was cancelled.", nothing});
    case OutcomeKind::NotAuthorised:
        return body(
            {what, "This account may not " + std::string(verb(s.action)) + " packages on this machine.", nothing});
    case OutcomeKind::ToolMissing:
        return body({s.tool + " is not installed on this machine.", nothing});
    case OutcomeKind::TerminalNotStarted:
        return body({"The terminal window (konsole) could not be opened.", nothing});
    case OutcomeKind::WindowClosed:
        return body({what, "The terminal window was closed before " + s.tool + " ended, so what it did is not known.",
                     "The link counts as used."});
    default:
        return {};
    }
}

std::string body_of(OutcomeKind kind, const RequestRecord& r, const RunFacts& facts) {
    switch (kind) {
    case OutcomeKind::Installed:
    case OutcomeKind::Removed:
    case OutcomeKind::Updated:
    case OutcomeKind::ToolFailed:
    case OutcomeKind::Cancelled:
    case OutcomeKind::NotAuthorised:
    case OutcomeKind::ToolMissing:
    case OutcomeKind::TerminalNotStarted:
    case OutcomeKind::WindowClosed:
        if (r.package) return package_body(kind, r);
        return body({"The terminal window could not be used."});
    case OutcomeKind::FixesDone:
        return body({joined(fix_names(r.fixes), ", ")});
    case OutcomeKind::FixFailed: {
        const FixRun* fix = first_failing_fix(r.fixes);
        if (fix == nullptr) return body({"A fix did not finish."});
        const std::string name = "The fix " + quoted(fix->name);
        std::string said = name + " did not succeed.";
        if (!fix->status) said = name + " did not finish.";
        return body({said, facts.fix_last_line.empty() ? std::string() : "It said: " + facts.fix_last_line});
    }
    case OutcomeKind::NothingToDo:
        return body({"The link is genuine but asks for nothing this machine does."});
    case OutcomeKind::NotSigned:
        return body({"This link was not signed by NORVAK, so nothing ran."});
    case OutcomeKind::OtherKey:
        return body({"This link was made for another VOK key, so nothing ran."});
    case OutcomeKind::KeyDamaged:
        return body({"Your VOK key file is damaged, so this link cannot be read. Open VOK to make a new key."});
    case OutcomeKind::Incomplete:
        return body({"This link is incomplete, so nothing ran."});
    case OutcomeKind::NotAnOperation:
        return body({"This link asks for something VOK does not do, so nothing ran."});
    case OutcomeKind::BadPackageName:
        return body(
            {quoted(r.refusal ? r.refusal->detail : std::string()) + " is not a valid package name, so nothing ran."});
    case OutcomeKind::NoKey:
        return body({"There is no VOK key on this machine yet. Open VOK and press START."});
    case OutcomeKind::RecordUnusable:
        return body({"VOK could not use its list of handled links, so nothing ran."});
    case OutcomeKind::Failed:
        return body({"The link is damaged or this machine could not handle it."});
    case OutcomeKind::AlreadyUsed:
        return body({"It was handled on " + (r.replay ? r.replay->handled_at : std::string("an earlier day")) +
                     " and runs only once."});
    }
    return {};
}

}  // namespace

std::string_view past_tense(PackageAction action) {
    switch (action) {
    case PackageAction::Install:
        return "installed";
    case PackageAction::Remove:
        return "removed";
    case PackageAction::Update:
        return "updated";
    }
    return "changed";
}

OutcomeKind outcome_kind(const RequestRecord& r, const RunFacts& facts) {
    switch (r.verdict) {
    case Verdict::Failed:
        return r.failure ? failure_kind(r.failure->kind) : OutcomeKind::Failed;
    case Verdict::Replayed:
        return OutcomeKind::AlreadyUsed;
    case Verdict::Refused:
        return r.refusal ? refusal_kind(*r.refusal) : OutcomeKind::Failed;
    case Verdict::Ran:
        return ran_kind(r, facts);
    case Verdict::NothingToRun:
        // A package run the handler stopped before the terminal opened.
        if (r.package) return package_kind(*r.package, facts);
        // Nothing ran, but only a verified certificate makes that "nothing to do".
        return r.certificate && r.certificate->verified ? OutcomeKind::NothingToDo : OutcomeKind::Failed;
    }
    return OutcomeKind::Failed;
}

Notification notification_for(OutcomeKind kind, const RequestRecord& record, const RunFacts& facts) {
    const KindRow* row = row_of(kind);
    if (row == nullptr) {
        return {std::string(FAILED_SUMMARY), "VOK could not tell what became of this link.", Urgency::Critical};
    }
    return {std::string(row->summary), body_of(kind, record, facts), row->urgency};
}

Notification notification_for(const RequestRecord& record, const RunFacts& facts) {
    return notification_for(outcome_kind(record, facts), record, facts);
}

Notification asking_notification(const PackageStarting& s, bool elevated) {
    const std::string summary = "The maker asks to " + std::string(verb(s.action)) + " packages";
    const std::string what = s.action == PackageAction::Update ? s.tool : joined(s.names, ", ");
    if (elevated) return {summary, body({what, "Confirm in the terminal window."}), Urgency::Critical};
    return {summary, body({what, "Follow it in the terminal window."}), Urgency::Normal};
}

Notification running_notification(std::string_view name) {
    return {"Running a fix", body({quoted(name), "This may take a while."}), Urgency::Low};
}

std::string technical_detail(const RequestRecord& r, const RunFacts& facts) {
    if (r.failure) return r.failure->diagnostic;
    if (r.refusal) {
        switch (r.refusal->reason) {
        case RefusalReason::NoPath:
            return "the request URL has no path";
        case RefusalReason::NoCertificate:
            return std::string(texts::NO_CERTIFICATE);
        case RefusalReason::NoCommand:
            return std::string(texts::NO_COMMAND);
        case RefusalReason::InvalidCertificate:
            return std::string(texts::INVALID_CERTIFICATE) + ": " + r.refusal->detail;
        case RefusalReason::DecryptionFailure:
            return std::string(texts::UNABLE_TO_DECRYPT) + " (" + r.refusal->detail + ")";
        case RefusalReason::InvalidOperation:
            return std::string(texts::INVALID_OPERATION) + r.refusal->detail;
        case RefusalReason::InvalidPackageName:
            return std::string(texts::INVALID_PACKAGE_NAME) + " " + r.refusal->detail;
        }
    }
    if (r.package) {
        const std::string& tool = r.package->started.tool;
        switch (facts.terminal) {
        case TerminalEnd::NoTerminal:
            return "konsole is not on PATH or ended before it ran the command";
        case TerminalEnd::ToolMissing:
            return tool + " is not on PATH";
        case TerminalEnd::WindowClosed:
            return "the terminal ended before " + tool + " did";
        case TerminalEnd::Unknown:
        case TerminalEnd::Exited:
            break;
        }
        if (r.package->terminal && r.package->terminal->known) {
            return (facts.elevated ? "pkexec " : "") + tool + " exit status " +
                   std::to_string(r.package->terminal->code);
        }
        return {};
    }
    if (const FixRun* fix = first_failing_fix(r.fixes)) {
        if (fix->status && fix->status->known) {
            return "fix " + fix->name + " exit status " + std::to_string(fix->status->code);
        }
        return "fix " + fix->name + " ended with no status";
    }
    return {};
}

std::string record_names(const RequestRecord& r) {
    if (r.package)
        return r.package->started.action == PackageAction::Update ? r.package->started.tool
                                                                  : joined(r.package->started.names, " ");
    return joined(fix_names(r.fixes), " ");
}

std::string_view summary_of(OutcomeKind kind) {
    const KindRow* row = row_of(kind);
    return row ? row->summary : FAILED_SUMMARY;
}

LinkState state_of(OutcomeKind kind) {
    const KindRow* row = row_of(kind);
    return row ? row->state : LinkState::Ran;
}

std::string_view kind_name(OutcomeKind kind) {
    const KindRow* row = row_of(kind);
    return row ? row->name : "unknown";
}

std::optional<OutcomeKind> kind_from_name(std::string_view name) {
    for (const auto& row : KINDS) {
        if (row.name == name) return row.kind;
    }
    return std::nullopt;
}

std::string shown_line(std::string_view line) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (chars == MAX_SHOWN_CHARACTERS) {
            out += "\u2026";
            break;
        }
        const auto len = utf8_sequence_length(line.substr(i));
        if (len == 0) {
            out += "\uFFFD";
            ++i;
        } else {
            char32_t c = static_cast<unsigned char>(line[i]) & (len == 1   ? 0x7F
                                                                : len == 2 ? 0x1F
                                                                : len == 3 ? 0x0F
                                                                           : 0x07);
            for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
            if (is_hiding_code_point(c)) {
                out += ' ';
            } else {
                out.append(line.substr(i, len));
            }
            i += len;
        }
        ++chars;
    }
    return out;
}

}  // namespace vok::notify
