#include "bin/keydesk/failure_dialog.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bin/keydesk/program_end.h"

namespace vok::keydesk {

void end_program_with_shown_failure(std::string_view diagnostic, std::string_view plain_words, GtkWindow* parent) {
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "keydesk: %.*s\n", static_cast<int>(diagnostic.size()), diagnostic.data());
    (void)std::fflush(stderr);
    if (gdk_display_get_default() != nullptr) {
        const std::string primary(plain_words);
        const std::string secondary(diagnostic);
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                                   primary.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "VOK");
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        (void)gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    end_program(EXIT_FAILURE);
}

}  // namespace vok::keydesk
