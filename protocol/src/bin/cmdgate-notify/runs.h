// How the handler runs what a request asks: a package tool's command in a konsole window that
// stays open and tells its status back, and a fix through the shell with its output copied and
// its last line kept. cmdgate runs the same commands with its own fixed lines (package_tools.h);
// only the terminal's part differs here.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vok::notify {

/// True when `program` names an executable file, as a name found through `path` (PATH's
/// value) or as a path of its own when it holds a "/".
bool on_path(const std::string& program, const char* path);

/// The end of a command run in the terminal.
struct TerminalRun {
    enum class End { Exited, NoTerminal, WindowClosed } end = End::NoTerminal;
    int status = 0;  // the command's exit status, for Exited
};

/// The texts the terminal shows after the command: what happened and how to close the window.
struct TerminalTexts {
    std::string done;            // status 0
    std::string cancelled;       // pkexec 126, when elevated
    std::string not_authorised;  // pkexec 127, when elevated
    std::string failed;          // any other status; " (status N)" follows
    std::string closing;         // the instruction after each of them
};

/// The script konsole runs: `sh -c TERMINAL_SCRIPT vok-terminal DIR ELEVATED DONE CANCELLED
/// REFUSED FAILED CLOSING COMMAND...`. It marks DIR/started, runs COMMAND as it is, writes its
/// status to DIR/status, prints the last line and waits for Enter, so the window stays open.
extern const char* const TERMINAL_SCRIPT;

/// Runs `command` in a new konsole window (found through PATH) and returns as soon as its status
/// is known: the window then stays open until the user closes it. NoTerminal when konsole
/// cannot be started or ends before the command started; WindowClosed when it ends before the
/// command did. A failure to make the status folder or to spawn is an error naming the OS error.
Result<TerminalRun, std::string> run_in_terminal(const std::vector<std::string>& command, bool elevated,
                                                 const TerminalTexts& texts);

/// How a fix's shell ended, and the last non-empty line it wrote to standard output or error.
struct FixRunEnd {
    int status = 0;
    std::string last_line;
};

/// Runs `sh -c line`, copying its standard output and error to ours, and calls `slow` once
/// when it has run for `slow_after_ms` without ending.
Result<FixRunEnd, std::string> run_fix_line(const std::string& line, int slow_after_ms,
                                            const std::function<void()>& slow);

}  // namespace vok::notify
