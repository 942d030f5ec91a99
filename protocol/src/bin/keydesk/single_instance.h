// One keydesk at a time: the running one owns keydesk's name on the session bus and answers the
// desktop's single-instance call (org.freedesktop.Application.Activate) by presenting its window;
// a second one, whose server finds the address taken, makes that call before it ends.
#pragma once
#include <gio/gio.h>

#include <functional>
#include <string>

namespace vok::keydesk {

/// keydesk's application id: the desktop entry's name, the session-bus name, the Wayland app id.
inline constexpr const char* APPLICATION_ID = "org.norvak.vok";
/// The object path org.freedesktop.Application derives from the application id.
inline constexpr const char* APPLICATION_OBJECT_PATH = "/org/norvak/vok";

/// What a launcher passed along to let the window come forward: an X11 startup notification id
/// or a Wayland activation token, empty when there was none.
using ActivateHandler = std::function<void(const std::string& startup_id)>;

/// Holds keydesk's name on the session bus while it lives. Without a session bus, or with the
/// name owned by another process, it holds nothing and the program goes on as without it.
class ApplicationName {
public:
    /// Registers org.freedesktop.Application at APPLICATION_OBJECT_PATH and asks for the name;
    /// `on_activate` runs on the main loop of the calling thread for every Activate call.
    explicit ApplicationName(ActivateHandler on_activate);
    ApplicationName(const ApplicationName&) = delete;
    ApplicationName& operator=(const ApplicationName&) = delete;
    ~ApplicationName();

private:
    ActivateHandler on_activate_;
    GDBusConnection* bus_ = nullptr;
    guint object_id_ = 0;
};

/// What a call to the running keydesk came to.
enum class ActivateOutcome {
    Activated,  // the owner of the name answered
    NoBus,      // there is no session bus
    NoOwner,    // nobody owns the name
    Failed,     // the call was made and failed
};

/// Calls Activate on the keydesk that owns the name, passing this process's startup id
/// (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN), and waits for its answer. Never starts a
/// program to answer it (no D-Bus activation).
ActivateOutcome activate_running_instance();

}  // namespace vok::keydesk
