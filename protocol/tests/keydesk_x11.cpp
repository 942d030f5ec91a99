#include "keydesk_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace vok::test {
namespace {

// Called between fork and exec. The message goes to whatever descriptor 2 is at that moment: the
// inherited stderr at first, the log file once that has been redirected.
[[noreturn]] void child_failed(const char* what) {
    (void)std::fprintf(stderr, "test child: %s: %s\n", what, std::strerror(errno));
    // _exit, not exit: the child holds a copy of the parent's exit handlers and unflushed stdio
    // buffers, which must not run or be written twice. 127 is the shell's status for a command
    // that could not be started.
    _exit(127);
}

// A child must not outlive a test program that dies before its destructors run.
void end_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

void redirect(int fd, const std::string& path, int flags) {
    // The close-on-exec flag stays with this descriptor and is not copied by dup2, so the program
    // keeps the file under the standard number alone.
    int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (opened < 0) child_failed(path.c_str());
    if (::dup2(opened, fd) < 0) child_failed("dup2");
}

// The result points into the strings of argv and ends with the null that exec requires, so argv
// must stay alive and unchanged until the exec.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (auto& a : argv) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Reaps the child and gives its raw wait status, to be read with WIFEXITED and the like. Empty
// after the limit, and also when waitpid fails, for instance because the child was already reaped;
// a failure ends the wait at once.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    wait_until(
        [&] {
            int s = 0;
            pid_t got = ::waitpid(pid, &s, WNOHANG);
            if (got == pid) status = s;
            return got == pid || got < 0;
        },
        limit);
    return status;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. An absent property still returns
// Success but leaves data null, hence both tests. The length 1024 counts 32-bit units, so up to
// 4096 bytes of title are read.
std::string window_title(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// Windows come and go under the tests' feet (a program that ends takes its window along); a
// request on a window that is gone must fail that check, not end the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. The limit does not interrupt a condition that itself blocks.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& set,
             const std::string& stdout_path, const std::string& stderr_path) {
    auto args = c_argv(argv);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The parent-death signal survives the exec, but Linux ties it to the thread that forked:
        // a Child made on a short-lived thread is killed when that thread ends.
        end_with_parent();
        redirect(0, "/dev/null", O_RDONLY);
        redirect(1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(2, stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
        // A value replaces the variable, an empty optional removes it, and variables not named
        // here are inherited from the test program.
        for (const auto& [name, value] : set) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::execvp(args[0], args.data());
        // Reached only when execvp fails, as it does not return on success. The message lands in
        // the file at stderr_path.
        child_failed(args[0]);
    }
}

Child::~Child() {
    // running() reaps a child that has already ended, so the kill cannot hit a process id that the
    // system has since given to another process.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_child(pid_, 10s);
    }
}

bool Child::running() {
    // waitpid reports an exit once, so the status is kept; asking again after the reaping would
    // fail.
    if (status_) return false;
    int s = 0;
    pid_t got = ::waitpid(pid_, &s, WNOHANG);
    if (got == pid_) status_ = s;
    // Zero means still alive. An error counts as not running and leaves status_ empty.
    return got == 0;
}

// Empty if the child is still running at the limit; it is left alone then, and the wait can be
// repeated.
std::optional<int> Child::wait_for_exit(std::chrono::milliseconds limit) {
    wait_until([&] { return !running(); }, limit);
    return status_;
}

// With -displayfd Xvfb picks a free display number itself and writes it to the pipe, so parallel
// runs need not agree on one.
VirtualDisplay::VirtualDisplay(int width, int height, const std::string& log_path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        end_with_parent();
        redirect(0, "/dev/null", O_RDONLY);
        redirect(1, log_path, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(2, log_path, O_WRONLY | O_APPEND);
        if (::dup2(fds[1], 3) < 0) child_failed("dup2");
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        child_failed("Xvfb");
    }
    ::close(fds[1]);
    std::string number;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // Waiting in slices of 200 ms lets the loop check its 30-second deadline even when nothing
        // arrives.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        ssize_t got = ::read(fds[0], &c, 1);
        // "99" and a newline give display ":99". A read of 0 means that no writer is left: the
        // parent has closed its own write end, so an Xvfb that dies early ends the loop at once.
        if (got <= 0 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb reported no display number (see " + log_path + ")");
    name_ = ":" + number;
    // The handler is process-wide and stays in place after this object is gone. It covers errors
    // on single requests, not the loss of the connection, which Xlib treats as fatal.
    XSetErrorHandler(ignore_x_error);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot connect to Xvfb on " + name_);
}

VirtualDisplay::~VirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    // SIGTERM first, so that Xvfb can remove its lock and socket files; SIGKILL only if it has not
    // ended within 10 seconds.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_child(pid_, 10s)) {
            ::kill(pid_, SIGKILL);
            wait_child(pid_, 10s);
        }
    }
}

// Looks at direct children of the root window only. A window manager that puts programs' windows
// inside frames hides them from this search; managed_windows_titled is for that case.
std::vector<Window> windows_titled(Display* display, const std::string& title) {
    std::vector<Window> found;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable) continue;
        if (window_title(display, children[i]) == title) found.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Reads the list that a window manager keeps on the root window, so the result is empty when none
// is running.
std::vector<Window> managed_windows_titled(Display* display, const std::string& title) {
    std::vector<Window> found;
    Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 1024, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr)
        return found;
    // Xlib hands out 32-bit property items as unsigned long, 8 bytes each on 64-bit Linux; reading
    // them as a 32-bit type would split every entry in two.
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i)
        if (window_title(display, windows[i]) == title) found.push_back(windows[i]);
    XFree(data);
    return found;
}

std::optional<Window> active_window(Display* display) {
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> window;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        if (count == 1) window = *reinterpret_cast<const unsigned long*>(data);
        XFree(data);
    }
    // A manager may publish None to say that no window is active; that is reported as empty too.
    if (window && *window == None) window.reset();
    return window;
}

std::optional<WindowClass> window_class(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return std::nullopt;
    WindowClass found{hint.res_name != nullptr ? hint.res_name : "", hint.res_class != nullptr ? hint.res_class : ""};
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return found;
}

// The attributes give a position relative to the parent, which may be a frame, so the window's
// corner (0, 0) is translated to the root instead: a window at (4, 24) in a borderless frame at
// (100, 100) yields (104, 124), usable with click_at.
Geometry window_geometry(Display* display, Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

bool window_has_icon(Display* display, Window window) {
    Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for 4 units at most, enough to see that the property has content without fetching the
    // whole image. A type of None means that it is absent.
    bool has = XGetWindowProperty(display, window, icon, 0, 4, False, AnyPropertyType, &type, &format, &count, &after,
                                  &data) == Success &&
               type != None && count > 0;
    if (data != nullptr) XFree(data);
    return has;
}

std::vector<std::pair<int, int>> window_icon_sizes(Display* display, Window window) {
    std::vector<std::pair<int, int>> sizes;
    Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        format == 32 && data != nullptr) {
        // Format 32 comes back as longs: width, height, then width × height pixels, per image.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        unsigned long at = 0;
        while (at + 2 <= count) {
            const unsigned long width = values[at], height = values[at + 1];
            sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
            at += 2 + width * height;
        }
    }
    if (data != nullptr) XFree(data);
    return sizes;
}

bool window_is_dialog(Display* display, Window window) {
    Atom window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool is_dialog = false;
    if (XGetWindowProperty(display, window, window_type, 0, 16, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        format == 32 && data != nullptr) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) is_dialog = is_dialog || atoms[i] == dialog;
    }
    if (data != nullptr) XFree(data);
    return is_dialog;
}

std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
    // Every process's parent and name, from /proc/PID/stat ("PID (NAME) STATE PPID ...").
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_whole_file(entry.path().string() + "/stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        processes[static_cast<pid_t>(std::atoi(pid_text.c_str()))] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> found;
    for (const auto& [pid, about] : processes) {
        if (about.second != name) continue;
        for (pid_t up = about.first; up > 1;) {
            if (up == ancestor) {
                found.push_back(pid);
                break;
            }
            auto it = processes.find(up);
            if (it == processes.end()) break;
            up = it->second.first;
        }
    }
    return found;
}

// Asks as a close button would, and the program may refuse or take its time. XFlush only sends the
// message, so the caller has to wait for the effect.
void send_close_request(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Coordinates are those of the root window. The pauses give the program time to notice the pointer
// before the press and the press before the release; XSync waits for the server only, not for the
// program.
void click_at(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void move_pointer(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
}

// Clicks wherever the pointer is, so that a test can move it with move_pointer and look at the
// hover state first.
void click_here(Display* display) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void wheel_down_at(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(50ms);
    // X reports the wheel as buttons: a press and release of button 5 is one notch down.
    XTestFakeButtonEvent(display, 5, True, CurrentTime);
    XTestFakeButtonEvent(display, 5, False, CurrentTime);
    XSync(display, False);
}

void press_key(Display* display, unsigned long keysym) {
    // A keysym maps to a physical key and no modifier is pressed here, so the keysyms for "A" and
    // "a" both type what the key gives without Shift.
    KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(keysym));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

// Joins consecutive rows holding at least min_per_row pixels of exactly this colour. With a
// minimum of 4, row 2 filled at columns 1 to 4, row 3 at 3 to 8 and row 5 at 2 to 6 give two
// bands: rows 2 to 3 with columns 1 to 8, and row 5 with columns 2 to 6.
std::vector<ColourBand> colour_bands(const std::vector<std::uint32_t>& pixels, int width, std::uint32_t colour,
                                     int min_per_row) {
    std::vector<ColourBand> bands;
    if (width <= 0) return bands;
    const int height = static_cast<int>(pixels.size() / static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        // These start values lose to the first match. They survive in a row without one, so
        // min_per_row should be at least 1 to keep such rows out.
        int count = 0, left = width, right = -1;
        for (int x = 0; x < width; ++x) {
            if (pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] !=
                colour)
                continue;
            ++count;
            left = std::min(left, x);
            right = std::max(right, x);
        }
        if (count < min_per_row) continue;
        if (!bands.empty() && bands.back().bottom == y - 1) {
            ColourBand& b = bands.back();
            b.bottom = y;
            b.left = std::min(b.left, left);
            b.right = std::max(b.right, right);
        } else {
            bands.push_back({y, y, left, right});
        }
    }
    return bands;
}

// Pixels come row by row as 0xRRGGBB with the top byte cleared, so a colour given to colour_bands
// must have it clear too. The result is empty when the server refuses the image, as it does for a
// window that is not viewable.
std::vector<std::uint32_t> window_pixels(Display* display, Window window, const Geometry& size) {
    std::vector<std::uint32_t> pixels;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(size.width),
                              static_cast<unsigned>(size.height), AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    pixels.reserve(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height));
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return pixels;
}

bool screenshot(const std::string& display_name, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Child import({"import", "-display", display_name, "-window", "root", path}, {}, "/dev/null", "/dev/null");
    // If the time runs out, status is empty, the result is false, and the Child's destructor kills
    // the program.
    auto status = import.wait_for_exit(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

namespace {

// The caller owns the descriptor; -1 means no connection. The host must be a dotted IPv4 address,
// since inet_pton does not resolve names.
int connect_to(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Connection::Connection(const std::string& host, int port) : fd_(connect_to(host, port)) {
    if (fd_ < 0) return;
    // Keeps read_status from blocking for ever on a server that accepts but does not answer: each
    // receive gives up after 10 seconds.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::send_text(const std::string& text) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would end the test program
    // with SIGPIPE. A partial send counts as failure.
    return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::optional<int> Connection::read_status() {
    std::string reply;
    char buffer[512];
    // The status line may arrive in pieces, so reading goes on until its end; a close, error or
    // timeout stops it with what has come.
    while (fd_ >= 0 && reply.find("\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    // "HTTP/1.x NNN ..."
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    // In "HTTP/1.1 404 Not Found" the number starts after 9 characters, and atoi stops at the next
    // space, giving 404.
    return std::atoi(reply.c_str() + 9);
}

std::optional<int> http_get_status(const std::string& host, int port, const std::string& path) {
    Connection connection(host, port);
    if (!connection.send_text("GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n")) return std::nullopt;
    return connection.read_status();
}

bool accepts_connections(const std::string& host, int port) {
    int fd = connect_to(host, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ListeningSocket::ListeningSocket(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // Connections of earlier runs may linger in TIME_WAIT, and helper processes of an earlier
    // run may hold the port for a moment after it ended.
    wait_until(
        [&] {
            // Every attempt needs a fresh socket, as the failed one is closed. If none succeeds in
            // 10 seconds the constructor does not throw, and fd_ stays -1.
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) return false;
            // Must be set before bind. It gets past connections in TIME_WAIT but not past a socket
            // still listening on the port, which the retries wait out.
            int on = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0)
                return true;
            ::close(fd_);
            fd_ = -1;
            return false;
        },
        10s);
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Meant for a Child's environment argument, where an empty optional removes the variable. Without
// WAYLAND_DISPLAY, a toolkit that knows both systems does not pick the developer's Wayland session
// over the virtual display.
std::map<std::string, std::optional<std::string>> keydesk_environment(const std::string& display_name,
                                                                      const std::string& home) {
    return {
        {"DISPLAY", display_name},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", home},
        // WebKit keeps local storage and caches under these; the private home holds them all.
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt},
        // No accessibility bus on a bare virtual display.
        {"NO_AT_BRIDGE", "1"},
        // No session bus but a test's own: keydesk would take its name there, and a second start
        // would bring another run's window forward.
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
    };
}

}  // namespace vok::test
