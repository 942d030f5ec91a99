// keydesk's main window: a top-level GTK window holding the web view that shows the web app.
#pragma once
#include <cstdint>
#include <string>

#include "bin/keydesk/local_server.h"
#include "bin/keydesk/single_instance.h"

namespace vok::keydesk {

/// The web engine's settings that the page leaves open, chosen for a viewer of one small local
/// page (bench_keydesk_startup measures each against these).
struct WebTuning {
    bool compositing = false;           // WebKit's accelerated compositing; the page is one flat layer
    bool document_viewer_cache = true;  // WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER: no memory and disk caches
    bool page_cache = false;            // the back/forward page cache; keydesk never goes back
    bool sandbox = false;               // the web process sandbox (bubblewrap) for a page of its own
    bool dmabuf_renderer = false;       // WebKit's DMA-BUF renderer; its fallback takes less memory
};

/// Sets what the web engine reads from the environment as it starts (a setting the user gave
/// stays). Called first thing in main, before any other thread exists.
void prepare_web_engine(const WebTuning& tuning);

/// The installation's locations the window uses (the entry point passes the fixed ones).
struct WindowSettings {
    std::string icon_path;           // set as the window icon when a file is there
    std::string web_extensions_dir;  // absolute; nothing is ever created in it
    WebTuning tuning{};
};

/// Builds the window and its web view, loads the page from the local server on `port`, runs
/// the GTK main loop until the window is closed, and releases what it held. Closing the window
/// stops the server gracefully through `control` and waits for that before the loop ends.
/// An Activate call on `application_name` brings the window forward while it runs.
/// GTK must be initialised. Every failure ends the program with a diagnostic.
void run_main_window(std::uint16_t port, ServerControl control, const WindowSettings& settings,
                     ApplicationName& application_name);

}  // namespace vok::keydesk
