#include "bin/keydesk/window.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "bin/keydesk/bridge.h"
#include "bin/keydesk/program_end.h"

namespace vok::keydesk {
namespace {

// Owns one reference to a GObject and releases it when it goes.
template <class T>
class ObjectRef {
public:
    ObjectRef() = default;
    // Takes over a reference the caller owns.
    static ObjectRef adopt(T* object) { return ObjectRef(object); }
    // Adds a reference of its own to an object somebody else owns (a "transfer none" getter).
    static ObjectRef share(T* object) {
        if (object != nullptr) g_object_ref(object);
        return ObjectRef(object);
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~ObjectRef() { reset(); }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to a new owner (for example a signal handler's data).
    T* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept {
        if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
    }

private:
    explicit ObjectRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

void release_web_view(gpointer web_view, GClosure*) { g_object_unref(web_view); }

void release_server_control(gpointer control, GClosure*) { delete static_cast<ServerControl*>(control); }

gboolean quit_when_stopped(gpointer data) {
    auto* wait = static_cast<std::pair<GMainLoop*, std::future<void>*>*>(data);
    if (wait->second->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return G_SOURCE_CONTINUE;
    g_main_loop_quit(wait->first);
    return G_SOURCE_REMOVE;
}

// Asks the server for a graceful stop and runs a private event loop on this thread until the
// stop is done. The GTK main loop does not run meanwhile, so nothing else of the window runs.
void stop_server_and_wait(const ServerControl& control) {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::future<void> stopped = control.stop(true);
    if (stopped.valid()) {
        std::pair<GMainLoop*, std::future<void>*> wait{loop, &stopped};
        GSource* poll = g_timeout_source_new(10);
        g_source_set_name(poll, "VOK");
        g_source_set_callback(poll, quit_when_stopped, &wait, nullptr);
        g_source_attach(poll, context);
        g_main_loop_run(loop);
        g_source_destroy(poll);
        g_source_unref(poll);
        try {
            stopped.get();
        } catch (const std::future_error&) {
            // The server went away without confirming: it has stopped all the same.
        }
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

gboolean on_delete_event(GtkWidget*, GdkEvent* event, gpointer control) {
    GdkEvent* copy = gdk_event_copy(event);
    stop_server_and_wait(*static_cast<const ServerControl*>(control));
    if (gtk_main_level() > 0) gtk_main_quit();
    gdk_event_free(copy);
    // GTK goes on with its default handling and destroys the window.
    return FALSE;
}

}  // namespace

void run_main_window(std::uint16_t port, ServerControl control, const WindowSettings& settings) {
    auto window = ObjectRef<GtkWidget>::share(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!window) end_program_with_failure("cannot create the window");
    GtkWindow* gtk_window = GTK_WINDOW(window.get());

    auto web_context = ObjectRef<WebKitWebContext>::share(webkit_web_context_get_default());
    if (!web_context) end_program_with_failure("there is no default web context");

    auto content_manager = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (!content_manager) end_program_with_failure("cannot create the user content manager");
    // The new web view is floating; sinking it gives this holder a reference of its own.
    auto web_view = ObjectRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(webkit_web_view_new_with_user_content_manager(content_manager.get()))));
    WebKitWebView* view = WEBKIT_WEB_VIEW(web_view.get());

    WebKitWebContext* view_context = webkit_web_view_get_context(view);
    if (view_context == nullptr) end_program_with_failure("the web view has no web context");
    webkit_web_context_set_web_extensions_initialization_user_data(view_context, g_variant_new_string("webkit"));
    webkit_web_context_set_web_extensions_directory(view_context, settings.web_extensions_dir.c_str());

    WebKitUserContentManager* view_content_manager = webkit_web_view_get_user_content_manager(view);
    if (view_content_manager == nullptr) end_program_with_failure("the web view has no user content manager");
    // Registering twice is the only way this fails, and it cannot happen here.
    (void)webkit_user_content_manager_register_script_message_handler(view_content_manager, SCRIPT_MESSAGE_HANDLER);

    std::string address = "http://127.3.6.9:" + std::to_string(port);
    webkit_web_view_load_uri(view, address.c_str());

    gtk_container_add(GTK_CONTAINER(gtk_window), web_view.get());
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);

    auto web_settings = ObjectRef<WebKitSettings>::share(webkit_web_view_get_settings(view));
    if (!web_settings) end_program_with_failure("the web view has no settings");
    webkit_settings_set_enable_html5_local_storage(web_settings.get(), TRUE);
    webkit_settings_set_enable_javascript(web_settings.get(), TRUE);

    // The handler keeps the web view for as long as it is connected.
    gulong bridge_handler =
        g_signal_connect_data(view_content_manager, SCRIPT_MESSAGE_SIGNAL, G_CALLBACK(handle_script_message),
                              web_view.release(), release_web_view, GConnectFlags(0));
    if (bridge_handler == 0) end_program_with_failure("cannot connect the script message handler");

    auto screen = ObjectRef<GdkScreen>::share(gdk_screen_get_default());
    if (!screen) end_program_with_failure("there is no default screen");
    GdkRectangle monitor{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_screen_get_monitor_geometry(screen.get(), 0, &monitor);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Monitor 0 decides the size wherever the window lands; the height is divided first.
    gtk_window_resize(gtk_window, monitor.width / 4, (monitor.height / 4) * 3);
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    gtk_window_set_title(gtk_window, "VOK");

    struct stat icon_status {};
    if (::stat(settings.icon_path.c_str(), &icon_status) == 0) {
        GError* error = nullptr;
        if (!gtk_window_set_icon_from_file(gtk_window, settings.icon_path.c_str(), &error)) {
            std::string reason = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) g_error_free(error);
            end_program_with_failure("cannot load the window icon " + settings.icon_path + ": " + reason);
        }
    }

    gtk_widget_show_all(window.get());

    gulong close_handler =
        g_signal_connect_data(window.get(), "delete-event", G_CALLBACK(on_delete_event),
                              new ServerControl(std::move(control)), release_server_control, GConnectFlags(0));
    if (close_handler == 0) end_program_with_failure("cannot connect the window's close handler");

    gtk_main();

    // Disconnecting the bridge releases the web view it held.
    g_signal_handler_disconnect(view_content_manager, bridge_handler);
}

}  // namespace vok::keydesk
