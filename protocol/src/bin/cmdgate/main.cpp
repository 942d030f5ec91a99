// cmdgate REQUEST-URL: carries out one signed, encrypted maintenance command.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "common/home.h"
#include "request/request.h"
#include "request/result_texts.h"
#include "request/transcript.h"
#include "vok/config.h"

namespace {

// The one way a run fails: what was printed so far goes out, then the diagnostic.
int failure_report(const std::string& diagnostic) {
    (void)std::fflush(stdout);
    vok::request::print_failure_report(std::cout, std::cerr, diagnostic);
    return vok::request::texts::FAILURE_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        using namespace vok;
        request::RequestFiles files;
        files.maker_key_path = std::string(config::MAKER_KEY_PATH);
        files.catalogue_path = std::string(config::CATALOGUE_PATH);
        if (auto home = home_folder()) {
            files.private_key_path = join_path(user_key_folder(*home), USER_PRIVATE_KEY_FILE);
        }
        const std::string request = argc > 1 ? argv[1] : "";
        // The transcript is printed as the run goes; a failure report among it.
        request::TranscriptPrinter printer(std::cout, std::cerr);
        const auto record = request::handle_request(
            request, files, printer, [](const std::string& line) { return request::run_shell_command(line); });
        if (record.verdict == request::Verdict::Failed) return request::texts::FAILURE_STATUS;
        std::cout.flush();
        if (!std::cout) return failure_report("cannot write to standard output");
        return 0;
    } catch (const std::exception& e) {
        return failure_report(e.what());
    } catch (...) {
        return failure_report("unexpected error");
    }
}
