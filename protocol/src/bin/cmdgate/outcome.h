// What a finished cmdgate run means to the user, read from its output and exit status alone,
// for the desktop notification of cmdgate-notify.
#pragma once

#include <string>
#include <string_view>

namespace vok::cmdgate {

enum class OutcomeKind { CarriedOut, Refused, Failed };

/// How cmdgate ended: its exit status, or the signal that ended it.
struct RunEnd {
    int exit_status = 0;  // meaningful when signal == 0
    int signal = 0;
};

/// A notification: a short summary and at most a few short lines of body, plain text.
struct Outcome {
    OutcomeKind kind;
    std::string summary;
    std::string body;
};

/// Reads cmdgate's standard output and error of one run. Only cmdgate's own result lines are
/// shown (never the certificate path, which repeats the request): "Installing: " for a carried
/// out request, the refusal line with its reason line, or the first line of a failure report's
/// diagnostic (status 101). Lines are cut to a readable length and made valid UTF-8.
Outcome read_outcome(std::string_view out, std::string_view err, RunEnd end);

}  // namespace vok::cmdgate
