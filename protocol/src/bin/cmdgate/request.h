// One cmdgate run: the request URL taken apart, its certificate checked, its command
// decrypted and handed on to execution.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "bin/cmdgate/execution.h"
#include "common/result.h"

namespace vok::cmdgate {

/// The files a run reads.
struct RequestFiles {
    std::string maker_key_path;
    /// The user's private key file; nothing when there is no home folder, which is a failure
    /// once decryption is reached.
    std::optional<std::string> private_key_path;
    std::string catalogue_path;
};

/// Handles one request text (the program's first argument). Lines go to `out`. Returns Unit
/// for every ending that is not a failure report: a completed command or a refusal, whose
/// lines have then been printed. Returns a Failure::fatal, carrying the diagnostic, when the
/// run must end with a failure report; the caller must then run nothing further.
Result<Unit, Failure> handle_request(std::string_view request_text, const RequestFiles& files, std::ostream& out,
                                     const ShellRunner& shell);

}  // namespace vok::cmdgate
