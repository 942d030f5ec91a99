// One keydesk at a time: the running one owns keydesk's name on the session bus and answers the
// desktop's single-instance call (org.freedesktop.Application.Activate) by presenting its window;
// a second one finds the name taken before it builds anything, makes that call and ends.
#pragma once
#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>

namespace vok::keydesk {

/// keydesk's application id: the desktop entry's name, the session-bus name, the Wayland app id.
inline constexpr const char* APPLICATION_ID = "org.norvak.vok";
/// The object path org.freedesktop.Application derives from the application id.
inline constexpr const char* APPLICATION_OBJECT_PATH = "/org/norvak/vok";

/// What a launcher passed along to let the window come forward: an X11 startup notification id
/// or a Wayland activation token, empty when there was none.
using ActivateHandler = std::function<void(const std::string& startup_id)>;

/// What asking for the name came to.
enum class NameClaim {
    Owned,           // the name is this process's until it ends
    OwnedElsewhere,  // another process owns it: a keydesk is running
    NoBus,           // no session bus, or it did not answer: only the address tells
};

/// Holds keydesk's name on the session bus while it lives. Without a session bus it holds
/// nothing and the program goes on as without it.
class ApplicationName {
public:
    /// Registers org.freedesktop.Application at APPLICATION_OBJECT_PATH and asks for the name,
    /// waiting for the bus's answer.
    ApplicationName();
    ApplicationName(const ApplicationName&) = delete;
    ApplicationName& operator=(const ApplicationName&) = delete;
    ~ApplicationName();

    NameClaim claim() const noexcept { return claim_; }
    /// `on_activate` runs on the main loop of the calling thread for every Activate call from
    /// now on; calls before it is set (no window yet) are answered and do nothing.
    void set_activate_handler(ActivateHandler on_activate) { on_activate_ = std::move(on_activate); }

private:
    ActivateHandler on_activate_;
    GDBusConnection* bus_ = nullptr;
    guint object_id_ = 0;
    NameClaim claim_ = NameClaim::NoBus;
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
