#include "bin/keydesk/bridge.h"

#include <cstdio>
#include <optional>
#include <string>

#include "bin/keydesk/failure_dialog.h"
#include "bin/keydesk/program_end.h"
#include "bin/keydesk/user_keys.h"
#include "common/home.h"

namespace vok::keydesk {
namespace {

// One line on standard output, flushed at once so that a reader at the other end of a pipe
// sees it while keydesk is still running.
void print_line(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

void on_page_script_finished(GObject* source, GAsyncResult* outcome, gpointer) {
    GError* error = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitJavascriptResult* result = webkit_web_view_run_javascript_finish(WEBKIT_WEB_VIEW(source), outcome, &error);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Printed whether the script ran or failed: the page is told nothing either way.
    print_line("Responsed");
    if (result != nullptr) webkit_javascript_result_unref(result);
    if (error != nullptr) g_error_free(error);
}

}  // namespace

void handle_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer web_view) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef context = webkit_javascript_result_get_global_context(result);
    JSValueRef value = webkit_javascript_result_get_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context == nullptr) end_program_with_failure("the script message carries no JavaScript context");
    if (value == nullptr) end_program_with_failure("the script message carries no value");

    std::optional<std::string> text = script_message_text(context, value);
    if (!text || *text != GENKEY_MESSAGE) return;

    // Both run to completion here, on the main thread; a failure ends the program, and the
    // window says why before it goes.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
    GtkWindow* window = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    std::optional<std::string> home = home_folder();
    if (!home)
        end_program_with_shown_failure("no home folder: HOME is not set and the user has no password database entry",
                                       "VOK could not save a new key: it cannot find your home folder.", window);
    if (auto written = write_user_keys(*home); !written)
        end_program_with_shown_failure(written.error(),
                                       "VOK could not save a new key in " + user_key_folder(*home) +
                                           ". Your current key is unchanged; earlier keys are kept in " +
                                           join_path(user_key_folder(*home), PREVIOUS_KEYS_FOLDER) + ".",
                                       window);
    auto body = read_public_key_body_from(*home);
    if (!body) end_program_with_shown_failure(body.error(), "VOK saved a new key but cannot read it back.", window);
    print_line(*body);

    std::string script = pubkey_page_script(*body);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_view_run_javascript(WEBKIT_WEB_VIEW(web_view), script.c_str(), nullptr, on_page_script_finished,
                                   nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace vok::keydesk
