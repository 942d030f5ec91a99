// keydesk as a Wayland client of weston: with the headless backend, the window appears under the
// app id of its desktop entry and the page renders (a capture through weston's screenshooter);
// with weston nested in Xvfb, where the X server's input reaches weston's clients, START makes
// the key, COPY puts only its text on the Wayland clipboard, and closing the window through its
// title bar ends keydesk with status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keydesk_x11.h"

namespace {

using namespace vok::test;
namespace fs = std::filesystem;

constexpr std::uint32_t BUTTON_AMBER = 0xB45309;
constexpr std::uint32_t PAGE_DARK = 0x111827;
constexpr const char* SOCKET = "wayland-vok";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A picture as 0xRRGGBB pixels, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
};

// A PNG read through ImageMagick's binary PPM.
std::optional<Picture> read_png(const std::string& png, const std::string& scratch) {
    Child convert({"convert", png, "ppm:" + scratch}, {}, "/dev/null", "/dev/null");
    auto status = convert.wait_for_exit(60s);
    if (!status || exit_code(*status) != 0) return std::nullopt;
    std::string data = read_whole_file(scratch);
    Picture picture;
    int max_value = 0, consumed = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &max_value, &consumed) != 3 ||
        max_value != 255)
        return std::nullopt;
    std::size_t at = static_cast<std::size_t>(consumed) + 1;
    std::size_t count = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    if (data.size() < at + count * 3) return std::nullopt;
    picture.pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + i * 3);
        picture.pixels.push_back((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]});
    }
    return picture;
}

// The page's rectangle: the rows and columns where its dark background lies. The home page's
// wide buttons leave only the page's padding dark in their rows (16 px on either side).
std::optional<Geometry> page_area(const Picture& picture) {
    std::vector<ColourBand> dark = colour_bands(picture.pixels, picture.width, PAGE_DARK, 24);
    if (dark.empty()) return std::nullopt;
    auto tallest = std::max_element(dark.begin(), dark.end(), [](const ColourBand& a, const ColourBand& b) {
        return a.bottom - a.top < b.bottom - b.top;
    });
    return Geometry{tallest->left, tallest->top, tallest->right - tallest->left + 1,
                    tallest->bottom - tallest->top + 1};
}

// The amber bands inside the page, in picture coordinates.
std::vector<ColourBand> buttons_in(const Picture& picture, const Geometry& page, int min_per_row) {
    std::vector<std::uint32_t> cut;
    cut.reserve(static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height));
    for (int y = page.y; y < page.y + page.height; ++y)
        for (int x = page.x; x < page.x + page.width; ++x)
            cut.push_back(picture.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                         static_cast<std::size_t>(x)]);
    std::vector<ColourBand> bands = colour_bands(cut, page.width, BUTTON_AMBER, min_per_row);
    for (ColourBand& b : bands) {
        b.top += page.y;
        b.bottom += page.y;
        b.left += page.x;
        b.right += page.x;
    }
    return bands;
}

// START: the lowest amber band in the lower half of the page, narrower than half of it.
std::optional<ColourBand> start_button(const Picture& picture) {
    std::optional<Geometry> page = page_area(picture);
    if (!page) return std::nullopt;
    std::vector<ColourBand> bands = buttons_in(picture, *page, 20);
    if (bands.empty()) return std::nullopt;
    const ColourBand& last = bands.back();
    if (last.top < page->y + page->height / 2 || last.right - last.left > page->width / 2) return std::nullopt;
    return last;
}

// The value of the last set_app_id request keydesk's connection sent, from WAYLAND_DEBUG output.
// libwayland names an object "interface@id" up to 1.21 and "interface#id" from 1.22 on.
std::optional<std::string> last_app_id(const std::string& debug_output) {
    static const std::regex APP_ID_REQUEST(R"re(-> xdg_toplevel[@#]\d+\.set_app_id\("([^"]*)"\))re");
    std::optional<std::string> last;
    for (auto it = std::sregex_iterator(debug_output.begin(), debug_output.end(), APP_ID_REQUEST);
         it != std::sregex_iterator(); ++it)
        last = (*it)[1].str();
    return last;
}

// Every set_app_id request keydesk's connection sent, in order, and whether the first one came
// before the first commit of a surface after the toplevel was made: the compositor matches the
// window to its desktop entry by the app id it has when the surface is first committed.
struct AppIdRequests {
    std::vector<std::string> values;
    bool first_before_first_commit = false;
};
AppIdRequests app_id_requests(const std::string& debug_output) {
    static const std::regex APP_ID_REQUEST(R"re(-> xdg_toplevel[@#]\d+\.set_app_id\("([^"]*)"\))re");
    static const std::regex COMMIT(R"re(-> wl_surface[@#]\d+\.commit\(\))re");
    AppIdRequests requests;
    std::size_t first_app_id = std::string::npos;
    for (auto it = std::sregex_iterator(debug_output.begin(), debug_output.end(), APP_ID_REQUEST);
         it != std::sregex_iterator(); ++it) {
        if (requests.values.empty()) first_app_id = static_cast<std::size_t>(it->position());
        requests.values.push_back((*it)[1].str());
    }
    const std::size_t toplevel = debug_output.find(".get_toplevel(");
    if (toplevel == std::string::npos || first_app_id == std::string::npos) return requests;
    std::smatch commit;
    const std::string after = debug_output.substr(toplevel);
    if (std::regex_search(after, commit, COMMIT))
        requests.first_before_first_commit = first_app_id < toplevel + static_cast<std::size_t>(commit.position());
    return requests;
}

// weston on a runtime folder of its own, and keydesk as its client.
struct WestonRun {
    explicit WestonRun(std::vector<std::string> backend_arguments,
                       std::map<std::string, std::optional<std::string>> env)
        : runtime(dir.path() + "/runtime"), home(dir.path() + "/home") {
        fs::create_directories(home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> argv{"weston",        "--socket=" + std::string(SOCKET),
                                      "--width=1366",  "--height=768",
                                      "--idle-time=0", "--use-pixman"};
        argv.insert(argv.end(), backend_arguments.begin(), backend_arguments.end());
        env["XDG_RUNTIME_DIR"] = runtime;
        env["WAYLAND_DISPLAY"] = std::nullopt;
        weston.emplace(argv, env, dir.path() + "/weston.out", dir.path() + "/weston.log");
        ready = wait_until([&] { return fs::exists(runtime + "/" + SOCKET) || !weston->running(); }, 30s) &&
                weston->running();
    }

    void start_keydesk() {
        keydesk.emplace(std::vector<std::string>{std::string(VOK_BIN_DIR) + "/keydesk"},
                        std::map<std::string, std::optional<std::string>>{
                            {"WAYLAND_DISPLAY", std::string(SOCKET)},
                            {"XDG_RUNTIME_DIR", runtime},
                            {"GDK_BACKEND", "wayland"},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DEBUG", "1"},
                            {"HOME", home},
                            {"XDG_DATA_HOME", std::nullopt},
                            {"XDG_CACHE_HOME", std::nullopt},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"NO_AT_BRIDGE", "1"},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                        },
                        out(), err());
    }

    std::string out() const { return dir.path() + "/keydesk.out"; }
    std::string err() const { return dir.path() + "/keydesk.err"; }

    TempDir dir;
    std::string runtime, home;
    std::optional<Child> weston;
    std::optional<Child> keydesk;
    bool ready = false;
};

// The app id, the window, the page: with the headless backend nothing but the compositor is
// there, and the capture is weston's own (its screenshooter, allowed with --debug).
TEST(KeydeskOnWayland, HeadlessWestonShowsTheWindowUnderTheAppIdOfTheDesktopEntryWithThePage) {
    WestonRun run({"--backend=headless-backend.so", "--debug"}, {{"DISPLAY", std::nullopt}});
    ASSERT_TRUE(run.ready) << read_whole_file(run.dir.path() + "/weston.log");
    run.start_keydesk();

    // The window appears: its toplevel is made and configured, and its surface gets a buffer
    // (object names as in last_app_id).
    ASSERT_TRUE(wait_until(
        [&] {
            static const std::regex SURFACE(R"re(xdg_surface[@#]\d+)re");
            static const std::regex ATTACHED(R"re(\.attach\(wl_buffer[@#]\d+)re");
            std::string debug = read_whole_file(run.err());
            return (std::regex_search(debug, SURFACE) && debug.find("ack_configure") != std::string::npos &&
                    std::regex_search(debug, ATTACHED)) ||
                   !run.keydesk->running();
        },
        60s));
    ASSERT_TRUE(run.keydesk->running()) << read_whole_file(run.err()).substr(0, 4000);
    EXPECT_EQ(last_app_id(read_whole_file(run.err())), "org.norvak.vok");
    // The entry's id from the first commit on, never the program name first.
    AppIdRequests requests = app_id_requests(read_whole_file(run.err()));
    EXPECT_EQ(requests.values, std::vector<std::string>{"org.norvak.vok"});
    EXPECT_TRUE(requests.first_before_first_commit);

    const std::string shot = run.dir.path() + "/capture";
    fs::create_directories(shot);
    std::optional<ColourBand> start;
    std::string capture;
    wait_until(
        [&] {
            for (const auto& entry : fs::directory_iterator(shot)) fs::remove(entry.path());
            // It writes its PNG into its working folder.
            Child screenshooter({"sh", "-c", "cd \"$1\" && exec weston-screenshooter", "sh", shot},
                                {{"WAYLAND_DISPLAY", std::string(SOCKET)}, {"XDG_RUNTIME_DIR", run.runtime}},
                                run.dir.path() + "/shooter.out", run.dir.path() + "/shooter.err");
            screenshooter.wait_for_exit(30s);
            for (const auto& entry : fs::directory_iterator(shot)) capture = entry.path().string();
            if (capture.empty()) return false;
            auto picture = read_png(capture, run.dir.path() + "/capture.ppm");
            if (picture) start = start_button(*picture);
            return start.has_value();
        },
        60s);
    ASSERT_TRUE(start) << "no START band in weston's capture " << capture << "; "
                       << read_whole_file(run.dir.path() + "/shooter.err");
    fs::create_directories(VOK_ARTIFACTS_DIR);
    fs::copy_file(capture, std::string(VOK_ARTIFACTS_DIR) + "/keydesk-wayland-headless.png",
                  fs::copy_options::overwrite_existing);
    // No further clients: the headless backend has no input to close the window with.
    EXPECT_TRUE(run.keydesk->running());
}

// What a Wayland client reads from the clipboard (wl-paste): the list of types, or one type.
std::string paste(const WestonRun& run, std::vector<std::string> arguments) {
    std::vector<std::string> argv{"wl-paste", "--no-newline"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string out = run.dir.path() + "/paste.out";
    Child wl_paste(argv, {{"WAYLAND_DISPLAY", std::string(SOCKET)}, {"XDG_RUNTIME_DIR", run.runtime}}, out,
                   run.dir.path() + "/paste.err");
    wl_paste.wait_for_exit(20s);
    return read_whole_file(out);
}

// weston nested in Xvfb: the pointer of the X server is weston's pointer, so XTEST clicks reach
// keydesk, and the X server's pixels are weston's output.
TEST(KeydeskOnWayland, NestedWestonTakesStartCopyAndCloseFromRealInput) {
    TempDir xdir;
    // A strip below weston's window, for the pointer to enter it from.
    VirtualDisplay display(1366, 800, xdir.path() + "/xvfb.log");
    Display* x = display.connection();
    WestonRun run({"--backend=x11-backend.so"}, {{"DISPLAY", display.name()}});
    ASSERT_TRUE(run.ready) << read_whole_file(run.dir.path() + "/weston.log");
    run.start_keydesk();

    const Geometry screen{0, 0, 1366, 768};
    const auto picture = [&] {
        return Picture{screen.width, screen.height, window_pixels(x, DefaultRootWindow(x), screen)};
    };
    // The pointer starts inside weston's window, where weston does not see it until it has
    // entered the window: it goes out and comes back, and rests on the spot before the click.
    const auto click_centre = [&](const ColourBand& b) {
        move_pointer(x, screen.width / 2, screen.height + 16);
        std::this_thread::sleep_for(200ms);
        move_pointer(x, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
        std::this_thread::sleep_for(500ms);
        click_at(x, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
    };

    std::optional<ColourBand> start;
    ASSERT_TRUE(wait_until(
        [&] {
            start = start_button(picture());
            return start.has_value() || !run.keydesk->running();
        },
        60s));
    ASSERT_TRUE(start) << read_whole_file(run.err()).substr(0, 4000);
    EXPECT_EQ(last_app_id(read_whole_file(run.err())), "org.norvak.vok");
    // START takes no click within the double-click time after the page appeared; the page
    // settles meanwhile, so START is looked for again.
    std::this_thread::sleep_for(1s);
    if (auto again = start_button(picture())) start = again;
    click_centre(*start);
    ASSERT_TRUE(wait_until([&] { return read_whole_file(run.out()).find("Responsed\n") != std::string::npos; }, 30s))
        << "START made no key";
    const std::string output = read_whole_file(run.out());
    const std::string body = output.substr(0, output.find('\n'));
    ASSERT_EQ(body.size(), 216u) << output;

    // The home page: COPY and SIGN OUT, wide buttons.
    std::optional<Geometry> page;
    std::vector<ColourBand> wide;
    ASSERT_TRUE(wait_until(
        [&] {
            Picture now = picture();
            page = page_area(now);
            if (page) wide = buttons_in(now, *page, page->width / 2);
            return page && !wide.empty();
        },
        30s))
        << "the home page did not come up";
    std::this_thread::sleep_for(500ms);
    click_centre(wide.front());
    std::string pasted;
    EXPECT_TRUE(wait_until(
        [&] {
            pasted = paste(run, {});
            return pasted == body;
        },
        20s))
        << "the clipboard holds \"" << pasted << "\" " << read_whole_file(run.dir.path() + "/paste.err");
    const std::string types = paste(run, {"--list-types"});
    std::istringstream lines(types);
    int text_types = 0;
    std::string listed;
    for (std::string type; std::getline(lines, type);) {
        listed += type + " ";
        // GTK offers the X selection's meta targets as well; they carry no content.
        if (type == "TARGETS" || type == "TIMESTAMP" || type == "MULTIPLE" || type == "SAVE_TARGETS") continue;
        // X11's COMPOUND_TEXT, which GTK lists for X clients, has no Wayland form: it comes empty.
        if (type == "COMPOUND_TEXT") continue;
        EXPECT_EQ(type.find("html"), std::string::npos) << "an HTML type: " << type;
        const std::string content = paste(run, {"--type", type});
        if (type == "org.webkitgtk.WebKit.custom-pasteboard-data") {
            EXPECT_EQ(content.find('<'), std::string::npos) << content;
            continue;
        }
        EXPECT_EQ(content, body) << "type " << type;
        ++text_types;
    }
    EXPECT_GT(text_types, 0) << types;
    RecordProperty("clipboard_types", listed);
    EXPECT_TRUE(screenshot(display.name(), std::string(VOK_ARTIFACTS_DIR) + "/keydesk-wayland-nested.png"));

    // The title bar is the window's own (client-side) above the page; its close button sits at
    // its right end.
    ASSERT_TRUE(page);
    click_at(x, page->x + page->width - 19, page->y - 19);
    auto status = run.keydesk->wait_for_exit(40s);
    ASSERT_TRUE(status) << "keydesk did not end when its window was closed";
    EXPECT_EQ(exit_code(*status), 0) << read_whole_file(run.err()).substr(0, 4000);
}

}  // namespace
