// Test support for running keydesk as a real process on a virtual X display (Xvfb): child
// processes with captured output, the display itself, and what the tests ask of X windows.
#pragma once
#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vok::test {

using namespace std::chrono_literals;

/// Polls `condition` every 50 ms until it holds or `limit` has passed; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

/// A child process. Standard output and standard error go to the files given; standard input
/// is /dev/null. The environment is the test's own with `set` applied (an empty optional
/// removes the variable). Killed (SIGKILL) and reaped when still running at destruction.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& set,
          const std::string& stdout_path, const std::string& stderr_path);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    /// True while the process has not ended.
    bool running();
    /// The wait status once the process has ended within `limit`, else nothing.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// A fresh Xvfb server on a display number it picks itself (-displayfd), one screen of
/// width × height × 24, plus a connection to it.
class VirtualDisplay {
public:
    VirtualDisplay(int width, int height, const std::string& log_path);
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay();

    const std::string& name() const { return name_; }  // ":N"
    Display* connection() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

struct Geometry {
    int x, y, width, height;
};

/// The viewable top-level windows whose title (_NET_WM_NAME or WM_NAME) is `title`.
std::vector<Window> windows_titled(Display* display, const std::string& title);
/// The client windows a window manager manages (_NET_CLIENT_LIST) whose title is `title`. Under a
/// reparenting window manager the root's children are its frames, not these.
std::vector<Window> managed_windows_titled(Display* display, const std::string& title);
/// The window manager's active window (_NET_ACTIVE_WINDOW), if any.
std::optional<Window> active_window(Display* display);
/// The window's WM_CLASS: instance name and class name.
struct WindowClass {
    std::string instance, class_name;
};
std::optional<WindowClass> window_class(Display* display, Window window);
/// Position relative to the root window, and size.
Geometry window_geometry(Display* display, Window window);
/// True when the window carries an icon (_NET_WM_ICON).
bool window_has_icon(Display* display, Window window);
/// The sizes (width, height) of the images in the window's _NET_WM_ICON, in their order.
std::vector<std::pair<int, int>> window_icon_sizes(Display* display, Window window);
/// True when the window's _NET_WM_WINDOW_TYPE names a dialog (as GTK's message dialogs are).
bool window_is_dialog(Display* display, Window window);
/// The processes below `ancestor` (children, their children, …) whose command name (comm, at
/// most 15 characters) is `name`.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name);
/// A window manager's close request: the WM_DELETE_WINDOW client message.
void send_close_request(Display* display, Window window);
/// A pointer click (button 1) at `x`,`y` of the root window, through the XTEST extension.
void click_at(Display* display, int x, int y);
/// Moves the pointer to `x`,`y` of the root window, through the XTEST extension.
void move_pointer(Display* display, int x, int y);
/// A press and release of button 1 where the pointer is, through the XTEST extension.
void click_here(Display* display);
/// One wheel step down (button 5) at `x`,`y` of the root window, through the XTEST extension,
/// as `xdotool click 5` makes it.
void wheel_down_at(Display* display, int x, int y);
/// A press and release of the key `keysym` (for example XK_Tab) through the XTEST extension; it
/// goes to the window that has the keyboard focus.
void press_key(Display* display, unsigned long keysym);
/// The pixels of `window` as 0xRRGGBB, row by row.
std::vector<std::uint32_t> window_pixels(Display* display, Window window, const Geometry& size);

/// A run of consecutive rows that each hold at least a given number of pixels of one colour,
/// with the leftmost and rightmost such pixel over those rows.
struct ColourBand {
    int top, bottom, left, right;
};
/// The bands of `colour` in `pixels` (`width` per row), top to bottom.
std::vector<ColourBand> colour_bands(const std::vector<std::uint32_t>& pixels, int width, std::uint32_t colour,
                                     int min_per_row);

/// Writes a PNG of the whole screen of `display_name` (ImageMagick's import) to `path`.
bool screenshot(const std::string& display_name, const std::string& path);

/// An HTTP/1.0 GET of `path` from host:port; the status code, or nothing when no connection
/// could be made or no status line came back.
std::optional<int> http_get_status(const std::string& host, int port, const std::string& path);
/// True when a TCP connection to host:port is accepted.
bool accepts_connections(const std::string& host, int port);

/// A client connection to host:port, closed at destruction.
class Connection {
public:
    Connection(const std::string& host, int port);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
    bool ok() const { return fd_ >= 0; }
    bool send_text(const std::string& text);
    /// The status code of the first response line received within 10 s, or nothing.
    std::optional<int> read_status();

private:
    int fd_ = -1;
};

/// A TCP socket bound and listening on host:port, closed at destruction.
class ListeningSocket {
public:
    ListeningSocket(const std::string& host, int port);
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket();
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// The environment keydesk runs in for the tests: the display, a private home folder, and
/// WebKit's settings for a headless machine.
std::map<std::string, std::optional<std::string>> keydesk_environment(const std::string& display_name,
                                                                      const std::string& home);

}  // namespace vok::test
