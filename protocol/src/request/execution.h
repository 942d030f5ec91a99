// Running a plain command: package operations in a terminal window, catalogue fixes
// through the shell, one child process at a time.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "request/catalogue.h"
#include "request/outcome.h"

namespace vok::request {

/// Runs one command line to its end and tells how its shell ended. Returns a Failure::fatal
/// when it cannot be run.
using ShellRunner = std::function<Result<ShellStatus, Failure>(const std::string& command_line)>;

/// Runs `sh -c command_line` (sh found through PATH) and waits for it to end. Standard output
/// is flushed first, since the child shares it. The child inherits the standard streams, the
/// environment and the working folder, with no signal blocked and SIGPIPE at its default.
/// Its exit status is only reported, never acted on. A failure to start the shell, or to wait
/// for it, is a Failure::fatal naming the OS error.
Result<ShellStatus, Failure> run_shell_command(const std::string& command_line);

/// Performs the plain command `plain` (a "vok" URL: host = operation, path = action,
/// query pairs "apps" and "ops"); package operations run the lines of PACKAGE_TOOLS
/// (package_tools.h). Each step goes to `observer` as it happens: a refusal (an unknown
/// operation; an install or remove whose package list holds a name that begins with "-" or
/// holds a NUL, which runs nothing), a package operation or fix about to run, and how its shell
/// ended. Before the first command line runs, `observer.admit()` is asked; any answer but
/// Admitted is reported as the last step, and nothing runs. The catalogue at `catalogue_path`
/// is read only for the operation "maintenance". Returns a Failure::fatal when `plain` is not
/// an absolute URL, the catalogue cannot be loaded, or `shell` fails; in the last case nothing
/// further runs.
Result<Unit, Failure> run_plain_command(std::string_view plain, const std::string& catalogue_path,
                                        RequestObserver& observer, const ShellRunner& shell);

/// What run_plain_command would do with a plain command, told without running anything.
enum class PlainVerdict {
    Runs,                // a package line would run, or every fix it names
    NotAUrl,             // not an absolute URL: the run ends with a diagnostic
    OtherScheme,         // not a "vok" URL: nothing runs
    NoOperation,         // no host: nothing runs
    UnknownOperation,    // refused as an invalid operation
    UnknownAction,       // a package tool's path that is no action: nothing runs
    NoPackageNames,      // install or remove without "apps" (nothing runs) or with no name in it
    InvalidPackageName,  // refused as an invalid package name
    NothingDefined,      // an operation that is recognised but does nothing
    NoFixNamed,          // maintenance without "ops": nothing runs
    UnknownFix,          // a fix name that the catalogue lacks, which is skipped
};

struct PlainCheck {
    PlainVerdict verdict = PlainVerdict::Runs;
    /// The operation, path, package name or fix name at fault, or the URL parser's reason.
    std::string detail;
};

/// Reads `plain` with the parser, the operation table and the package name rule of
/// run_plain_command and tells what it would do. Fix names are checked only against a given
/// `catalogue`; without one, any "ops" passes. Pure.
PlainCheck check_plain_command(std::string_view plain, const DB* catalogue);

/// The package names of a package list: cut at commas and at runs of space, tab and line
/// feed, empty pieces dropped.
std::vector<std::string> split_package_names(std::string_view list);

/// The words of the command a package line runs in its terminal: the line of PACKAGE_TOOLS
/// without its terminal prefix (pkexec or not, the program, its options), then `names` for
/// install and remove, unquoted. run_plain_command's line for the same request is
/// TERMINAL_PREFIX followed by these words, the names shell-quoted.
std::vector<std::string> package_command_words(const PackageTool& tool, PackageAction action,
                                               const std::vector<std::string>& names);

/// `word` as one single-quoted shell word that the shell reads literally.
std::string shell_quote(std::string_view word);

}  // namespace vok::request
