// cmdgate-notify REQUEST-URL: the desktop's handler for "vok:" links. It handles the request as
// cmdgate does, in this process, writing the same transcript to its own standard output and
// error, and tells the user what happens in desktop notifications
// (org.freedesktop.Notifications): what the maker asks before the terminal opens, then what
// came of it in the same notification. A package tool runs in a konsole window that stays open
// and tells the handler the tool's status. A link runs once: its request is entered in the
// record of handled links before anything runs, and a link whose tool or first fix started is
// refused later; one that ran nothing may be opened again.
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
#include "bin/cmdgate-notify/runs.h"
#include "common/home.h"
#include "common/owned.h"
#include "request/execution.h"
#include "request/request.h"
#include "request/result_texts.h"
#include "request/transcript.h"
#include "vok/config.h"

namespace {

using namespace vok::request;
using namespace vok::notify;
using vok::Failure;
using vok::Result;

constexpr std::string_view PROGRAM = "cmdgate-notify";
constexpr int NOTIFY_TIMEOUT_MS = 5000;
// A fix still running after this long gets a note of its own.
constexpr int SLOW_FIX_MS = 1000;
constexpr std::size_t HISTORY_ENTRIES = 50;

void say(const std::string& text) { std::cerr << PROGRAM << ": " << text << std::endl; }

std::optional<std::string> record_path() {
    return handled_record_path(std::getenv("XDG_STATE_HOME"), vok::home_folder());
}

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

// org.freedesktop.Notifications.Notify, version 1.2 of the protocol: each notification of one
// request replaces the one before (replaces_id). The body may be read as markup, so it is
// escaped. Without a session bus or a notification service this says why on standard error.
class Notifier {
public:
    void send(const Notification& note) {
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
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susss^asa{sv}i)", "VOK", id_, icon.c_str(), note.summary.c_str(), body.get(), NO_ACTIONS,
                          &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, &raw_error));
        error.reset(raw_error);
        if (!reply) {
            say("no notification: " + std::string(error->message));
            return;
        }
        g_variant_get(reply.get(), "(u)", &id_);
    }

private:
    guint32 id_ = 0;
};

// The transcript as cmdgate prints it, the record of handled links as the gate before the
// first command line, and the runs of the commands themselves.
class HandlerObserver : public RequestObserver {
public:
    explicit HandlerObserver(Notifier& notifier) : printer_(std::cout, std::cerr), notifier_(notifier) {}

    void step(const Step& step) override {
        if (const auto* checked = std::get_if<CertificateChecked>(&step)) digest_ = checked->command_digest;
        if (const auto* replayed = std::get_if<Replayed>(&step))
            say("this link was handled on " + replayed->handled_at + " and runs only once");
        if (const auto* starting = std::get_if<PackageStarting>(&step)) package_ = *starting;
        if (const auto* fix = std::get_if<FixStarting>(&step)) fix_ = fix->name;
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

    // The shell runner: a package line runs in the handler's own terminal, a fix through the
    // shell with its output watched.
    Result<ShellStatus, Failure> run(const std::string& line) {
        if (package_) {
            auto starting = std::move(*package_);
            package_.reset();
            return run_package(starting);
        }
        auto ran = run_fix_line(line, SLOW_FIX_MS, [this] { notifier_.send(running_notification(fix_)); });
        if (!ran) return err(Failure::fatal(ran.error()));
        if (ran->status != 0 && facts_.fix_last_line.empty()) facts_.fix_last_line = ran->last_line;
        return ShellStatus{ran->status};
    }

    const RunFacts& facts() const { return facts_; }

    // Writes the final state, kind, names and detail into the entry made before the request ran.
    void settle(OutcomeKind kind, const RequestRecord& r, const std::string& detail) {
        if (!record_) return;
        if (auto settled = record_->settle(state_of(kind), kind_name(kind), record_names(r), detail); !settled)
            say(settled.error());
    }

private:
    Result<ShellStatus, Failure> run_package(const PackageStarting& starting) {
        const PackageTool* tool = find_package_tool(starting.operation);
        if (tool == nullptr) return err(Failure::fatal("no package tool " + starting.operation));
        const auto words = package_command_words(*tool, starting.action, starting.names);
        facts_.elevated = !words.empty() && words.front() + " " == ELEVATE_PREFIX;
        // Found before any window opens: konsole would start a shell in its place.
        const char* path = std::getenv("PATH");
        if (!on_path(std::string(tool->program), path)) {
            facts_.terminal = TerminalEnd::ToolMissing;
            return ShellStatus{0, false};
        }
        if (!on_path("konsole", path)) {
            facts_.terminal = TerminalEnd::NoTerminal;
            return ShellStatus{0, false};
        }
        notifier_.send(asking_notification(starting, facts_.elevated));
        const std::string nothing = "Nothing was " + std::string(past_tense(starting.action)) + ".";
        const TerminalTexts texts{"Done.", "The password prompt was cancelled. " + nothing,
                                  "This account is not allowed to do this. " + nothing,
                                  std::string(tool->program) + " stopped with an error",
                                  "Press Enter or close this window to close it."};
        auto ran = run_in_terminal(words, facts_.elevated, texts);
        if (!ran) return err(Failure::fatal(ran.error()));
        switch (ran->end) {
        case TerminalRun::End::Exited:
            facts_.terminal = TerminalEnd::Exited;
            return ShellStatus{ran->status};
        case TerminalRun::End::NoTerminal:
            facts_.terminal = TerminalEnd::NoTerminal;
            break;
        case TerminalRun::End::WindowClosed:
            facts_.terminal = TerminalEnd::WindowClosed;
            break;
        }
        return ShellStatus{0, false};
    }

    TranscriptPrinter printer_;
    Notifier& notifier_;
    std::optional<std::array<std::uint8_t, 32>> digest_;
    std::optional<HandledRecord> record_;
    std::optional<PackageStarting> package_;
    std::string fix_;
    RunFacts facts_;
};

std::string history_outcome(const HandledEntry& e) {
    if (e.state == LinkState::Started) return "started; its outcome was not recorded";
    if (auto kind = kind_from_name(e.kind)) return std::string(summary_of(*kind));
    return e.kind;
}

int print_history() {
    const auto path = record_path();
    if (!path) {
        say("cannot find the record of handled links: neither XDG_STATE_HOME nor HOME is set");
        return 1;
    }
    auto entries = read_handled_record(*path, HISTORY_ENTRIES);
    if (!entries) {
        say("cannot read the record of handled links: " + entries.error());
        return 1;
    }
    if (entries->empty()) std::cout << "No links handled yet.\n";
    for (const auto& e : *entries) {
        std::cout << local_time_text(e.time) << "  " << shown_line(history_outcome(e));
        if (!e.names.empty()) std::cout << "  " << shown_line(e.names);
        std::cout << "  " << (e.state == LinkState::NotRun ? "may be opened again" : "used");
        if (!e.detail.empty()) std::cout << "  (" << shown_line(e.detail) << ")";
        std::cout << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int handle(const std::string& request, Notifier& notifier) {
    RequestFiles files;
    files.maker_key_path = std::string(vok::config::MAKER_KEY_PATH);
    files.catalogue_path = std::string(vok::config::CATALOGUE_PATH);
    if (auto home = vok::home_folder()) {
        files.private_key_path = vok::join_path(vok::user_key_folder(*home), vok::USER_PRIVATE_KEY_FILE);
    }
    HandlerObserver observer(notifier);
    const auto record =
        handle_request(request, files, observer, [&observer](const std::string& line) { return observer.run(line); });
    std::cout.flush();
    const OutcomeKind kind = outcome_kind(record, observer.facts());
    const std::string detail = technical_detail(record, observer.facts());
    if (!detail.empty()) say(std::string(kind_name(kind)) + ": " + detail);
    observer.settle(kind, record, detail);
    notifier.send(notification_for(kind, record, observer.facts()));
    return record.verdict == Verdict::Failed ? texts::FAILURE_STATUS : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The transcript is a log for the browser or the journal: a reader that went away must not
    // end the handler before the user is told what happened.
    (void)std::signal(SIGPIPE, SIG_IGN);
    Notifier notifier;
    try {
        const std::string first = argc > 1 ? argv[1] : "";
        if (first == "--history") return print_history();
        return handle(first, notifier);
    } catch (const std::exception& e) {
        print_failure_report(std::cout, std::cerr, e.what());
        notifier.send(notification_for(OutcomeKind::Failed, RequestRecord{}));
        return texts::FAILURE_STATUS;
    }
}
