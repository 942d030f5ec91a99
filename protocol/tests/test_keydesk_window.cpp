// keydesk as a real process on a virtual X display: the server it starts, the window it shows,
// the page in it as a mouse and keyboard user meets it, how it ends on a close request, and how
// it fails without a display or without its port.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "keydesk_x11.h"

namespace {

using namespace vok::test;
namespace fs = std::filesystem;

constexpr const char* HOST = "127.3.6.9";
constexpr int PORT = 3000;

std::string keydesk_program() { return std::string(VOK_BIN_DIR) + "/keydesk"; }

// The same program built with its icon at VOK_KEYDESK_E2E_ICON, so the icon cases can be set up.
std::string keydesk_e2e_program() { return VOK_KEYDESK_E2E_PROGRAM; }

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// One keydesk run on its own display, with a private home folder and captured output.
struct KeydeskRun {
    KeydeskRun(int width, int height, const std::string& program, std::vector<std::string> extra_arguments = {})
        : display(width, height, dir.path() + "/xvfb.log") {
        fs::create_directories(home());
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
        keydesk.emplace(argv, keydesk_environment(display.name(), home()), out(), err());
    }

    std::string home() const { return dir.path() + "/home"; }
    std::string out() const { return dir.path() + "/stdout"; }
    std::string err() const { return dir.path() + "/stderr"; }

    // The one window titled "VOK", once it is on screen.
    std::optional<Window> wait_for_window() {
        std::optional<Window> found;
        wait_until(
            [&] {
                auto windows = windows_titled(display.connection(), "VOK");
                if (windows.size() == 1) found = windows[0];
                return found || !keydesk->running();
            },
            60s);
        return found;
    }

    TempDir dir;
    VirtualDisplay display;
    std::optional<Child> keydesk;
};

struct ScreenCase {
    int screen_width, screen_height;
    std::vector<std::string> arguments;
    int width, height;  // requested from monitor 0: width / 4 by (height / 4) * 3
};

void PrintTo(const ScreenCase& c, std::ostream* out) {
    *out << c.screen_width << "x" << c.screen_height << " screen, " << c.arguments.size() << " extra arguments";
}

class KeydeskOnScreen : public ::testing::TestWithParam<ScreenCase> {};

// Without a window manager the window lands exactly where GTK centres it, at the size it asked
// for, so the geometry on screen is the program's own request.
TEST_P(KeydeskOnScreen, ServesShowsOneCentredWindowAndExitsZeroOnCloseRequest) {
    const ScreenCase& c = GetParam();
    KeydeskRun run(c.screen_width, c.screen_height, keydesk_program(), c.arguments);
    auto window = run.wait_for_window();
    ASSERT_TRUE(window) << read_whole_file(run.err());

    EXPECT_EQ(http_get_status(HOST, PORT, "/"), 200);

    Geometry g = window_geometry(run.display.connection(), *window);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    EXPECT_EQ(g.x, (c.screen_width - c.width) / 2);
    EXPECT_EQ(g.y, (c.screen_height - c.height) / 2);

    // Let the page render before the picture is taken.
    std::this_thread::sleep_for(2s);
    std::string shot = std::string(VOK_ARTIFACTS_DIR) + "/keydesk-window-" + std::to_string(c.screen_width) + "x" +
                       std::to_string(c.screen_height) + ".png";
    EXPECT_TRUE(screenshot(run.display.name(), shot));

    send_close_request(run.display.connection(), *window);
    // A graceful stop may wait out the page's idle keep-alive connection (5 s), never 30 s.
    auto status = run.keydesk->wait_for_exit(40s);
    ASSERT_TRUE(status) << "keydesk did not end after the close request";
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(run.err());
    EXPECT_EQ(read_whole_file(run.out()), "");
    // The port is free again once keydesk and the web engine's helper processes are gone.
    EXPECT_TRUE(wait_until([] { return !accepts_connections(HOST, PORT); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Screens, KeydeskOnScreen,
                         ::testing::Values(ScreenCase{1920, 1080, {}, 480, 810},
                                           // Arguments, GTK's own options among them, are not looked at: with "--help"
                                           // or "--display" read, no window would come up on this display.
                                           ScreenCase{1366, 768, {"--help", "--display=:9999", "extra"}, 341, 576},
                                           ScreenCase{2560, 1440, {"--gtk-debug=all", "--sync"}, 640, 1080}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.screen_width) + "x" +
                                    std::to_string(param_info.param.screen_height);
                         });

// The web app's button colour (the fill of START, COPY and SIGN OUT) and the keyboard focus ring.
constexpr std::uint32_t BUTTON_AMBER = 0xB45309;
constexpr std::uint32_t FOCUS_RING_WHITE = 0xFFFFFF;
// The buttons' border, drawn around the fill that the bands find.
constexpr int BUTTON_BORDER = 4;

// Home-page buttons span the view less its padding; START on the sign-up page is far narrower.
bool is_wide(const ColourBand& b, const Geometry& g) { return b.right - b.left > g.width / 2; }

// The page as a mouse user meets it in the window keydesk opens on a 1366 x 768 monitor
// (341 x 576): the window, its pixels, wheel steps and clicks.
struct PageInWindow {
    PageInWindow(KeydeskRun& keydesk, Window shown)
        : run(keydesk), window(shown), g(window_geometry(keydesk.display.connection(), shown)) {}

    std::vector<std::uint32_t> pixels() const { return window_pixels(run.display.connection(), window, g); }

    // The buttons on screen, top to bottom: bands of rows with at least `min_width` amber pixels.
    std::vector<ColourBand> buttons(int min_width = 20) const {
        return colour_bands(pixels(), g.width, BUTTON_AMBER, min_width);
    }

    // A button is wholly in view when its border and a row of the page beyond it are on screen.
    bool wholly_in_view(const ColourBand& b) const {
        return b.top > BUTTON_BORDER && b.bottom < g.height - 1 - BUTTON_BORDER;
    }

    // Wheel steps over the middle of the page until `pick` finds its button wholly in view. No
    // scrolling by any other means: the wheel is how a mouse user moves the page. Nothing when
    // the wheel stops moving the page first.
    using Pick = std::function<std::optional<ColourBand>(const std::vector<ColourBand>&)>;
    std::optional<ColourBand> reach(const Pick& pick) {
        std::vector<std::uint32_t> before = pixels();
        for (int step = 0; step < 40; ++step) {
            std::optional<ColourBand> found = pick(buttons());
            if (found && wholly_in_view(*found)) return found;
            wheel_down_at(run.display.connection(), g.x + g.width / 2, g.y + g.height / 2);
            // On a loaded machine the web process may take well over a frame to scroll and
            // repaint: the page has stopped moving only when no change comes for seconds.
            std::vector<std::uint32_t> after;
            const auto give_up = std::chrono::steady_clock::now() + 3s;
            do {
                std::this_thread::sleep_for(100ms);
                after = pixels();
            } while (after == before && std::chrono::steady_clock::now() < give_up);
            if (after == before) return std::nullopt;
            // A smooth scroll is over once two reads in a row agree.
            for (int settle = 0; settle < 20; ++settle) {
                std::this_thread::sleep_for(150ms);
                std::vector<std::uint32_t> again = pixels();
                if (again == after) break;
                after = std::move(again);
            }
            before = std::move(after);
        }
        return std::nullopt;
    }

    void click_centre(const ColourBand& b) const {
        click_at(run.display.connection(), g.x + (b.left + b.right) / 2, g.y + (b.top + b.bottom) / 2);
    }

    // White pixels in the rows just above a button's border, where the focus ring is drawn.
    int ring_pixels_above(const ColourBand& b) const {
        std::vector<std::uint32_t> p = pixels();
        int count = 0;
        for (int y = std::max(0, b.top - BUTTON_BORDER - 10); y < b.top - BUTTON_BORDER; ++y)
            for (int x = b.left; x <= b.right; ++x)
                if (p[static_cast<std::size_t>(y) * static_cast<std::size_t>(g.width) + static_cast<std::size_t>(x)] ==
                    FOCUS_RING_WHITE)
                    ++count;
        return count;
    }

    std::string shot(const std::string& name) const { return std::string(VOK_ARTIFACTS_DIR) + "/" + name; }

    // The sign-up page's START: its one button, below the logo (whose artwork may share the
    // button colour), so the lowest band, and a narrow one.
    std::optional<ColourBand> start_button(const std::vector<ColourBand>& bands) const {
        if (bands.empty() || is_wide(bands.back(), g) || bands.back().top < g.height / 3) return std::nullopt;
        return bands.back();
    }
    // The home page's wide buttons: COPY is number 0, SIGN OUT number 1.
    std::optional<ColourBand> wide_button(const std::vector<ColourBand>& bands, std::size_t n) const {
        std::vector<ColourBand> wide;
        std::copy_if(bands.begin(), bands.end(), std::back_inserter(wide),
                     [&](const ColourBand& b) { return is_wide(b, g); });
        if (wide.size() <= n) return std::nullopt;
        return wide[n];
    }
    bool shows_sign_up() const {
        std::vector<ColourBand> bands = buttons();
        return start_button(bands).has_value() &&
               std::none_of(bands.begin(), bands.end(), [&](const ColourBand& b) { return is_wide(b, g); });
    }

    KeydeskRun& run;
    Window window;
    Geometry g;
};

// On a 1366 x 768 monitor the home page is taller than the window: SIGN OUT lies below it. Each
// control is reached by wheel steps (button 5) alone and then clicked at its centre, which lies
// on the control's own fill, and the click does what the control does. On the way, Tab shows
// the focus ring around START.
TEST(KeydeskPage, EveryControlIsReachedByWheelAndClickedOnA1366x768Monitor) {
    KeydeskRun run(1366, 768, keydesk_program());
    auto window = run.wait_for_window();
    ASSERT_TRUE(window) << read_whole_file(run.err());
    PageInWindow page(run, *window);
    ASSERT_EQ(page.g.width, 341);
    ASSERT_EQ(page.g.height, 576);
    Display* x = run.display.connection();

    // The sign-up page: START is its one button, below the logo (whose artwork may share the
    // button colour), so the lowest band.
    const auto start_of = [&](const std::vector<ColourBand>& bands) { return page.start_button(bands); };
    ASSERT_TRUE(wait_until([&] { return start_of(page.buttons()).has_value(); }, 60s)) << "no sign-up page";
    std::this_thread::sleep_for(1s);
    std::optional<ColourBand> start = page.reach(start_of);
    ASSERT_TRUE(start) << "START cannot be reached by the wheel";

    // Keyboard focus: a click on the page's empty top corner, then Tab, puts the ring on START.
    EXPECT_EQ(page.ring_pixels_above(*start), 0);
    click_at(x, page.g.x + 4, page.g.y + 4);
    std::this_thread::sleep_for(300ms);
    press_key(x, XK_Tab);
    EXPECT_TRUE(wait_until([&] { return page.ring_pixels_above(*start) > (start->right - start->left); }, 5s))
        << "no focus ring above START";
    EXPECT_TRUE(screenshot(run.display.name(), page.shot("keydesk-focus-start-1366x768.png")));

    page.click_centre(*start);
    EXPECT_TRUE(wait_until([&] { return read_whole_file(run.out()).find("Responsed\n") != std::string::npos; }, 30s))
        << "START made no key: " << read_whole_file(run.err());
    const std::string out = read_whole_file(run.out());
    const std::string body = out.substr(0, out.find('\n'));
    ASSERT_EQ(body.size(), 216u) << out;

    // The home page, 2 s after START: COPY is the first wide button, SIGN OUT the second.
    ASSERT_TRUE(wait_until(
        [&] {
            auto bands = page.buttons(page.g.width / 2);
            return !bands.empty() && !start_of(page.buttons()).has_value();
        },
        30s))
        << "the home page did not come up";
    std::this_thread::sleep_for(1s);
    const auto nth_wide = [&](std::size_t n) {
        return [&, n](const std::vector<ColourBand>& bands) { return page.wide_button(bands, n); };
    };
    std::optional<ColourBand> copy = page.reach(nth_wide(0));
    ASSERT_TRUE(copy) << "COPY cannot be reached by the wheel";
    page.click_centre(*copy);
    std::string clipboard;
    EXPECT_TRUE(wait_until(
        [&] {
            Child xclip({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", run.display.name()}},
                        run.dir.path() + "/clipboard", "/dev/null");
            xclip.wait_for_exit(10s);
            clipboard = read_whole_file(run.dir.path() + "/clipboard");
            return clipboard == body;
        },
        10s))
        << "clipboard holds \"" << clipboard << "\"";
    // A mouse click leaves no ring.
    EXPECT_EQ(page.ring_pixels_above(*copy), 0);

    // SIGN OUT, the second wide button; in this window COPY stays on screen above it.
    std::optional<ColourBand> sign_out = page.reach(nth_wide(1));
    EXPECT_TRUE(screenshot(run.display.name(), page.shot("keydesk-reach-1366x768-home.png")));
    ASSERT_TRUE(sign_out) << "SIGN OUT cannot be reached by the wheel";
    page.click_centre(*sign_out);
    // SIGN OUT forgets the key: "/" loads afresh and sends the user to the sign-up page.
    EXPECT_TRUE(wait_until([&] { return page.shows_sign_up(); }, 30s))
        << "SIGN OUT did not lead back to the sign-up page";
    EXPECT_TRUE(fs::exists(run.home() + "/.vok/user_public.pem"));
    EXPECT_TRUE(fs::exists(run.home() + "/.vok/user_private.pem"));

    send_close_request(x, *window);
    auto status = run.keydesk->wait_for_exit(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(run.err());
}

// A key file's bytes and its modification time, to the nanosecond.
struct FileState {
    std::string bytes;
    std::int64_t mtime_ns = -1;
    bool operator==(const FileState&) const = default;
};

FileState file_state(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {read_whole_file(path), static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                       static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// In the window of a 1366 x 768 monitor START comes up, after SIGN OUT, where SIGN OUT was: the
// second click of a double-click on SIGN OUT lands on START, and must not replace the key pair.
TEST(KeydeskPage, ADoubleClickOnSignOutLeavesTheKeyPairAsItWas) {
    KeydeskRun run(1366, 768, keydesk_program());
    auto window = run.wait_for_window();
    ASSERT_TRUE(window) << read_whole_file(run.err());
    PageInWindow page(run, *window);
    Display* x = run.display.connection();

    ASSERT_TRUE(wait_until([&] { return page.start_button(page.buttons()).has_value(); }, 60s)) << "no sign-up page";
    std::this_thread::sleep_for(1s);
    std::optional<ColourBand> start = page.reach([&](const auto& bands) { return page.start_button(bands); });
    ASSERT_TRUE(start);
    page.click_centre(*start);
    ASSERT_TRUE(wait_until([&] { return read_whole_file(run.out()).find("Responsed\n") != std::string::npos; }, 30s))
        << "START made no key: " << read_whole_file(run.err());
    const std::string output = read_whole_file(run.out());
    ASSERT_TRUE(wait_until([&] { return page.wide_button(page.buttons(), 0).has_value(); }, 30s))
        << "the home page did not come up";
    std::this_thread::sleep_for(1s);
    std::optional<ColourBand> sign_out = page.reach([&](const auto& bands) { return page.wide_button(bands, 1); });
    ASSERT_TRUE(sign_out) << "SIGN OUT cannot be reached by the wheel";

    const std::string private_key = run.home() + "/.vok/user_private.pem";
    const std::string public_key = run.home() + "/.vok/user_public.pem";
    const FileState private_before = file_state(private_key), public_before = file_state(public_key);
    ASSERT_FALSE(private_before.bytes.empty());

    // First click: SIGN OUT. Second click, at the same spot, as soon as the sign-up page is there.
    const int click_x = (sign_out->left + sign_out->right) / 2, click_y = (sign_out->top + sign_out->bottom) / 2;
    const auto first = std::chrono::steady_clock::now();
    page.click_centre(*sign_out);
    std::optional<ColourBand> start_after;
    auto end = first + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (page.shows_sign_up()) {
            start_after = page.start_button(page.buttons());
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(start_after) << "SIGN OUT did not lead to the sign-up page";
    click_here(x);
    const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    ASSERT_TRUE(click_x >= start_after->left && click_x <= start_after->right && click_y >= start_after->top &&
                click_y <= start_after->bottom)
        << "START is not where SIGN OUT was, so the second click missed it";

    // Past the 2 s after which a START press loads "/" again.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(read_whole_file(run.out()), output) << "clicks " << apart.count() << " ms apart made a new key";
    EXPECT_TRUE(file_state(private_key) == private_before);
    EXPECT_TRUE(file_state(public_key) == public_before);
    EXPECT_TRUE(page.shows_sign_up());
    EXPECT_TRUE(screenshot(run.display.name(), page.shot("keydesk-double-click-sign-out.png")));

    // START still answers a click of its own.
    page.click_centre(*start_after);
    EXPECT_TRUE(wait_until([&] { return read_whole_file(run.out()).size() > output.size(); }, 30s));

    send_close_request(x, *window);
    auto status = run.keydesk->wait_for_exit(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(run.err());
}

// From the moment the window is on screen until START shows, the view is never an empty light
// box: what it shows before the page has painted is the page's own dark colour.
TEST(KeydeskPage, TheWindowIsNeverALightBoxBeforeThePagePaints) {
    KeydeskRun run(1366, 768, keydesk_program());
    Display* x = run.display.connection();
    std::optional<Window> window;
    int samples = 0, light_samples = 0, dark_samples = 0;
    std::uint32_t light_colour = 0;
    bool start_shown = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!start_shown && std::chrono::steady_clock::now() < end && run.keydesk->running()) {
        if (!window) {
            auto windows = windows_titled(x, "VOK");
            if (windows.size() == 1) window = windows[0];
            continue;
        }
        PageInWindow page(run, *window);
        std::vector<std::uint32_t> pixels = page.pixels();
        if (pixels.empty()) continue;
        ++samples;
        std::size_t light = std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) {
            return ((p >> 16) & 0xFF) >= 0xD0 && ((p >> 8) & 0xFF) >= 0xD0 && (p & 0xFF) >= 0xD0;
        });
        std::size_t dark = std::count(pixels.begin(), pixels.end(), 0x111827u);
        if (light * 2 > pixels.size()) {
            ++light_samples;
            light_colour = pixels[pixels.size() / 2];
        }
        if (dark * 2 > pixels.size()) ++dark_samples;
        start_shown = page.start_button(page.buttons()).has_value();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(start_shown) << read_whole_file(run.err());
    EXPECT_EQ(light_samples, 0) << light_samples << " of " << samples << " samples were mostly light, such as #"
                                << std::hex << light_colour;
    EXPECT_GT(dark_samples, 0);
}

// The windows titled "VOK" on `display` that are dialogs and that are not.
struct TitledWindows {
    std::vector<Window> dialogs, others;
};
TitledWindows vok_windows(Display* display) {
    TitledWindows found;
    for (Window w : windows_titled(display, "VOK"))
        (window_is_dialog(display, w) ? found.dialogs : found.others).push_back(w);
    return found;
}

// Started from a menu nobody reads standard error: the reason comes up in a dialog, and keydesk
// ends as before once it is dismissed (here by the window manager's close request).
TEST(Keydesk, ShowsWhyInADialogAndEndsWithoutAWindowWhenItsAddressIsTaken) {
    ListeningSocket taken(HOST, PORT);
    ASSERT_TRUE(taken.ok()) << "cannot bind " << HOST << ":" << PORT << " for the test";
    TempDir dir;
    VirtualDisplay display(1920, 1080, dir.path() + "/xvfb.log");
    Child keydesk({keydesk_program()}, keydesk_environment(display.name(), dir.path()), dir.path() + "/stdout",
                  dir.path() + "/stderr");

    bool main_window_seen = false;
    std::optional<Window> dialog;
    wait_until(
        [&] {
            TitledWindows seen = vok_windows(display.connection());
            if (!seen.others.empty()) main_window_seen = true;
            if (!seen.dialogs.empty()) dialog = seen.dialogs[0];
            return dialog || !keydesk.running();
        },
        60s);
    ASSERT_TRUE(dialog) << "no dialog; " << read_whole_file(dir.path() + "/stderr");
    // The diagnostic is on standard error already, and keydesk waits for the person.
    EXPECT_NE(read_whole_file(dir.path() + "/stderr").find("in use"), std::string::npos)
        << read_whole_file(dir.path() + "/stderr");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(keydesk.running());
    EXPECT_TRUE(screenshot(display.name(), std::string(VOK_ARTIFACTS_DIR) + "/keydesk-dialog-address-taken.png"));

    send_close_request(display.connection(), *dialog);
    auto status = keydesk.wait_for_exit(20s);
    ASSERT_TRUE(status) << "keydesk kept running after its dialog was dismissed";
    EXPECT_NE(exit_code(*status), 0);
    EXPECT_FALSE(main_window_seen);
}

// With the port taken, any attempt to start the server would leave a bind error on standard
// error; without a display the program must end before it gets that far.
TEST(Keydesk, EndsInGtkStartWithoutADisplayAndNeverBinds) {
    ListeningSocket taken(HOST, PORT);
    ASSERT_TRUE(taken.ok());
    TempDir dir;
    auto environment = keydesk_environment("", dir.path());
    environment["DISPLAY"] = std::nullopt;
    Child keydesk({keydesk_program()}, environment, dir.path() + "/stdout", dir.path() + "/stderr");
    auto status = keydesk.wait_for_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(exit_code(*status), 0);
    std::string diagnostics = read_whole_file(dir.path() + "/stderr");
    EXPECT_NE(diagnostics.find("GTK"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find("in use"), std::string::npos) << diagnostics;
}

// The close handler waits for the graceful stop, which lets a request in progress finish.
TEST(Keydesk, CloseRequestWaitsForARequestInProgress) {
    KeydeskRun run(1920, 1080, keydesk_program());
    auto window = run.wait_for_window();
    ASSERT_TRUE(window) << read_whole_file(run.err());
    ASSERT_TRUE(wait_until([] { return http_get_status(HOST, PORT, "/") == 200; }, 10s));

    Connection request(HOST, PORT);
    ASSERT_TRUE(request.ok());
    ASSERT_TRUE(request.send_text("GET /index.html HTTP/1.1\r\nHost: 127.3.6.9\r\n"));
    std::this_thread::sleep_for(200ms);
    send_close_request(run.display.connection(), *window);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(run.keydesk->running()) << "keydesk ended with a request still open";

    ASSERT_TRUE(request.send_text("\r\n"));
    EXPECT_EQ(request.read_status(), 200);
    auto status = run.keydesk->wait_for_exit(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(run.err());
}

// SIGINT stops the server at once, but keydesk itself goes on until the window is closed.
TEST(Keydesk, InterruptStopsTheServerButKeepsTheWindow) {
    KeydeskRun run(1920, 1080, keydesk_program());
    auto window = run.wait_for_window();
    ASSERT_TRUE(window) << read_whole_file(run.err());
    ASSERT_TRUE(wait_until([] { return http_get_status(HOST, PORT, "/") == 200; }, 10s));

    ::kill(run.keydesk->pid(), SIGINT);
    EXPECT_TRUE(wait_until([] { return !accepts_connections(HOST, PORT); }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(run.keydesk->running());
    EXPECT_EQ(windows_titled(run.display.connection(), "VOK").size(), 1u);

    send_close_request(run.display.connection(), *window);
    auto status = run.keydesk->wait_for_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(run.err());
}

// The icon cases run the test build, whose icon path lies in the build folder. A loadable icon
// is the one the package installs (a 512-pixel SVG).
enum class IconFile { Missing, Shipped, Broken };

struct IconCase {
    const char* name;
    IconFile file;
};

void PrintTo(const IconCase& c, std::ostream* out) { *out << "icon " << c.name; }

class KeydeskIcon : public ::testing::TestWithParam<IconCase> {};

TEST_P(KeydeskIcon, IconIsSetOnlyWhenTheFileIsThereAndABrokenFileEndsTheProgram) {
    const IconCase& c = GetParam();
    fs::path icon = VOK_KEYDESK_E2E_ICON;
    fs::create_directories(icon.parent_path());
    fs::remove(icon);
    if (c.file == IconFile::Shipped)
        fs::copy_file(std::string(VOK_SOURCE_DIR) + "/gui/public/vok.svg", icon);
    else if (c.file == IconFile::Broken)
        std::ofstream(icon, std::ios::binary) << "not an image\n";

    KeydeskRun run(1920, 1080, keydesk_e2e_program());
    if (c.file == IconFile::Broken) {
        std::optional<Window> dialog;
        bool main_window_seen = false;
        wait_until(
            [&] {
                TitledWindows seen = vok_windows(run.display.connection());
                if (!seen.others.empty()) main_window_seen = true;
                if (!seen.dialogs.empty()) dialog = seen.dialogs[0];
                return dialog || !run.keydesk->running();
            },
            60s);
        ASSERT_TRUE(dialog) << read_whole_file(run.err());
        EXPECT_NE(read_whole_file(run.err()).find("icon"), std::string::npos) << read_whole_file(run.err());
        send_close_request(run.display.connection(), *dialog);
        auto status = run.keydesk->wait_for_exit(30s);
        ASSERT_TRUE(status);
        EXPECT_NE(exit_code(*status), 0);
        EXPECT_FALSE(main_window_seen);
    } else {
        auto window = run.wait_for_window();
        ASSERT_TRUE(window) << read_whole_file(run.err());
        auto sizes = window_icon_sizes(run.display.connection(), *window);
        if (c.file == IconFile::Shipped) {
            // The shipped icon reaches X11 whole, at the largest size GTK passes on.
            EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(256, 256)), sizes.end());
            for (auto [width, height] : sizes) EXPECT_LE(std::max(width, height), 256);
        } else {
            EXPECT_TRUE(sizes.empty());
        }
        send_close_request(run.display.connection(), *window);
        auto status = run.keydesk->wait_for_exit(40s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exit_code(*status), 0);
        // A missing icon is not worth a message.
        EXPECT_EQ(read_whole_file(run.err()).find("icon"), std::string::npos) << read_whole_file(run.err());
    }
    fs::remove(icon);
}

INSTANTIATE_TEST_SUITE_P(Icons, KeydeskIcon,
                         ::testing::Values(IconCase{"Missing", IconFile::Missing},
                                           IconCase{"Shipped", IconFile::Shipped},
                                           IconCase{"Broken", IconFile::Broken}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
