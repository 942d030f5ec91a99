// One cmdgate run: the request URL taken apart, its certificate checked, its command
// decrypted and handed on to execution.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "request/execution.h"

namespace vok::request {

/// The files a run reads.
struct RequestFiles {
    std::string maker_key_path;
    /// The user's private key file; nothing when there is no home folder, which is a failure
    /// once decryption is reached.
    std::optional<std::string> private_key_path;
    std::string catalogue_path;
};

/// Handles one request text (the program's first argument), reporting each step to `observer`
/// as it happens (outcome.h), and returns the record of them. Every ending that is not a
/// failure report (a completed command, a refusal, nothing to run) has a verdict other than
/// Verdict::Failed. A failure report is a Failed step, after which nothing further runs: the
/// diagnostic names the error, and a missing private key file is FailureKind::NoPrivateKey.
RequestRecord handle_request(std::string_view request_text, const RequestFiles& files, RequestObserver& observer,
                             const ShellRunner& shell);

}  // namespace vok::request
