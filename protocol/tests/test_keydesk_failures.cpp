// keydesk where things go wrong, as a person in front of the window meets it: a key folder that
// cannot be written, a server stopped by SIGTERM, a web process that is killed, and a page that
// never paints. Each ends in something the person can read, never in a vanished or blank window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keydesk_x11.h"

namespace {

using namespace vok::test;
namespace fs = std::filesystem;

constexpr const char* HOST = "127.3.6.9";
constexpr int PORT = 3000;
// The web app's button colour (START, COPY, SIGN OUT) and the native message's heading colour.
constexpr std::uint32_t BUTTON_AMBER = 0xB45309;
constexpr std::uint32_t HEADING_WHITE = 0xFFFFFF;
// WebKitWebProcess as /proc/PID/stat names it (15 characters at most).
constexpr const char* WEB_PROCESS = "WebKitWebProces";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// keydesk on its own display with a private home folder, on its sign-up page with START shown.
// `wrap` goes in front of the program (a private mount namespace, for one case).
class KeydeskInTrouble : public ::testing::Test {
protected:
    void start(std::vector<std::string> wrap = {}) {
        fs::create_directories(home);
        wrap.push_back(std::string(VOK_BIN_DIR) + "/keydesk");
        keydesk.emplace(wrap, keydesk_environment(display.name(), home), out, err);
        ASSERT_TRUE(wait_until(
            [&] {
                for (Window w : windows_titled(x, "VOK"))
                    if (!window_is_dialog(x, w)) window = w;
                return window.has_value() || !keydesk->running();
            },
            60s));
        ASSERT_TRUE(window) << read_whole_file(err);
        g = window_geometry(x, *window);
        ASSERT_TRUE(wait_until([&] { return start_button().has_value(); }, 60s)) << "no START on screen";
    }

    std::vector<std::uint32_t> pixels() const { return window_pixels(x, *window, g); }

    // START: the sign-up page's one button, below the logo (half the view high).
    std::optional<ColourBand> start_button() const {
        std::vector<ColourBand> bands = colour_bands(pixels(), g.width, BUTTON_AMBER, 40);
        if (bands.empty() || bands.back().top <= g.height / 2 || bands.back().bottom - bands.back().top < 20)
            return std::nullopt;
        return bands.back();
    }

    void press_start() {
        // A press within the double-click time after the page appeared is not taken for START.
        std::this_thread::sleep_for(1s);
        auto button = start_button();
        ASSERT_TRUE(button);
        click_at(x, g.x + (button->left + button->right) / 2, g.y + (button->top + button->bottom) / 2);
    }

    // The native message: a heading in white on the page's ground, and no button anywhere.
    bool shows_native_message() const {
        std::vector<std::uint32_t> p = pixels();
        if (!colour_bands(p, g.width, BUTTON_AMBER, 20).empty()) return false;
        return std::count(p.begin(), p.end(), HEADING_WHITE) > 200;
    }

    // The message, still there after two seconds (not a frame between two pages).
    bool native_message_stays(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                if (!shows_native_message()) return false;
                std::this_thread::sleep_for(2s);
                return shows_native_message();
            },
            limit);
    }

    std::vector<pid_t> web_processes() const { return descendants_named(keydesk->pid(), WEB_PROCESS); }

    void close_and_expect_success() {
        send_close_request(x, *window);
        auto ended = keydesk->wait_for_exit(40s);
        ASSERT_TRUE(ended) << "keydesk did not end after the close request";
        EXPECT_EQ(exit_code(*ended), 0) << read_whole_file(err);
    }

    std::string shot(const std::string& name) const { return std::string(VOK_ARTIFACTS_DIR) + "/" + name; }

    TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string out = dir.path() + "/stdout";
    const std::string err = dir.path() + "/stderr";
    VirtualDisplay display{1366, 768, dir.path() + "/xvfb.log"};
    Display* x = display.connection();
    std::optional<Child> keydesk;
    std::optional<Window> window;
    Geometry g{};
};

// START with the key folder read-only: a dialog says why before keydesk ends, and nothing of the
// folder changes. Root writes through permission bits, so as root the folder is a read-only
// bind mount in a mount namespace of keydesk's own.
TEST_F(KeydeskInTrouble, StartWithTheKeyFolderReadOnlyShowsWhyBeforeItEnds) {
    const fs::path keys = fs::path(home) / ".vok";
    fs::create_directories(keys);
    std::vector<std::string> wrap;
    if (::geteuid() == 0) {
        wrap = {"unshare",
                "--mount",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                "sh",
                keys.string()};
    } else {
        fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ASSERT_NO_FATAL_FAILURE(start(wrap));
    press_start();

    std::optional<Window> dialog;
    ASSERT_TRUE(wait_until(
        [&] {
            for (Window w : windows_titled(x, "VOK"))
                if (window_is_dialog(x, w)) dialog = w;
            return dialog || !keydesk->running();
        },
        60s))
        << read_whole_file(err);
    ASSERT_TRUE(dialog) << "keydesk ended without a dialog: " << read_whole_file(err);
    EXPECT_NE(read_whole_file(err).find(".vok"), std::string::npos) << read_whole_file(err);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(keydesk->running()) << "keydesk ended before the dialog was dismissed";
    EXPECT_TRUE(screenshot(display.name(), shot("keydesk-dialog-key-folder-read-only.png")));

    send_close_request(x, *dialog);
    auto ended = keydesk->wait_for_exit(20s);
    ASSERT_TRUE(ended);
    EXPECT_NE(exit_code(*ended), 0);
    EXPECT_EQ(read_whole_file(out), "");
    fs::permissions(keys, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(keys));
}

// After SIGTERM the server is gone; the page load START makes then fails, and the window says so
// in the app's colours instead of showing the engine's error page.
TEST_F(KeydeskInTrouble, APageLoadAfterSigtermShowsANativeMessage) {
    ASSERT_NO_FATAL_FAILURE(start());
    ::kill(keydesk->pid(), SIGTERM);
    ASSERT_TRUE(wait_until([] { return !accepts_connections(HOST, PORT); }, 20s)) << "the server did not stop";
    press_start();
    // The key is made all the same (its body on standard output); the load two seconds later fails.
    EXPECT_TRUE(wait_until([&] { return read_whole_file(out).find("Responsed") != std::string::npos; }, 30s));
    EXPECT_TRUE(native_message_stays(30s)) << "no native message after the failed load";
    EXPECT_TRUE(screenshot(display.name(), shot("keydesk-server-stopped.png")));
    EXPECT_TRUE(keydesk->running());
    close_and_expect_success();
}

// A web process that ends is replaced and the page comes back; when the page's process ends
// again and the one loaded in its place does not paint either, a native message says what to try.
TEST_F(KeydeskInTrouble, AKilledWebProcessIsReplacedOnceThenANativeMessageShows) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<pid_t> first = web_processes();
    ASSERT_FALSE(first.empty()) << "no web process below keydesk";
    for (pid_t pid : first) ::kill(pid, SIGKILL);
    // The window keeps the last picture, so START counts once the new process has had the time
    // to paint it again.
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> now = web_processes();
            return !now.empty() && std::find(first.begin(), first.end(), now[0]) == first.end();
        },
        60s))
        << "no new web process after the first was killed";
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(wait_until([&] { return start_button().has_value(); }, 30s))
        << "the page did not come back after its web process was killed";
    EXPECT_TRUE(screenshot(display.name(), shot("keydesk-web-process-replaced.png")));

    // Now the page's web process is killed, and the one that replaces it never paints (stopped as
    // soon as it is there). A web process killed in its first milliseconds, before it has told
    // WebKit its PID, makes WebKit itself end the program, so the replacement is stopped, not killed.
    for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
    std::set<pid_t> stopped(first.begin(), first.end());
    for (pid_t pid : web_processes()) stopped.insert(pid);  // the one just killed, if still listed
    std::set<pid_t> replacements;
    bool message = false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!message && std::chrono::steady_clock::now() < give_up && keydesk->running()) {
        for (pid_t pid : web_processes())
            if (stopped.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                replacements.insert(pid);
            }
        std::this_thread::sleep_for(5ms);
        message = shows_native_message();
    }
    for (pid_t pid : replacements) ::kill(pid, SIGCONT);
    ASSERT_TRUE(keydesk->running()) << "keydesk ended: " << read_whole_file(err);
    ASSERT_TRUE(message) << "no native message while web processes kept ending";
    EXPECT_TRUE(native_message_stays(10s));
    EXPECT_TRUE(screenshot(display.name(), shot("keydesk-page-not-shown.png")));
    close_and_expect_success();
}

// A page that never paints (its web process stopped before its first frame, every time): after
// the time limit keydesk tries once more with a fresh web process, then shows the message.
TEST_F(KeydeskInTrouble, APageThatNeverPaintsIsTriedOnceMoreThenANativeMessageShows) {
    fs::create_directories(home);
    keydesk.emplace(std::vector<std::string>{std::string(VOK_BIN_DIR) + "/keydesk"},
                    keydesk_environment(display.name(), home), out, err);
    std::set<pid_t> stopped;
    bool message = false;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!message && std::chrono::steady_clock::now() < give_up && keydesk->running()) {
        for (pid_t pid : web_processes())
            if (stopped.insert(pid).second) ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(5ms);
        if (!window)
            for (Window w : windows_titled(x, "VOK"))
                if (!window_is_dialog(x, w)) window = w;
        if (window) {
            g = window_geometry(x, *window);
            message = shows_native_message();
        }
    }
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    ASSERT_TRUE(window) << read_whole_file(err);
    ASSERT_TRUE(message) << "no native message for a page that never painted";
    EXPECT_GE(stopped.size(), 2u) << "no second try with a fresh web process";
    EXPECT_TRUE(screenshot(display.name(), shot("keydesk-page-never-painted.png")));
    close_and_expect_success();
}

}  // namespace
