#include "bin/cmdgate-notify/notification.h"

#include <array>

#include "common/utf8.h"
#include "request/result_texts.h"

namespace vok::notify {
using namespace vok::request;  // NOLINT(google-build-using-namespace): the pipeline's types throughout
namespace {

constexpr std::string_view FOLLOW_IN_TERMINAL = "Follow it in the terminal window.";
constexpr std::string_view FAILED_SUMMARY = "VOK: request failed";
constexpr std::string_view REFUSED_SUMMARY = "VOK: request refused";

struct KindRow {
    OutcomeKind kind;
    std::string_view name;  // in the record of handled links
    std::string_view summary;
    Urgency urgency;
};

constexpr std::array<KindRow, 16> KINDS = {{
    {OutcomeKind::Installing, "install", "VOK: installing packages", Urgency::Normal},
    {OutcomeKind::Removing, "remove", "VOK: removing packages", Urgency::Normal},
    {OutcomeKind::Updating, "update", "VOK: updating packages", Urgency::Normal},
    {OutcomeKind::TerminalNotStarted, "no-terminal", FAILED_SUMMARY, Urgency::Critical},
    {OutcomeKind::FixesDone, "fixes-done", "VOK: fixes done", Urgency::Normal},
    {OutcomeKind::FixFailed, "fix-failed", "VOK: a fix failed", Urgency::Critical},
    {OutcomeKind::NothingToDo, "nothing", "VOK: nothing to do", Urgency::Low},
    {OutcomeKind::NotSigned, "not-signed", REFUSED_SUMMARY, Urgency::Critical},
    {OutcomeKind::OtherKey, "other-key", REFUSED_SUMMARY, Urgency::Critical},
    {OutcomeKind::Incomplete, "incomplete", REFUSED_SUMMARY, Urgency::Critical},
    {OutcomeKind::NotAnOperation, "bad-operation", REFUSED_SUMMARY, Urgency::Critical},
    {OutcomeKind::BadPackageName, "bad-package-name", REFUSED_SUMMARY, Urgency::Critical},
    {OutcomeKind::NoKey, "no-key", FAILED_SUMMARY, Urgency::Critical},
    {OutcomeKind::RecordUnusable, "record-unusable", FAILED_SUMMARY, Urgency::Critical},
    {OutcomeKind::Failed, "failed", FAILED_SUMMARY, Urgency::Critical},
    {OutcomeKind::AlreadyUsed, "already-used", "VOK: link already used", Urgency::Normal},
}};

const KindRow* row_of(OutcomeKind kind) {
    for (const auto& row : KINDS) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

// sh's statuses for a command it could not find or could not execute.
bool terminal_not_started(const ShellStatus& s) { return s.known && (s.code == 126 || s.code == 127); }

OutcomeKind refusal_kind(RefusalReason reason) {
    switch (reason) {
    case RefusalReason::NoPath:
    case RefusalReason::NoCertificate:
    case RefusalReason::NoCommand:
        return OutcomeKind::Incomplete;
    case RefusalReason::InvalidCertificate:
        return OutcomeKind::NotSigned;
    case RefusalReason::DecryptionFailure:
        return OutcomeKind::OtherKey;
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

OutcomeKind ran_kind(const RequestRecord& r) {
    if (r.package) {
        if (r.package->terminal && terminal_not_started(*r.package->terminal)) return OutcomeKind::TerminalNotStarted;
        switch (r.package->started.action) {
        case PackageAction::Install:
            return OutcomeKind::Installing;
        case PackageAction::Remove:
            return OutcomeKind::Removing;
        case PackageAction::Update:
            return OutcomeKind::Updating;
        }
        return OutcomeKind::Failed;
    }
    for (const auto& fix : r.fixes) {
        if (!fix.status || !fix.status->is_zero()) return OutcomeKind::FixFailed;
    }
    return OutcomeKind::FixesDone;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

std::string fix_names(const std::vector<FixRun>& fixes) {
    std::vector<std::string> names;
    names.reserve(fixes.size());
    for (const auto& fix : fixes) names.push_back(fix.name);
    return joined(names);
}

std::string first_failing_fix(const std::vector<FixRun>& fixes) {
    for (const auto& fix : fixes) {
        if (fix.status && fix.status->is_zero()) continue;
        const std::string name = "The fix \u201C" + shown_line(fix.name) + "\u201D";
        if (!fix.status) return name + " did not finish.";
        if (!fix.status->known) return name + " ended, with no status to tell.";
        return name + " ended with status " + std::to_string(fix.status->code) + ".";
    }
    return "A fix did not finish.";
}

std::string refusal_detail(const RequestRecord& r) {
    if (!r.refusal) return {};
    switch (r.refusal->reason) {
    case RefusalReason::NoPath:
        return "The link has no certificate.";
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
        return {};
    }
    return {};
}

std::string diagnostic_of(const RequestRecord& r) { return r.failure ? r.failure->diagnostic : std::string(); }

// Sentences first, then the technical detail on a line of its own; each line made safe to show.
std::string body(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += '\n';
        text += shown_line(line);
    }
    return text;
}

std::string body_of(OutcomeKind kind, const RequestRecord& r) {
    switch (kind) {
    case OutcomeKind::Installing:
    case OutcomeKind::Removing:
        return body({r.package ? joined(r.package->started.names) : std::string(), FOLLOW_IN_TERMINAL});
    case OutcomeKind::Updating:
        return body({r.package ? r.package->started.tool : std::string(), FOLLOW_IN_TERMINAL});
    case OutcomeKind::TerminalNotStarted:
        return body({"The terminal program konsole could not be started.",
                     r.package && r.package->terminal ? "sh status " + std::to_string(r.package->terminal->code)
                                                      : std::string()});
    case OutcomeKind::FixesDone:
        return body({fix_names(r.fixes)});
    case OutcomeKind::FixFailed:
        return body({first_failing_fix(r.fixes)});
    case OutcomeKind::NothingToDo:
        return body({"The request was genuine but asks for nothing this machine runs."});
    case OutcomeKind::NotSigned:
        return body({"This link was not signed by NORVAK.", refusal_detail(r)});
    case OutcomeKind::OtherKey:
        return body({"This link was made for another VOK key.", refusal_detail(r)});
    case OutcomeKind::Incomplete:
        return body({"This link is incomplete.", refusal_detail(r)});
    case OutcomeKind::NotAnOperation:
        return body({"This request asks for an operation VOK does not run.", refusal_detail(r)});
    case OutcomeKind::BadPackageName:
        return body({texts::INVALID_PACKAGE_NAME});
    case OutcomeKind::NoKey:
        return body({"There is no VOK key on this machine yet. Open VOK and press START.", diagnostic_of(r)});
    case OutcomeKind::RecordUnusable:
        return body({"The record of handled links could not be used, so nothing ran.", diagnostic_of(r)});
    case OutcomeKind::Failed:
        return body({"The link is damaged or this machine could not handle it.", diagnostic_of(r)});
    case OutcomeKind::AlreadyUsed:
        return body({"It was handled on " + (r.replay ? r.replay->handled_at : std::string("an earlier day")) +
                     " and runs only once."});
    }
    return {};
}

}  // namespace

OutcomeKind outcome_kind(const RequestRecord& r) {
    switch (r.verdict) {
    case Verdict::Failed:
        return r.failure ? failure_kind(r.failure->kind) : OutcomeKind::Failed;
    case Verdict::Replayed:
        return OutcomeKind::AlreadyUsed;
    case Verdict::Refused:
        return r.refusal ? refusal_kind(r.refusal->reason) : OutcomeKind::Failed;
    case Verdict::Ran:
        return ran_kind(r);
    case Verdict::NothingToRun:
        // Nothing ran, but only a verified certificate makes that "nothing to do".
        return r.certificate && r.certificate->verified ? OutcomeKind::NothingToDo : OutcomeKind::Failed;
    }
    return OutcomeKind::Failed;
}

Notification notification_for(OutcomeKind kind, const RequestRecord& record) {
    const KindRow* row = row_of(kind);
    if (row == nullptr) {
        return {std::string(FAILED_SUMMARY), "VOK could not tell what became of this request.", Urgency::Critical};
    }
    return {std::string(row->summary), body_of(kind, record), row->urgency};
}

Notification notification_for(const RequestRecord& record) { return notification_for(outcome_kind(record), record); }

std::string_view summary_of(OutcomeKind kind) {
    const KindRow* row = row_of(kind);
    return row ? row->summary : FAILED_SUMMARY;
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
