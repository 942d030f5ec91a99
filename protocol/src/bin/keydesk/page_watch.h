// The window never shows a silent blank or the web engine's own error page: a page that does not
// paint in time, or whose web process ends, is loaded once more; when that fails as well, or when
// the local server no longer answers, a native message in the app's colours says what happened
// and what to do.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace vok::keydesk {

/// The name of the script message handler by which the page says it has painted.
inline constexpr const char* PAINTED_MESSAGE_HANDLER = "vokPainted";
/// How long a page load may go without a painted frame before it counts as failed.
inline constexpr unsigned PAINT_LIMIT_SECONDS = 10;

/// Watches the page in `view`, which is the child "page" of `stack`; adds the child "message"
/// to `stack` and shows it when needed. `manager` is the view's user content manager; a second
/// try loads `address`, the page address (the web app's own routes are no server paths). Lives
/// while the window runs; the destructor disconnects everything it connected.
class PageWatch {
public:
    PageWatch(GtkStack* stack, WebKitWebView* view, WebKitUserContentManager* manager, std::string address);
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;
    ~PageWatch();

    /// Loads the page address; its time to paint runs from now, as a web process that hangs may
    /// never report the load's start.
    void load();

    // Signal handlers, which reach the object through their data.
    void load_started();
    void painted();
    void load_failed();
    void web_process_ended();
    void paint_limit_passed();

private:
    enum class Message { ServerStopped, PageNotShown };
    void show_message(Message message);
    // `hung`: the web process is there but has not painted; it is ended before the new try.
    void retry_or_give_up(bool hung);
    void arm_paint_limit();
    void disarm_paint_limit();

    GtkStack* stack_;
    WebKitWebView* view_;
    WebKitUserContentManager* manager_;
    std::string address_;
    GtkLabel* heading_ = nullptr;
    GtkLabel* body_ = nullptr;
    guint paint_limit_ = 0;
    bool painted_ = false;
    // Once the server has gone no load can succeed again: its message stays.
    bool server_stopped_ = false;
    // A failed page is loaded again once; a page that has painted since earns another try.
    int reloads_left_ = 1;
};

}  // namespace vok::keydesk
