// The desktop notification of a handled request: which kind of outcome it was, and the summary,
// body and urgency that say it in plain words. Pure; cmdgate-notify sends it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "request/outcome.h"

namespace vok::notify {

/// What a request came to, as the user is told it.
enum class OutcomeKind {
    Installing,
    Removing,
    Updating,
    TerminalNotStarted,  // the terminal line's shell ended with 126 or 127
    FixesDone,
    FixFailed,
    NothingToDo,
    NotSigned,       // refused: invalid certificate
    OtherKey,        // refused: decryption failure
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

OutcomeKind outcome_kind(const request::RequestRecord& record);

/// The notification of `record`: summary, plain sentences, then the technical detail on its own
/// last line where there is one. Every line is made safe to show (shown_line).
Notification notification_for(const request::RequestRecord& record);

/// As above for a given kind; a kind this code does not know is shown as a failure.
Notification notification_for(OutcomeKind kind, const request::RequestRecord& record);

/// The fixed summary of `kind`.
std::string_view summary_of(OutcomeKind kind);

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
