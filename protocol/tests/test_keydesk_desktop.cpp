// keydesk among the desktop's programs on X11, under a window manager (openbox) and with a
// private session bus: a second start brings the first window forward and ends without one of
// its own, and the window's class is the one its desktop entry names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keydesk_x11.h"

namespace {

using namespace vok::test;
namespace fs = std::filesystem;

constexpr const char* HOST = "127.3.6.9";
constexpr int PORT = 3000;

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A session bus of the test's own (dbus-daemon --session), gone with the test.
struct PrivateBus {
    explicit PrivateBus(const TempDir& dir)
        : daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {},
                 dir.file("bus.address"), dir.file("bus.log")) {
        wait_until(
            [&] {
                std::string text = read_whole_file(dir.file("bus.address"));
                if (text.find('\n') == std::string::npos) return false;
                address = text.substr(0, text.find('\n'));
                return true;
            },
            20s);
    }
    Child daemon;
    std::string address;
};

// Xvfb with openbox managing it.
struct ManagedDisplay {
    explicit ManagedDisplay(const TempDir& dir)
        : display(1366, 768, dir.file("xvfb.log")),
          window_manager({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", dir.path()}}, dir.file("openbox.out"),
                         dir.file("openbox.log")) {
        // openbox announces itself on the root window once it manages the screen.
        Display* x = display.connection();
        managing = wait_until(
            [&] {
                Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, AnyPropertyType, &type,
                                                &format, &count, &after, &data) == Success &&
                             count == 1;
                if (data != nullptr) XFree(data);
                return found;
            },
            20s);
    }
    VirtualDisplay display;
    Child window_manager;
    bool managing = false;
};

std::map<std::string, std::optional<std::string>> keydesk_on(const ManagedDisplay& screen, const std::string& home,
                                                             const std::string& bus) {
    auto env = keydesk_environment(screen.display.name(), home);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return env;
}

std::optional<Window> wait_for_managed_window(Display* x, Child& keydesk) {
    std::optional<Window> found;
    wait_until(
        [&] {
            auto windows = managed_windows_titled(x, "VOK");
            if (windows.size() == 1) found = windows[0];
            return found || !keydesk.running();
        },
        60s);
    return found;
}

// Asks the window manager to make `window` the active one, as a pager does.
void activate(Display* x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(x);
}

TEST(KeydeskDesktop, ASecondStartBringsTheFirstWindowForwardAndEndsWithoutOneOfItsOwn) {
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address.empty()) << read_whole_file(dir.file("bus.log"));
    ManagedDisplay screen(dir);
    ASSERT_TRUE(screen.managing) << read_whole_file(dir.file("openbox.log"));
    Display* x = screen.display.connection();
    fs::create_directories(dir.file("home"));

    Child first({std::string(VOK_BIN_DIR) + "/keydesk"}, keydesk_on(screen, dir.file("home"), bus.address),
                dir.file("first.out"), dir.file("first.err"));
    std::optional<Window> window = wait_for_managed_window(x, first);
    ASSERT_TRUE(window) << read_whole_file(dir.file("first.err"));

    // Another program's window comes up over it and becomes the active one.
    Child other({"xmessage", "-center", "another program"}, {{"DISPLAY", screen.display.name()}}, dir.file("other.out"),
                dir.file("other.err"));
    std::optional<Window> other_window;
    ASSERT_TRUE(wait_until(
        [&] {
            auto windows = managed_windows_titled(x, "xmessage");
            if (windows.size() == 1) other_window = windows[0];
            if (other_window) activate(x, *other_window);
            return other_window && active_window(x) == other_window;
        },
        30s))
        << "the other window never became the active one";

    Child second({std::string(VOK_BIN_DIR) + "/keydesk"}, keydesk_on(screen, dir.file("home"), bus.address),
                 dir.file("second.out"), dir.file("second.err"));
    bool second_window = false;
    wait_until(
        [&] {
            if (managed_windows_titled(x, "VOK").size() > 1) second_window = true;
            return !second.running();
        },
        60s);
    auto status = second.wait_for_exit(1s);
    ASSERT_TRUE(status) << "the second keydesk kept running";
    // Bringing the running one forward is a success, and nothing on standard error alarms anyone.
    EXPECT_EQ(exit_code(*status), 0);
    EXPECT_FALSE(second_window);
    EXPECT_EQ(read_whole_file(dir.file("second.err")), "");
    EXPECT_EQ(read_whole_file(dir.file("second.out")), "");

    EXPECT_TRUE(wait_until([&] { return active_window(x) == window; }, 10s))
        << "the first window did not become the active one";
    EXPECT_EQ(managed_windows_titled(x, "VOK").size(), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(screenshot(screen.display.name(), std::string(VOK_ARTIFACTS_DIR) + "/keydesk-raised-first-window.png"));

    EXPECT_TRUE(first.running());
    send_close_request(x, *window);
    auto first_status = first.wait_for_exit(40s);
    ASSERT_TRUE(first_status);
    EXPECT_EQ(exit_code(*first_status), 0) << read_whole_file(dir.file("first.err"));
}

// After SIGTERM (a desktop's logout sends it) the first keydesk's server has stopped and its
// address is free, but its window stays and it still owns the name: a second start must find the
// name, not the address, and open no window of its own.
TEST(KeydeskDesktop, ASecondStartAfterTheFirstGotSigtermOpensNoSecondWindow) {
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address.empty()) << read_whole_file(dir.file("bus.log"));
    ManagedDisplay screen(dir);
    ASSERT_TRUE(screen.managing) << read_whole_file(dir.file("openbox.log"));
    Display* x = screen.display.connection();
    fs::create_directories(dir.file("home"));

    Child first({std::string(VOK_BIN_DIR) + "/keydesk"}, keydesk_on(screen, dir.file("home"), bus.address),
                dir.file("first.out"), dir.file("first.err"));
    std::optional<Window> window = wait_for_managed_window(x, first);
    ASSERT_TRUE(window) << read_whole_file(dir.file("first.err"));
    ASSERT_TRUE(wait_until([] { return accepts_connections(HOST, PORT); }, 20s));
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(wait_until([] { return !accepts_connections(HOST, PORT); }, 20s)) << "the server did not stop";
    ASSERT_TRUE(first.running());

    Child second({std::string(VOK_BIN_DIR) + "/keydesk"}, keydesk_on(screen, dir.file("home"), bus.address),
                 dir.file("second.out"), dir.file("second.err"));
    bool second_window = false;
    wait_until(
        [&] {
            if (managed_windows_titled(x, "VOK").size() > 1) second_window = true;
            return !second.running();
        },
        60s);
    auto status = second.wait_for_exit(1s);
    ASSERT_TRUE(status) << "the second keydesk kept running";
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(dir.file("second.err"));
    EXPECT_FALSE(second_window);
    EXPECT_EQ(read_whole_file(dir.file("second.err")), "");
    // The second start never bound the free address.
    EXPECT_FALSE(accepts_connections(HOST, PORT));
    EXPECT_TRUE(wait_until([&] { return active_window(x) == window; }, 10s));

    send_close_request(x, *window);
    auto first_status = first.wait_for_exit(40s);
    ASSERT_TRUE(first_status);
    EXPECT_EQ(exit_code(*first_status), 0) << read_whole_file(dir.file("first.err"));
}

// With a session bus on which nobody owns keydesk's name, a start whose address is taken (here
// by another program) ends as without a bus: the diagnostic, a dialog that says why, a failure
// status once it is dismissed, and no window of its own.
TEST(KeydeskDesktop, WithTheAddressTakenAndNoKeydeskOnTheBusItEndsAsWithoutABus) {
    ListeningSocket taken(HOST, PORT);
    ASSERT_TRUE(taken.ok());
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address.empty());
    ManagedDisplay screen(dir);
    ASSERT_TRUE(screen.managing);
    Child keydesk({std::string(VOK_BIN_DIR) + "/keydesk"}, keydesk_on(screen, dir.path(), bus.address),
                  dir.file("stdout"), dir.file("stderr"));
    bool window_seen = false;
    std::optional<Window> dialog;
    wait_until(
        [&] {
            for (Window w : managed_windows_titled(screen.display.connection(), "VOK")) {
                if (window_is_dialog(screen.display.connection(), w))
                    dialog = w;
                else
                    window_seen = true;
            }
            return dialog || !keydesk.running();
        },
        60s);
    ASSERT_TRUE(dialog) << "no dialog; " << read_whole_file(dir.file("stderr"));
    send_close_request(screen.display.connection(), *dialog);
    auto status = keydesk.wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(exit_code(*status), 0);
    EXPECT_FALSE(window_seen);
    EXPECT_EQ(read_whole_file(dir.file("stderr")),
              "keydesk: local server: cannot bind to 127.3.6.9:3000: Address already in use\n"
              "keydesk: the server ended before sending its port\n");
}

// The desktop entry's StartupWMClass, read from the entry itself.
std::string startup_wm_class() {
    std::string entry = read_whole_file(std::string(VOK_SOURCE_DIR) + "/data/org.norvak.vok.desktop");
    std::smatch match;
    if (!std::regex_search(entry, match, std::regex("(^|\n)StartupWMClass=([^\n]*)"))) return {};
    return match[2].str();
}

// desktop_window_class checks the installed name; a keydesk started by another name (the test
// build's) keeps the entry's class, and its instance name stays the program's own.
TEST(KeydeskDesktop, TheWindowClassIsTheEntrysWhateverNameTheProgramWasStartedBy) {
    const std::string wanted = startup_wm_class();
    ASSERT_FALSE(wanted.empty());
    const std::string program = VOK_KEYDESK_E2E_PROGRAM;
    TempDir dir;
    VirtualDisplay display(1366, 768, dir.file("xvfb.log"));
    Child keydesk({program}, keydesk_environment(display.name(), dir.path()), dir.file("stdout"), dir.file("stderr"));
    std::optional<Window> window;
    wait_until(
        [&] {
            auto windows = windows_titled(display.connection(), "VOK");
            if (windows.size() == 1) window = windows[0];
            return window || !keydesk.running();
        },
        60s);
    ASSERT_TRUE(window) << read_whole_file(dir.file("stderr"));
    auto window_class = vok::test::window_class(display.connection(), *window);
    ASSERT_TRUE(window_class);
    EXPECT_EQ(window_class->class_name, wanted);
    EXPECT_EQ(window_class->instance, fs::path(program).filename().string());
    send_close_request(display.connection(), *window);
    auto status = keydesk.wait_for_exit(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0);
}

}  // namespace
