// cmdgate's transcript: the lines a run prints, written as each step happens, so that they stay
// in order with the output of the programs it starts.
#pragma once
#include <ostream>

#include "request/outcome.h"

namespace vok::request {

/// Writes each step's lines (result_texts.h) to `out`, and a failure report's diagnostic to
/// `err`. `out` is flushed after the certificate's result line and before every command line
/// runs, since the child shares it; a failure report flushes `out` first.
class TranscriptPrinter : public RequestObserver {
public:
    TranscriptPrinter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    void step(const Step& step) override;

private:
    std::ostream& out_;
    std::ostream& err_;
};

/// Writes the failure report of `diagnostic` to `err`, after flushing `out`.
void print_failure_report(std::ostream& out, std::ostream& err, std::string_view diagnostic);

}  // namespace vok::request
