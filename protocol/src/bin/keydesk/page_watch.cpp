#include "bin/keydesk/page_watch.h"

#include <string>
#include <utility>

namespace vok::keydesk {
namespace {

// Two frames after the load event the page's first picture has been produced.
constexpr const char* PAINTED_SCRIPT =
    "(function () {"
    "  function tell() { window.webkit.messageHandlers.vokPainted.postMessage('painted'); }"
    "  function after_two_frames() { requestAnimationFrame(function () { requestAnimationFrame(tell); }); }"
    "  if (document.readyState === 'complete') after_two_frames();"
    "  else window.addEventListener('load', after_two_frames, { once: true });"
    "})();";

// The app's own colours: its navy ground (bg-gray-900), light text, the buttons' amber.
constexpr const char* MESSAGE_CSS =
    "box.vok-message { background-color: #111827; }"
    "label.vok-heading { color: #ffffff; font-weight: bold; font-size: 150%; }"
    "label.vok-body { color: #e5e7eb; font-size: 110%; }";

constexpr const char* SERVER_STOPPED_HEADING = "VOK has stopped";
constexpr const char* SERVER_STOPPED_BODY =
    "Its local server was stopped (for example when the desktop logged out), so this window can no longer "
    "show its pages. Your key is safe.\n\nClose this window and start VOK again.";
constexpr const char* NOT_SHOWN_HEADING = "VOK's page does not show";
constexpr const char* NOT_SHOWN_BODY =
    "The web engine could not draw VOK's page on this display, even on a second try.\n\n"
    "Close VOK and start it again from a terminal with one of these settings, one at a time:\n"
    "WEBKIT_DISABLE_COMPOSITING_MODE=1 keydesk\n"
    "LIBGL_ALWAYS_SOFTWARE=1 keydesk\n"
    "GDK_BACKEND=x11 keydesk\n\n"
    "The README lists them under \"A blank window\".";

void style(GtkWidget* widget, GtkCssProvider* provider, const char* css_class) {
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(context, css_class);
}

GtkLabel* message_label(GtkCssProvider* provider, const char* css_class) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    style(label, provider, css_class);
    return GTK_LABEL(label);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer watch) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<PageWatch*>(watch)->load_started();
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer watch) {
    static_cast<PageWatch*>(watch)->painted();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer watch) {
    // A load replaced by another, or handed to a download, is no failure of the page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    static_cast<PageWatch*>(watch)->load_failed();
    return TRUE;  // no engine error page
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer watch) {
    // The watch itself ends a web process that stopped answering.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    static_cast<PageWatch*>(watch)->web_process_ended();
}

gboolean on_paint_limit(gpointer watch) {
    static_cast<PageWatch*>(watch)->paint_limit_passed();
    return G_SOURCE_REMOVE;
}

}  // namespace

PageWatch::PageWatch(GtkStack* stack, WebKitWebView* view, WebKitUserContentManager* manager, std::string address)
    : stack_(stack), view_(view), manager_(manager), address_(std::move(address)) {
    GtkCssProvider* provider = gtk_css_provider_new();
    (void)gtk_css_provider_load_from_data(provider, MESSAGE_CSS, -1, nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(box, GTK_ALIGN_FILL);
    style(box, provider, "vok-message");
    heading_ = message_label(provider, "vok-heading");
    body_ = message_label(provider, "vok-body");
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(inner, TRUE);
    gtk_widget_set_margin_start(inner, 24);
    gtk_widget_set_margin_end(inner, 24);
    gtk_box_pack_start(GTK_BOX(inner), GTK_WIDGET(heading_), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), GTK_WIDGET(body_), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), inner, TRUE, TRUE, 0);
    g_object_unref(provider);
    gtk_stack_add_named(stack_, box, "message");

    (void)webkit_user_content_manager_register_script_message_handler(manager_, PAINTED_MESSAGE_HANDLER);
    g_signal_connect(manager_, "script-message-received::vokPainted", G_CALLBACK(on_painted), this);
    WebKitUserScript* script = webkit_user_script_new(PAINTED_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);

    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

PageWatch::~PageWatch() {
    disarm_paint_limit();
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(manager_, this);
}

void PageWatch::load() {
    webkit_web_view_load_uri(view_, address_.c_str());
    painted_ = false;
    arm_paint_limit();
}

void PageWatch::load_started() {
    painted_ = false;
    arm_paint_limit();
}

void PageWatch::painted() {
    painted_ = true;
    reloads_left_ = 1;
    disarm_paint_limit();
}

void PageWatch::load_failed() {
    disarm_paint_limit();
    server_stopped_ = true;
    show_message(Message::ServerStopped);
}

void PageWatch::web_process_ended() { retry_or_give_up(false); }

void PageWatch::paint_limit_passed() {
    paint_limit_ = 0;
    if (!painted_) retry_or_give_up(true);
}

void PageWatch::retry_or_give_up(bool hung) {
    disarm_paint_limit();
    if (server_stopped_) return;
    if (reloads_left_ == 0) {
        show_message(Message::PageNotShown);
        return;
    }
    --reloads_left_;
    gtk_stack_set_visible_child_name(stack_, "page");
    // A web process that hangs is ended first, so that the new load starts a fresh one; one that
    // has ended already is not touched again.
    if (hung) webkit_web_view_terminate_web_process(view_);
    load();
}

void PageWatch::arm_paint_limit() {
    disarm_paint_limit();
    paint_limit_ = g_timeout_add_seconds(PAINT_LIMIT_SECONDS, on_paint_limit, this);
}

void PageWatch::disarm_paint_limit() {
    if (paint_limit_ != 0) g_source_remove(paint_limit_);
    paint_limit_ = 0;
}

void PageWatch::show_message(Message message) {
    const bool stopped = message == Message::ServerStopped;
    gtk_label_set_text(heading_, stopped ? SERVER_STOPPED_HEADING : NOT_SHOWN_HEADING);
    gtk_label_set_text(body_, stopped ? SERVER_STOPPED_BODY : NOT_SHOWN_BODY);
    gtk_widget_show_all(gtk_stack_get_child_by_name(stack_, "message"));
    gtk_stack_set_visible_child_name(stack_, "message");
}

}  // namespace vok::keydesk
