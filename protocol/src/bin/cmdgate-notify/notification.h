// The desktop notifications of a handled request: the question before a package tool's terminal
// opens, the note of a fix that takes a while, and the outcome that replaces them, each with the
// summary, body and urgency that say it in plain words, and the record state the outcome leaves.
// Pure; cmdgate-notify sends them. The app name is "VOK", so no summary repeats it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "bin/cmdgate-notify/handled.h"
#include "request/outcome.h"

namespace vok::notify {

/// What a request came to, as the user is told it.
enum class OutcomeKind {
    Installed,           // the package tool ended with 0
    Removed,             //
    Updated,             //
    ToolFailed,          // the package tool ended with another status
    Cancelled,           // pkexec 126: the password prompt was dismissed
    NotAuthorised,       // pkexec 127: polkit said no
    ToolMissing,         // the package tool's program is not on PATH: no terminal opened
    TerminalNotStarted,  // konsole is missing, or ended before it ran the command
    WindowClosed,        // the terminal ended before the command did: no status
    FixesDone,
    FixFailed,
    NothingToDo,
    NotSigned,       // refused: invalid certificate
    OtherKey,        // refused: decryption failure
    KeyDamaged,      // refused: the user's key file is damaged
    Incomplete,      // refused: no certificate or no command
    NotAnOperation,  // refused: invalid operation
    BadPackageName,  // refused: invalid package name
    NoKey,           // failed: no private key file
    RecordUnusable,  // failed: the record of handled links cannot be read or written
    Failed,          // failed: anything else
    AlreadyUsed,
};

enum class Urgency : unsigned char { Low = 0, Normal = 1, Critical = 2 };

struct Notification {
    std::string summary;
    std::string body;  // plain text, lines separated by line feeds; escaped for markup when sent
    Urgency urgency = Urgency::Critical;
};

/// The icon's name in the icon theme (the hicolor icon the package installs).
inline constexpr std::string_view NOTIFICATION_ICON = "org.norvak.vok";

/// How the handler's terminal ended, as learnt from inside it.
enum class TerminalEnd {
    Unknown,       // nothing learnt: the record's shell status is the tool's
    Exited,        // the command ended; its status is the record's terminal status
    NoTerminal,    // konsole is not on PATH, or ended without starting the command
    ToolMissing,   // the tool's program is not on PATH: the terminal was not opened
    WindowClosed,  // the terminal ended while the command ran
};

/// What the handler learnt beyond the pipeline's steps.
struct RunFacts {
    TerminalEnd terminal = TerminalEnd::Unknown;
    bool elevated = false;      // the command was pkexec's, so 126 and 127 are its answers
    std::string fix_last_line;  // the last line the first failing fix wrote
};

OutcomeKind outcome_kind(const request::RequestRecord& record, const RunFacts& facts = {});

/// The notification of `record`: summary, then plain sentences; every line made safe to show
/// (shown_line). The technical detail is technical_detail's, never the body's.
Notification notification_for(const request::RequestRecord& record, const RunFacts& facts = {});

/// As above for a given kind; a kind this code does not know is shown as a failure.
Notification notification_for(OutcomeKind kind, const request::RequestRecord& record, const RunFacts& facts = {});

/// The question shown before the terminal of `starting` opens.
Notification asking_notification(const request::PackageStarting& starting, bool elevated);

/// The note shown while the fix `name` runs longer than a moment.
Notification running_notification(std::string_view name);

/// One line of technical detail for standard error and the history ("" when there is none).
std::string technical_detail(const request::RequestRecord& record, const RunFacts& facts = {});

/// The package or fix names of `record`, space separated, as the record of handled links keeps them.
std::string record_names(const request::RequestRecord& record);

/// The fixed summary of `kind`, and the state an outcome of `kind` leaves in the record.
std::string_view summary_of(OutcomeKind kind);

/// "installed", "removed" or "updated": what a package action did, as the texts say it.
std::string_view past_tense(request::PackageAction action);
LinkState state_of(OutcomeKind kind);

/// The word the record of handled links stores for `kind`, and back.
std::string_view kind_name(OutcomeKind kind);
std::optional<OutcomeKind> kind_from_name(std::string_view name);

/// One line as a notification shows it: invalid bytes become U+FFFD; every code point that can
/// hide or reorder text (is_hiding_code_point) becomes a space; after MAX_SHOWN_CHARACTERS
/// characters the line ends in "…".
std::string shown_line(std::string_view line);

inline constexpr std::size_t MAX_SHOWN_CHARACTERS = 120;

/// True for the code points that shown_line replaces, by ICU's Unicode properties: General
/// Category Cc, Cf, Zl, Zp or Cn (unassigned), Default_Ignorable_Code_Point, Bidi_Control. When
/// ICU cannot be loaded, every code point outside ASCII.
bool is_hiding_code_point(char32_t c) noexcept;

}  // namespace vok::notify
