// asset_server ADDRESS: keydesk's local server with its embedded web app, without the window.
// Prints "port N" once it serves, then serves until SIGTERM (graceful) or SIGINT/SIGQUIT.
// Used by the browser test and the benchmarks.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "bin/keydesk/local_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: asset_server HOST:PORT\n");
        return 2;
    }
    std::promise<std::uint16_t> port_sender;
    std::future<std::uint16_t> port = port_sender.get_future();
    std::promise<vok::keydesk::ServerControl> control_sender;
    std::future<vok::keydesk::ServerControl> control = control_sender.get_future();

    std::string failure;
    std::thread server([&, address = std::string(argv[1])]() mutable {
        auto served = vok::keydesk::run_local_server(address, std::move(port_sender), std::move(control_sender));
        if (!served) failure = served.error();
    });
    try {
        std::uint16_t number = port.get();
        control.get();  // the signals are caught from here on
        std::printf("port %u\n", static_cast<unsigned>(number));
        (void)std::fflush(stdout);
    } catch (const std::future_error&) {
        // The server thread tells why below.
    }
    server.join();
    if (!failure.empty()) {
        (void)std::fprintf(stderr, "asset_server: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
