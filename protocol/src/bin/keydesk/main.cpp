// keydesk: starts GTK, the local server on a thread of its own, and the main window.
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bin/keydesk/failure_dialog.h"
#include "bin/keydesk/local_server.h"
#include "bin/keydesk/program_end.h"
#include "bin/keydesk/single_instance.h"
#include "bin/keydesk/user_keys.h"
#include "bin/keydesk/window.h"
#include "common/home.h"
#include "vok/config.h"

namespace {

using vok::keydesk::end_program_with_failure;

// The desktop entry's StartupWMClass.
constexpr const char* X11_WINDOW_CLASS = "Keydesk";

// GTK sees the program name and nothing else: keydesk has no options, GTK's included. The X11
// class is set afterwards (GTK sets it from the program name as it starts), and is the same
// whatever name the program was started by, so that the desktop entry's StartupWMClass finds
// the window.
bool init_gtk(const char* program_name) {
    std::string name_text = program_name != nullptr && program_name[0] != '\0' ? program_name : "keydesk";
    std::vector<char> name(name_text.begin(), name_text.end());
    name.push_back('\0');
    char* arguments[] = {name.data(), nullptr};
    int count = 1;
    char** vector = arguments;
    if (gtk_init_check(&count, &vector) == FALSE) return false;
    gdk_set_program_class(X11_WINDOW_CLASS);
    return true;
}

// What the server thread left behind when it ended: its failure, or nothing after a clean stop.
using ServerEnd = std::shared_future<std::optional<std::string>>;

// Words for a person of why the server could not start.
std::string server_failure_in_plain_words(const std::string& reason) {
    if (reason.find("in use") != std::string::npos)
        return "VOK cannot start: another program is using its address " + std::string(vok::config::SERVER_ADDRESS) +
               ". Close that program, or the VOK that is running already, and start VOK again.";
    return "VOK cannot start its local server.";
}

// Waits for the value the server thread sends; a sender that has gone ends the program.
// `server_end` is fulfilled once the server thread has written its own diagnostic, so that
// the reason (such as a taken address) is on standard error before this program ends, and is
// shown in plain words when there is a display.
template <class T>
T receive_from_server(std::future<T>& channel, const ServerEnd& server_end, const char* what) {
    try {
        return channel.get();
    } catch (const std::future_error&) {
        const std::optional<std::string>& reason = server_end.get();
        vok::keydesk::end_program_with_shown_failure(std::string("the server ended before sending ") + what,
                                                     server_failure_in_plain_words(reason.value_or("")));
    }
}

}  // namespace

int main(int argc, char** argv) {
    vok::keydesk::WindowSettings settings{std::string(vok::config::ICON_PATH),
                                          std::string(vok::config::WEB_EXTENSIONS_DIR)};
#ifdef VOK_BENCH_WEB_TUNING
    // bench_keydesk_startup's builds that turn one web engine lever the other way.
    settings.tuning = vok::keydesk::WebTuning{VOK_BENCH_WEB_TUNING};
#endif
    vok::keydesk::prepare_web_engine(settings.tuning);
    if (!init_gtk(argc > 0 ? argv[0] : nullptr))
        end_program_with_failure("cannot initialise GTK (is there a display?)");

    // A keydesk that runs already is asked to come forward, and this start is over: nothing has
    // been built or bound yet. Without a session bus the taken address tells instead.
    vok::keydesk::ApplicationName application_name;
    if (application_name.claim() == vok::keydesk::NameClaim::OwnedElsewhere) {
        (void)vok::keydesk::activate_running_instance();
        vok::keydesk::end_program(EXIT_SUCCESS);
    }
    // A START cut short between its two renames is undone before anything reads the key files.
    if (auto home = vok::home_folder()) (void)vok::keydesk::recover_user_keys(*home);

    std::promise<std::uint16_t> port_sender;
    std::future<std::uint16_t> port_channel = port_sender.get_future();
    std::promise<vok::keydesk::ServerControl> control_sender;
    std::future<vok::keydesk::ServerControl> control_channel = control_sender.get_future();
    std::promise<std::optional<std::string>> server_thread_done;
    ServerEnd server_end = server_thread_done.get_future().share();

    try {
        std::thread server([port = std::move(port_sender), control = std::move(control_sender),
                            done = std::move(server_thread_done)]() mutable {
            auto served =
                vok::keydesk::run_local_server(vok::config::SERVER_ADDRESS, std::move(port), std::move(control));
            if (!served) {
                (void)std::fprintf(stderr, "keydesk: local server: %s\n", served.error().c_str());
                done.set_value(served.error());
            } else {
                done.set_value(std::nullopt);
            }
        });
        server.detach();
    } catch (const std::system_error& error) {
        end_program_with_failure(std::string("cannot start the server thread: ") + error.what());
    }

    std::uint16_t port = receive_from_server(port_channel, server_end, "its port");
    vok::keydesk::ServerControl control = receive_from_server(control_channel, server_end, "its control handle");

    vok::keydesk::run_main_window(port, std::move(control), settings, application_name);
    vok::keydesk::end_program(EXIT_SUCCESS);
}
