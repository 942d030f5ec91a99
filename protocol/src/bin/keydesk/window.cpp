#include "bin/keydesk/window.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "bin/keydesk/bridge.h"
#include "bin/keydesk/failure_dialog.h"
#include "bin/keydesk/page_watch.h"
#include "bin/keydesk/program_end.h"
#include "bin/keydesk/single_instance.h"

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

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer control) {
    stop_server_and_wait(*static_cast<const ServerControl*>(control));
    if (gtk_main_level() > 0) gtk_main_quit();
    // GTK goes on with its default handling and destroys the window.
    return FALSE;
}

// The page's own background (#111827, the app's bg-gray-900), so that the view shows it from
// its first frame instead of an empty light-grey box until the page has painted.
constexpr GdkRGBA PAGE_BACKGROUND{17.0 / 255.0, 24.0 / 255.0, 39.0 / 255.0, 1.0};
constexpr const char* WINDOW_BACKGROUND_CSS = "window { background-color: #111827; }";

// Until the web view has its first frame GTK paints the window's theme background there, so the
// window gets the page's colour as well (only this window's own node, not its title bar).
void paint_window_background(GtkWidget* window) {
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, WINDOW_BACKGROUND_CSS, -1, nullptr) != FALSE)
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// The page is one flat layer, so WebKit's compositing (its default, ALWAYS) only adds the
// accelerated surface's start before the first frame: START shows about 0.2 s sooner without it.
// It must be set before the first load; switched during the load, the first frame never came.
void tune_web_view(WebKitWebView* view, const WebTuning& tuning) {
    WebKitSettings* view_settings = webkit_web_view_get_settings(view);
    if (view_settings == nullptr) end_program_with_failure("the web view has no settings");
    if (!tuning.compositing)
        webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(view_settings, tuning.page_cache ? TRUE : FALSE);
}

// Context-wide, so set before the first web view and its processes exist.
void tune_web_context(WebKitWebContext* context, const WebTuning& tuning) {
    if (tuning.document_viewer_cache) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (tuning.sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
}

// The window icon: the fixed file, loaded at sizes that GTK passes on (its X11 backend drops an
// icon as large as the shipped 512-pixel SVG), beside the themed name of the desktop entry. A
// file that is there but cannot be loaded ends the program, and a person sees why.
constexpr int ICON_SIZES[] = {16, 32, 48, 256};

void set_window_icon(GtkWindow* window, const std::string& path) {
    gtk_window_set_default_icon_name(APPLICATION_ID);
    struct stat icon_status {};
    if (::stat(path.c_str(), &icon_status) != 0) return;
    GError* error = nullptr;
    GdkPixbuf* largest = gdk_pixbuf_new_from_file_at_size(path.c_str(), ICON_SIZES[3], ICON_SIZES[3], &error);
    if (largest == nullptr) {
        std::string reason = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        end_program_with_shown_failure(
            "cannot load the window icon " + path + ": " + reason,
            "VOK cannot start: its icon " + path + " cannot be loaded. Installing VOK again puts it back.");
    }
    GList* icons = nullptr;
    for (int size : ICON_SIZES) {
        GdkPixbuf* icon = size == ICON_SIZES[3] ? GDK_PIXBUF(g_object_ref(largest))
                                                : gdk_pixbuf_scale_simple(largest, size, size, GDK_INTERP_BILINEAR);
        if (icon != nullptr) icons = g_list_append(icons, icon);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
    g_object_unref(largest);
}

// Tells the page, before its own scripts run, the desktop's double-click time, by which START
// tells a press meant for it from the tail of a double-click.
void give_page_double_click_time(WebKitUserContentManager* manager) {
    gint double_click_ms = 0;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
    std::string source = double_click_time_page_script(double_click_ms);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// The Wayland app id names the desktop entry, as the compositor matches them. GTK sends its
// program name as the app id when it makes the toplevel, at the first show; a later change would
// come after the compositor has matched the window, so the name is the entry's before that.
// X11 keeps the program name as the window's instance name.
void name_toplevel_for_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) g_set_prgname(APPLICATION_ID);
#endif
}

// Brings the window forward for a second start. A launcher's startup id carries the launch's
// time (X11) or an activation token (Wayland), which GTK presents with. Without a time X11
// window managers take the request for focus stealing and only mark the window, so the X
// server's current time stands in: the second start is the user's own request.
void present_window(GtkWindow* window, const std::string& startup_id) {
    // A call that comes while the window closes finds it destroyed; showing it again would
    // bring back a window whose server has stopped.
    if (gtk_widget_get_realized(GTK_WIDGET(window)) == FALSE) return;
    if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    if (shown != nullptr && GDK_IS_X11_WINDOW(shown) && startup_id.find("_TIME") == std::string::npos)
        time = gdk_x11_get_server_time(shown);
#endif
    gtk_window_present_with_time(window, time);
}

}  // namespace

void prepare_web_engine(const WebTuning& tuning) {
    // The renderer that passes frames as DMA-BUFs costs about 60 MiB (PSS, all processes) more
    // than its fallback for a page drawn without compositing anyway, and is the one behind most
    // blank WebKitGTK windows.
    if (!tuning.dmabuf_renderer) (void)g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void run_main_window(std::uint16_t port, ServerControl control, const WindowSettings& settings,
                     ApplicationName& application_name) {
    auto window = ObjectRef<GtkWidget>::share(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!window) end_program_with_failure("cannot create the window");
    GtkWindow* gtk_window = GTK_WINDOW(window.get());
    paint_window_background(window.get());

    // The default web context, set up before a web view exists: the sandbox cannot be changed
    // once its first helper process runs.
    WebKitWebContext* default_context = webkit_web_context_get_default();
    if (default_context == nullptr) end_program_with_failure("there is no default web context");
    tune_web_context(default_context, settings.tuning);

    auto content_manager = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (!content_manager) end_program_with_failure("cannot create the user content manager");
    // The new web view is floating; sinking it gives this holder a reference of its own.
    auto web_view = ObjectRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(webkit_web_view_new_with_user_content_manager(content_manager.get()))));
    WebKitWebView* view = WEBKIT_WEB_VIEW(web_view.get());
    webkit_web_view_set_background_color(view, &PAGE_BACKGROUND);
    tune_web_view(view, settings.tuning);

    WebKitWebContext* view_context = webkit_web_view_get_context(view);
    if (view_context == nullptr) end_program_with_failure("the web view has no web context");
    webkit_web_context_set_web_extensions_initialization_user_data(view_context, g_variant_new_string("webkit"));
    webkit_web_context_set_web_extensions_directory(view_context, settings.web_extensions_dir.c_str());

    WebKitUserContentManager* view_content_manager = webkit_web_view_get_user_content_manager(view);
    if (view_content_manager == nullptr) end_program_with_failure("the web view has no user content manager");
    // Registering twice is the only way this fails, and it cannot happen here.
    (void)webkit_user_content_manager_register_script_message_handler(view_content_manager, SCRIPT_MESSAGE_HANDLER);
    give_page_double_click_time(view_content_manager);

    // The web view is the stack's page; the stack's other child is the native message. The watch
    // is in place before the first load, so that it sees it start.
    GtkWidget* stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(stack), web_view.get(), "page");
    std::string address = "http://127.3.6.9:" + std::to_string(port);
    std::optional<PageWatch> page_watch;
    page_watch.emplace(GTK_STACK(stack), view, view_content_manager, address);

    page_watch->load();

    gtk_container_add(GTK_CONTAINER(gtk_window), stack);
    // Set here and again once the size is known: GTK centres on the size it has at each call.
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

    set_window_icon(gtk_window, settings.icon_path);

    name_toplevel_for_wayland();
    gtk_widget_show_all(window.get());
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "page");

    gulong close_handler =
        g_signal_connect_data(window.get(), "delete-event", G_CALLBACK(on_delete_event),
                              new ServerControl(std::move(control)), release_server_control, GConnectFlags(0));
    if (close_handler == 0) end_program_with_failure("cannot connect the window's close handler");

    application_name.set_activate_handler(
        [gtk_window](const std::string& startup_id) { present_window(gtk_window, startup_id); });

    gtk_main();
    application_name.set_activate_handler({});

    page_watch.reset();
    // Disconnecting the bridge releases the web view it held.
    g_signal_handler_disconnect(view_content_manager, bridge_handler);
}

}  // namespace vok::keydesk
