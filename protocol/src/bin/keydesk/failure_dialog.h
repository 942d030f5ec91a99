// How keydesk ends on a failure a person started from a menu must see: the diagnostic on
// standard error as always, and, when there is a display, a message dialog first.
#pragma once
#include <gtk/gtk.h>

#include <string_view>

namespace vok::keydesk {

/// Writes "keydesk: " and `diagnostic` on standard error; then, when GTK has a display, shows a
/// modal error dialog titled "VOK" that says `plain_words` (with the diagnostic below it) until
/// it is dismissed; then ends the process with a failure status. `parent` may be null.
[[noreturn]] void end_program_with_shown_failure(std::string_view diagnostic, std::string_view plain_words,
                                                 GtkWindow* parent = nullptr);

}  // namespace vok::keydesk
