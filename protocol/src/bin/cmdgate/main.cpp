// cmdgate REQUEST-URL: carries out one signed, encrypted maintenance command.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "bin/cmdgate/request.h"
#include "common/home.h"
#include "vok/config.h"

namespace {

// The one way a run fails: what was printed so far goes out, then the diagnostic.
int failure_report(const std::string& diagnostic) {
    std::cout.flush();
    (void)std::fflush(stdout);
    std::cerr << "cmdgate: " << diagnostic << std::endl;
    return 101;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        using namespace vok;
        cmdgate::RequestFiles files;
        files.maker_key_path = std::string(config::MAKER_KEY_PATH);
        files.catalogue_path = std::string(config::CATALOGUE_PATH);
        if (auto home = home_folder()) {
            files.private_key_path = join_path(user_key_folder(*home), USER_PRIVATE_KEY_FILE);
        }
        const std::string request = argc > 1 ? argv[1] : "";
        auto done = cmdgate::handle_request(request, files, std::cout,
                                            [](const std::string& line) { return cmdgate::run_shell_command(line); });
        if (!done) return failure_report(done.error().text);
        std::cout.flush();
        if (!std::cout) return failure_report("cannot write to standard output");
        return 0;
    } catch (const std::exception& e) {
        return failure_report(e.what());
    } catch (...) {
        return failure_report("unexpected error");
    }
}
