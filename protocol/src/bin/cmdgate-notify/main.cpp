// cmdgate-notify REQUEST-URL: the desktop's handler for "vok:" links. It handles the request as
// cmdgate does, in this process, writing the same transcript to its own standard output and
// error, and tells the user what happened in a desktop notification
// (org.freedesktop.Notifications). A link runs once: its request is entered in the record of
// handled links before anything runs, and a link found there is refused.
// cmdgate-notify --history: the record, newest first.
#include <gio/gio.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "bin/cmdgate-notify/handled.h"
#include "bin/cmdgate-notify/notification.h"
#include "common/home.h"
#include "common/owned.h"
#include "request/request.h"
#include "request/result_texts.h"
#include "request/transcript.h"
#include "vok/config.h"

namespace {

using namespace vok::request;
using namespace vok::notify;

constexpr std::string_view PROGRAM = "cmdgate-notify";
constexpr int NOTIFY_TIMEOUT_MS = 5000;
constexpr std::size_t HISTORY_ENTRIES = 50;

void say(const std::string& text) { std::cerr << PROGRAM << ": " << text << std::endl; }

std::optional<std::string> record_path() {
    return handled_record_path(std::getenv("XDG_STATE_HOME"), vok::home_folder());
}

// The transcript as cmdgate prints it, and the record of handled links as the gate before the
// first command line.
class HandlerObserver : public RequestObserver {
public:
    HandlerObserver() : printer_(std::cout, std::cerr) {}

    void step(const Step& step) override {
        if (const auto* checked = std::get_if<CertificateChecked>(&step)) digest_ = checked->command_digest;
        if (const auto* replayed = std::get_if<Replayed>(&step))
            say("this link was handled on " + replayed->handled_at + " and runs only once");
        printer_.step(step);
    }

    Admission admit() override {
        if (!digest_) return Failed{FailureKind::HandledRecord, "the request has no verified command"};
        const auto path = record_path();
        if (!path) return Failed{FailureKind::HandledRecord, "no folder for the record of handled links"};
        auto opened = HandledRecord::open(*path);
        if (!opened) return Failed{FailureKind::HandledRecord, opened.error()};
        auto claimed = opened->claim(digest_hex(*digest_), current_time_text());
        if (!claimed) return Failed{FailureKind::HandledRecord, claimed.error()};
        if (*claimed) return Replayed{local_time_text((*claimed)->time)};
        record_.emplace(std::move(opened).value());
        return Admitted{};
    }

    // Writes the final kind into the entry made before the request ran.
    void settle(OutcomeKind kind) {
        if (!record_) return;
        if (auto settled = record_->settle(LinkState::Ran, kind_name(kind), "", ""); !settled) say(settled.error());
    }

private:
    TranscriptPrinter printer_;
    std::optional<std::array<std::uint8_t, 32>> digest_;
    std::optional<HandledRecord> record_;
};

using Connection = vok::Owned<GDBusConnection, g_object_unref>;
using Variant = vok::Owned<GVariant, g_variant_unref>;
using Text = vok::Owned<gchar, g_free>;
using Error = vok::Owned<GError, g_error_free>;

// Whether the session has a bus to connect to. Without one GLib would start dbus-launch to make
// one up (when a display is set), and the handler starts no program but the request's own.
bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return true;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || runtime_dir[0] != '/') return false;
    struct stat status {};
    return ::stat((std::string(runtime_dir) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// org.freedesktop.Notifications.Notify, version 1.2 of the protocol. The body may be read as markup,
// so it is escaped. Without a session bus or a notification service this says why on standard error.
void notify(const Notification& note) {
    if (!has_session_bus()) {
        say("no notification: no session bus (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus)");
        return;
    }
    GError* raw_error = nullptr;
    Connection bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    Error error(raw_error);
    if (!bus) {
        say("no notification: " + std::string(error->message));
        return;
    }
    const Text body(g_markup_escape_text(note.body.c_str(), -1));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("org.norvak.vok.cmdgate"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(note.urgency)));
    static const gchar* const NO_ACTIONS[] = {nullptr};
    const std::string icon(NOTIFICATION_ICON);
    raw_error = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss^asa{sv}i)", "VOK", 0u, icon.c_str(), note.summary.c_str(), body.get(), NO_ACTIONS, &hints,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, &raw_error));
    error.reset(raw_error);
    if (!reply) say("no notification: " + std::string(error->message));
}

int print_history() {
    const auto path = record_path();
    if (!path) {
        say("no folder for the record of handled links (neither XDG_STATE_HOME nor HOME is set)");
        return 1;
    }
    auto entries = read_handled_record(*path, HISTORY_ENTRIES);
    if (!entries) {
        say(entries.error());
        return 1;
    }
    for (auto e = entries->begin(); e != entries->end(); ++e) {
        std::string summary = "VOK: request started; its outcome was not recorded";
        if (auto kind = kind_from_name(e->kind)) summary = std::string(summary_of(*kind));
        const std::string_view word = e->kind.empty() ? state_name(e->state) : std::string_view(e->kind);
        std::cout << local_time_text(e->time) << "  " << word << "  " << summary << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int handle(const std::string& request) {
    RequestFiles files;
    files.maker_key_path = std::string(vok::config::MAKER_KEY_PATH);
    files.catalogue_path = std::string(vok::config::CATALOGUE_PATH);
    if (auto home = vok::home_folder()) {
        files.private_key_path = vok::join_path(vok::user_key_folder(*home), vok::USER_PRIVATE_KEY_FILE);
    }
    HandlerObserver observer;
    const auto record =
        handle_request(request, files, observer, [](const std::string& line) { return run_shell_command(line); });
    std::cout.flush();
    const OutcomeKind kind = outcome_kind(record);
    observer.settle(kind);
    notify(notification_for(kind, record));
    return record.verdict == Verdict::Failed ? texts::FAILURE_STATUS : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The transcript is a log for the browser or the journal: a reader that went away must not
    // end the handler before the user is told what happened.
    (void)std::signal(SIGPIPE, SIG_IGN);
    try {
        const std::string first = argc > 1 ? argv[1] : "";
        if (first == "--history") return print_history();
        return handle(first);
    } catch (const std::exception& e) {
        print_failure_report(std::cout, std::cerr, e.what());
        notify(notification_for(OutcomeKind::Failed, RequestRecord{}));
        return texts::FAILURE_STATUS;
    }
}
