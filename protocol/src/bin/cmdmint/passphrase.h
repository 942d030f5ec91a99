// The maker key's passphrase: asked on the terminal with echo off, or read from a file or a
// file descriptor.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secure.h"

namespace vok::cmdmint {

/// Why no passphrase came.
struct PassphraseFault {
    enum class Kind {
        NoTerminal,  // no controlling terminal to ask on
        Cancelled,   // end of input at the prompt, or a signal that was ignored
        Mismatch,    // the two entries differ
        Empty,
        Unreadable,  // the passphrase file or descriptor
        Malformed,   // a line OpenSSL would read differently: too long, or holding a NUL
    };
    Kind kind;
    std::string text;
};

/// The longest passphrase line read from a file or descriptor: OpenSSL's "-pass file:" reads
/// at most 1023 bytes and cuts the rest off, so a longer line is refused rather than cut.
inline constexpr std::size_t MAX_PASSPHRASE_LINE = 1023;

/// Asks on the controlling terminal (/dev/tty) with `prompt`, echo off while the line is typed,
/// and again with "Again: " when `confirm`, the way OpenSSH's readpassphrase does: the
/// terminal's signal keys keep working. On SIGINT, SIGTERM, SIGHUP, SIGQUIT (Ctrl-C, Ctrl-\),
/// SIGALRM or SIGPIPE the terminal's settings are put back, what was typed is wiped, and the
/// signal is raised again with the action it had before, which ends the program as it would
/// have; on SIGTSTP, SIGTTIN or SIGTTOU (Ctrl-Z) the same, and once the program is continued
/// the line is asked again from the start.
Result<SecureString, PassphraseFault> ask_passphrase(std::string_view prompt, bool confirm);

/// The passphrase in the first line of `text` as OpenSSL's "-pass file:" reads it: up to the
/// first LF, which is dropped; a CR before it stays part of the passphrase. Refuses an empty
/// line, one longer than MAX_PASSPHRASE_LINE and one holding a NUL (where OpenSSL would stop).
/// `source` names the origin in the failure text. Pure.
Result<SecureString, PassphraseFault> passphrase_from_line(std::string_view text, std::string_view source);

/// The passphrase in the file at `path` ("-" is standard input), by passphrase_from_line.
/// From standard input only the first line is read, so that the rest stays for others.
Result<SecureString, PassphraseFault> read_passphrase_file(const std::string& path);

/// The passphrase in the first line read from the open descriptor `fd`.
Result<SecureString, PassphraseFault> read_passphrase_fd(int fd);

}  // namespace vok::cmdmint
