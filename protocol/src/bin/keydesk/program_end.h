// How keydesk ends. The server thread is detached and may still be running or unwinding, so
// the process ends without running static destructors under it; standard output is flushed
// first so that no printed line is lost.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vok::keydesk {

/// Ends the process with `status` after flushing standard output and standard error.
[[noreturn]] inline void end_program(int status) noexcept {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(status);
}

/// Writes "keydesk: " and `diagnostic` as one line on standard error and ends the process with
/// a failure status.
[[noreturn]] inline void end_program_with_failure(std::string_view diagnostic) noexcept {
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "keydesk: %.*s\n", static_cast<int>(diagnostic.size()), diagnostic.data());
    end_program(EXIT_FAILURE);
}

}  // namespace vok::keydesk
